/*
 * Holds item pointers in a vector and, beside it, a count of entries per pointer. The two must
 * change together: insertions run Reserve, change the vector and call Counted, while single
 * removals erase the entry and call Uncounted. Ordering goes through Compare. InsertSorted and
 * FindSorted bisect and so rely on sorted entries, which Add does not maintain and SetComparer
 * restores.
 */
#include "session/ObjectContainer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "toolbox/XObject.h"

namespace halyard {

CObjectContainer::CObjectContainer(int32_t referenceOnly, int32_t initialCapacity, int32_t growBy)
    : m_referenceOnly(referenceOnly), m_growBy(growBy) {
    // One value below 1 replaces both: a capacity of 50 with a growth step of 0 gives 20 and 100.
    if (initialCapacity < 1 || growBy < 1) {
        initialCapacity = DEFAULT_CAPACITY;
        m_growBy = DEFAULT_GROW_BY;
    }
    m_items.reserve(static_cast<size_t>(initialCapacity));
}

CObjectContainer::~CObjectContainer() {
    DeleteAll();
}

int32_t CObjectContainer::Add(CXObject* item) {
    Reserve();
    m_items.push_back(item);
    Counted(item);
    return GetCount() - 1;
}

int32_t CObjectContainer::Add(std::unique_ptr<CXObject> item) {
    return Add(item.release());
}

int32_t CObjectContainer::InsertSorted(CXObject* item) {
    if (m_items.empty()) {
        return Add(item);
    }
    int32_t low = 0;
    int32_t high = GetCount() - 1;
    int32_t mid = 0;
    int r = 0;
    int32_t position = -1;
    while (low <= high) {
        mid = (low + high) / 2;
        r = Compare(item, m_items[mid]);
        if (r > 0) {
            low = mid + 1;
        } else if (r < 0) {
            high = mid - 1;
        } else {
            position = mid;
            break;
        }
    }
    // Here r is the nonzero result of the last probe. With a numeric comparer, putting 25 into 10,
    // 20, 30 probes index 1, then 2, where r is negative, so it goes in at 2; 35 ends on the same
    // probe with r positive and goes in at 3.
    if (position < 0) {
        position = r >= 0 ? mid + 1 : mid;
    }
    Reserve();
    m_items.insert(m_items.begin() + position, item);
    Counted(item);
    return position;
}

CXObject* CObjectContainer::GetAt(int32_t index) const {
    return m_items[static_cast<size_t>(index)];
}

void CObjectContainer::SetComparer(std::unique_ptr<CXObjectComparer> comparer) {
    if (comparer) {
        m_comparer = std::move(comparer);
    }
    // Without a comparer every entry compares equal: the order stays as it is.
    if (m_comparer && GetCount() > 1) {
        QuickSort(0, GetCount() - 1);
    }
}

int CObjectContainer::Compare(CXObject* first, CXObject* second) {
    return m_comparer ? m_comparer->Compare(first, second) : 0;
}

CXObject* CObjectContainer::RemoveAt(int32_t index) {
    if (m_items.empty()) {
        return nullptr;
    }
    CXObject* item = m_items[static_cast<size_t>(index)];
    m_items.erase(m_items.begin() + index);
    Uncounted(item);
    return item;
}

CXObject* CObjectContainer::Remove(const CXObject* item) {
    const auto counted = m_entryCounts.find(item);
    if (counted == m_entryCounts.end()) {
        return nullptr;
    }
    std::vector<CXObject*>::iterator found;
    // A single entry is both first and last, so searching from the back finds the same one. base()
    // points one past the match, hence std::prev. With duplicates only the forward search gives
    // the first entry.
    if (counted->second == 1) {
        found = std::prev(std::find(m_items.rbegin(), m_items.rend(), item).base());
    } else {
        found = std::find(m_items.begin(), m_items.end(), item);
    }
    CXObject* removed = *found;
    m_items.erase(found);
    Uncounted(removed);
    return removed;
}

void CObjectContainer::Reserve() {
    // At least the growth step, and at least doubling, so that n appends copy O(n) entries.
    if (m_items.size() == m_items.capacity()) {
        m_items.reserve(
            std::max(m_items.size() + static_cast<size_t>(m_growBy), 2 * m_items.size()));
    }
}

void CObjectContainer::Counted(const CXObject* item) {
    ++m_entryCounts[item];
}

void CObjectContainer::Uncounted(const CXObject* item) {
    const auto counted = m_entryCounts.find(item);
    // Contains tests whether the key is present, so a count that reaches zero has to leave the
    // map.
    if (counted != m_entryCounts.end() && --counted->second == 0) {
        m_entryCounts.erase(counted);
    }
}

CXObject* CObjectContainer::FindFirst(CXObject* item, int32_t start) {
    for (int32_t i = start < 0 ? 0 : start; i < GetCount(); ++i) {
        if (Compare(m_items[i], item) == 0) {
            return m_items[i];
        }
    }
    return nullptr;
}

// Among several equal entries this returns whichever is probed first: for 7, 7, 7 the middle one.
CXObject* CObjectContainer::FindSorted(CXObject* item) {
    int32_t low = 0;
    int32_t high = GetCount() - 1;
    while (low <= high) {
        const int32_t mid = (low + high) / 2;
        const int r = Compare(item, m_items[mid]);
        if (r == 0) {
            return m_items[mid];
        }
        if (r < 0) {
            high = mid - 1;
        } else {
            low = mid + 1;
        }
    }
    return nullptr;
}

void CObjectContainer::DeleteAll() {
    std::vector<CXObject*> items;
    // Swapping first means the container is already empty while item destructors run. Each entry
    // is deleted in turn, so an owning container must hold a pointer only once.
    items.swap(m_items);
    m_entryCounts.clear();
    if (m_referenceOnly == 0) {
        for (CXObject* item : items) {
            std::unique_ptr<CXObject> owned(item);
        }
    }
}

void CObjectContainer::QuickSort(int32_t left, int32_t right) {
    int32_t i = left;
    int32_t j = right;
    // The pointer is kept, not the index, because the swaps may move the pivot entry.
    CXObject* pivot = m_items[(left + right) / 2];
    // The bounds keep the scans inside the range for a comparer that is not a strict ordering
    // (content comparison is not transitive); for a consistent one the pivot stops them first.
    while (i <= j) {
        while (i < right && Compare(m_items[i], pivot) < 0) {
            ++i;
        }
        while (j > left && Compare(m_items[j], pivot) > 0) {
            --j;
        }
        if (i <= j) {
            std::swap(m_items[i], m_items[j]);
            ++i;
            --j;
        }
    }
    // Now left..j holds nothing above the pivot and i..right nothing below it. For 3, 1, 2 the
    // pivot is 1, the first pass gives 1, 3, 2 with j = 0 and i = 1, and only the right part is
    // sorted further.
    if (left < j) {
        QuickSort(left, j);
    }
    if (i < right) {
        QuickSort(i, right);
    }
}

}  // namespace halyard
