/*
 * Tests CObjectContainer, an indexed list of CXObject pointers that a comparer can keep sorted and
 * search by bisection. Small cases first fix single results: returned indexes, the order among
 * equal entries, null on a miss and the argument order of comparer calls. A random run then drives
 * the container and LinearContainer, a plain vector model, with the same operations and compares
 * each result. In the fixture tests the items belong to the fixture and the containers get raw
 * pointers; a separate test at the end covers containers that own their items.
 */
#include "session/ObjectContainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "toolbox/XObject.h"

namespace halyard {
namespace {

// Orders items by the number in their UID; counts its calls.
class UidComparer : public CXObjectComparer {
public:
    explicit UidComparer(int* calls = nullptr) : m_calls(calls) {}
    // The sign of the difference gives the order. The numbers used here are small and not
    // negative, so the subtraction cannot overflow.
    int Compare(CXObject* first, CXObject* second) override {
        if (m_calls) {
            ++*m_calls;
        }
        return Number(first) - Number(second);
    }
    static int Number(const CXObject* item) {
        Text uid;
        item->GetUID(uid);
        return static_cast<int>(TextToInt(uid));
    }

private:
    // Not owned; null turns counting off. The container takes over the comparer, so the count is
    // kept in the test's own variable, where it can be read and reset.
    int* m_calls;
};

// Every pair compares equal.
class EqualComparer : public CXObjectComparer {
public:
    int Compare(CXObject*, CXObject*) override { return 0; }
};

class ObjectContainerTest : public ::testing::Test {
protected:
    // Returns a raw pointer that stays valid until the fixture is destroyed: growing m_owned moves
    // the unique_ptrs, not the items. Two calls with one number give two distinct items that
    // compare equal.
    CXObject* Item(int number) {
        auto item = CreateXObject(XCARD);
        item->SetUID(ToText(number));
        m_owned.push_back(std::move(item));
        return m_owned.back().get();
    }
    static std::vector<int> Numbers(const CObjectContainer& c) {
        std::vector<int> numbers;
        for (int32_t i = 0; i < c.GetCount(); ++i) {
            numbers.push_back(UidComparer::Number(c.GetAt(i)));
        }
        return numbers;
    }

    std::vector<std::unique_ptr<CXObject>> m_owned;
};

TEST_F(ObjectContainerTest, AddAppendsAndReturnsIndex) {
    CObjectContainer c;
    EXPECT_STREQ("CObjectContainer", c.GetRuntimeClassName());
    EXPECT_EQ(0, c.Add(Item(5)));
    EXPECT_EQ(1, c.Add(Item(3)));
    EXPECT_EQ((std::vector<int>{5, 3}), Numbers(c));
}

TEST_F(ObjectContainerTest, InsertSortedKeepsAscendingOrder) {
    CObjectContainer c;
    c.SetComparer(std::make_unique<UidComparer>());
    EXPECT_EQ(0, c.InsertSorted(Item(5)));  // empty: appends
    for (int n : {1, 9, 3, 7, 0, 10}) {
        c.InsertSorted(Item(n));
    }
    EXPECT_EQ((std::vector<int>{0, 1, 3, 5, 7, 9, 10}), Numbers(c));
}

TEST_F(ObjectContainerTest, InsertSortedAmongEqualEntriesTakesFirstMiddle) {
    CObjectContainer c;
    c.SetComparer(std::make_unique<EqualComparer>());  // installed while empty: nothing sorted
    for (int n : {1, 2, 3, 4}) {
        c.Add(Item(n));
    }
    // The first probe is (0 + 3) / 2 = 1 and matches.
    EXPECT_EQ(1, c.InsertSorted(Item(99)));
    EXPECT_EQ((std::vector<int>{1, 99, 2, 3, 4}), Numbers(c));
}

TEST_F(ObjectContainerTest, SetComparerSortsAndNullKeepsTheOldOne) {
    CObjectContainer c;
    for (int n : {4, 2, 8, 6, 1}) {
        c.Add(Item(n));
    }
    c.SetComparer(nullptr);  // no comparer at all: the order stays
    EXPECT_EQ((std::vector<int>{4, 2, 8, 6, 1}), Numbers(c));
    int calls = 0;
    c.SetComparer(std::make_unique<UidComparer>(&calls));
    EXPECT_EQ((std::vector<int>{1, 2, 4, 6, 8}), Numbers(c));
    EXPECT_GT(calls, 0);
    c.Add(Item(0));  // Add does not keep the order
    // The five sorted entries fill indexes 0 to 4, so the appended 0 sits at 5, out of order,
    // until the next sort.
    EXPECT_EQ(0, UidComparer::Number(c.GetAt(5)));
    // Reset so that the check below counts only comparisons made by the second sort.
    calls = 0;
    c.SetComparer(nullptr);  // re-sorts with the installed comparer
    EXPECT_GT(calls, 0);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 4, 6, 8}), Numbers(c));
}

TEST_F(ObjectContainerTest, SortHandlesDuplicatesAndLargeInputs) {
    CObjectContainer c;
    std::vector<int> expected;
    for (int i = 0; i < 500; ++i) {
        // 97 is prime and does not divide 7919, so the values run through all of 0 to 96 before
        // repeating: 0, 62, 27, 89 and so on. 500 items therefore hold each value five or six
        // times.
        const int n = (i * 7919) % 97;
        c.Add(Item(n));
        expected.push_back(n);
    }
    std::sort(expected.begin(), expected.end());
    c.SetComparer(std::make_unique<UidComparer>());
    EXPECT_EQ(expected, Numbers(c));
}

TEST_F(ObjectContainerTest, FindSortedAndFindFirst) {
    CObjectContainer c;
    for (int n : {9, 3, 5, 1, 7}) {
        c.Add(Item(n));
    }
    c.SetComparer(std::make_unique<UidComparer>());
    for (int n : {1, 3, 5, 7, 9}) {
        SCOPED_TRACE(n);
        // A new item, not one the container holds, so a hit can only come from the comparer and
        // not from pointer equality.
        CXObject* probe = Item(n);
        ASSERT_NE(nullptr, c.FindSorted(probe));
        EXPECT_EQ(n, UidComparer::Number(c.FindSorted(probe)));
        EXPECT_EQ(n, UidComparer::Number(c.FindFirst(probe)));
    }
    EXPECT_EQ(nullptr, c.FindSorted(Item(4)));
    EXPECT_EQ(nullptr, c.FindFirst(Item(4)));
    EXPECT_EQ(nullptr, c.FindFirst(Item(1), 1));  // 1 sits at index 0
    CObjectContainer empty;
    EXPECT_EQ(nullptr, empty.FindSorted(Item(1)));
}

// The argument order matters to a comparer that treats its two sides differently. Recorder answers
// 1 to every call, so neither search finds a match, and with a single entry each makes exactly one
// call. Sorting one entry needs no comparison, so installing the comparer adds none.
TEST_F(ObjectContainerTest, ScanPassesSearchedItemSecondAndBisectionFirst) {
    struct Recorder : CXObjectComparer {
        std::vector<std::pair<CXObject*, CXObject*>> calls;
        int Compare(CXObject* a, CXObject* b) override {
            calls.emplace_back(a, b);
            return 1;
        }
    };
    CObjectContainer c;
    CXObject* entry = Item(1);
    c.Add(entry);
    auto recorder = std::make_unique<Recorder>();
    // Kept because the container takes over the comparer below; valid only while that comparer
    // stays installed.
    Recorder* r = recorder.get();
    c.SetComparer(std::move(recorder));
    CXObject* probe = Item(2);
    c.FindFirst(probe);
    c.FindSorted(probe);
    ASSERT_EQ(2u, r->calls.size());
    EXPECT_EQ(std::make_pair(entry, probe), r->calls[0]);
    EXPECT_EQ(std::make_pair(probe, entry), r->calls[1]);
}

TEST_F(ObjectContainerTest, RemoveTakesFirstOccurrenceOnly) {
    CObjectContainer c;
    CXObject* a = Item(1);
    CXObject* b = Item(2);
    c.Add(a);
    c.Add(b);
    c.Add(a);
    EXPECT_EQ(a, c.Remove(a));
    ASSERT_EQ(2, c.GetCount());
    EXPECT_EQ(b, c.GetAt(0));
    EXPECT_EQ(a, c.GetAt(1));
    EXPECT_EQ(nullptr, c.Remove(Item(3)));
    EXPECT_EQ(a, c.RemoveAt(1));
    EXPECT_EQ(b, c.RemoveAt(0));
    EXPECT_EQ(nullptr, c.RemoveAt(0));  // empty
}

// The container as one flat array, searched and shifted linearly: the reference that the
// blocked container must match entry for entry.
class LinearContainer {
public:
    explicit LinearContainer(CXObjectComparer& comparer) : m_comparer(comparer) {}
    int32_t Add(CXObject* item) {
        m_items.push_back(item);
        return static_cast<int32_t>(m_items.size()) - 1;
    }
    // Add appends without sorting, so this may bisect an unsorted array, where the position
    // depends on which entries are probed. The midpoint formula and the stop at the first equal
    // entry are thus part of the expected result, not just a way to find a valid place.
    int32_t InsertSorted(CXObject* item) {
        if (m_items.empty()) {
            return Add(item);
        }
        int32_t low = 0;
        int32_t high = static_cast<int32_t>(m_items.size()) - 1;
        int32_t mid = 0;
        int r = 0;
        int32_t position = -1;
        while (low <= high) {
            mid = (low + high) / 2;
            r = m_comparer.Compare(item, m_items[mid]);
            if (r > 0) {
                low = mid + 1;
            } else if (r < 0) {
                high = mid - 1;
            } else {
                position = mid;
                break;
            }
        }
        if (position < 0) {
            // Without a match, mid is the last entry probed and r its result: the item goes behind
            // a smaller entry, else in front. Inserting 7 into {1, 3, 5, 9} probes 3, 5 and 9; the
            // last gives r < 0, so 7 takes index 3 and 9 moves up.
            position = r >= 0 ? mid + 1 : mid;
        }
        m_items.insert(m_items.begin() + position, item);
        return position;
    }
    // Needs an index within the array; the callers check that it is not empty first.
    CXObject* RemoveAt(int32_t index) {
        CXObject* item = m_items[index];
        m_items.erase(m_items.begin() + index);
        return item;
    }
    CXObject* Remove(const CXObject* item) {
        auto found = std::find(m_items.begin(), m_items.end(), item);
        if (found == m_items.end()) {
            return nullptr;
        }
        CXObject* removed = *found;
        m_items.erase(found);
        return removed;
    }
    void Sort() {
        if (m_items.size() > 1) {
            QuickSort(0, static_cast<int32_t>(m_items.size()) - 1);
        }
    }
    CXObject* FindSorted(CXObject* item) {
        int32_t low = 0;
        int32_t high = static_cast<int32_t>(m_items.size()) - 1;
        while (low <= high) {
            const int32_t mid = (low + high) / 2;
            const int r = m_comparer.Compare(item, m_items[mid]);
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
    CXObject* FindFirst(CXObject* item, int32_t start) {
        // A negative start counts as 0; a start past the end finds nothing.
        for (size_t i = static_cast<size_t>(std::max(start, 0)); i < m_items.size(); ++i) {
            if (m_comparer.Compare(m_items[i], item) == 0) {
                return m_items[i];
            }
        }
        return nullptr;
    }
    const std::vector<CXObject*>& Items() const { return m_items; }

private:
    // Partitions around the middle entry and is not stable. The entries are compared as pointers,
    // so the order it leaves among equal keys counts too, and changing the pivot or the swaps
    // changes the expected order. For {4, 2, 8, 6, 1} the pivot is 8: 8 and 1 swap, i ends at 4
    // and j at 3, and only indexes 0 to 3 are sorted further.
    void QuickSort(int32_t left, int32_t right) {
        int32_t i = left;
        int32_t j = right;
        CXObject* pivot = m_items[(left + right) / 2];
        while (i <= j) {
            while (i < right && m_comparer.Compare(m_items[i], pivot) < 0) {
                ++i;
            }
            while (j > left && m_comparer.Compare(m_items[j], pivot) > 0) {
                --j;
            }
            if (i <= j) {
                std::swap(m_items[i], m_items[j]);
                ++i;
                --j;
            }
        }
        if (left < j) {
            QuickSort(left, j);
        }
        if (i < right) {
            QuickSort(i, right);
        }
    }

    CXObjectComparer& m_comparer;
    std::vector<CXObject*> m_items;
};

std::vector<CXObject*> Entries(const CObjectContainer& c) {
    std::vector<CXObject*> entries;
    for (int32_t i = 0; i < c.GetCount(); ++i) {
        entries.push_back(c.GetAt(i));
    }
    return entries;
}

// Random runs of every operation, with many equal keys, pointers held twice and sizes that
// fill, split and merge many blocks: every result, index and the whole order as the flat array.
TEST_F(ObjectContainerTest, MatchesTheFlatArrayOnRandomOperations) {
    // The seeds are fixed, so a failure can be repeated; the trace names the seed.
    for (const unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<CXObject*> pool;
        for (int i = 0; i < 4000; ++i) {
            pool.push_back(Item(static_cast<int>(random() % 400)));  // keys repeat
        }
        UidComparer referenceComparer;
        LinearContainer reference(referenceComparer);
        CObjectContainer c;
        c.SetComparer(std::make_unique<UidComparer>());
        auto any = [&] { return pool[random() % pool.size()]; };
        size_t largest = 0;
        for (int step = 0; step < 10000; ++step) {
            // Grow to a few thousand entries, then shrink, then grow again.
            const bool growing = (step / 2500) % 2 == 0;
            const unsigned op = random() % 100;
            // While the array has entries, a growing phase adds in 80 of 100 draws and removes by
            // index in the other 20. A shrinking phase adds in 16, removes by index in 28 and by
            // pointer in 53, sorts in 1 and searches in 2.
            const unsigned adds = growing ? 40 : 8;
            if (op < adds) {
                // Drawn once, so that both containers get the same pointer; a second any() would
                // draw another item.
                CXObject* item = any();
                ASSERT_EQ(reference.Add(item), c.Add(item));
            } else if (op < 2 * adds) {
                CXObject* item = any();
                ASSERT_EQ(reference.InsertSorted(item), c.InsertSorted(item));
            } else if (op < 2 * adds + 28 && !reference.Items().empty()) {
                const int32_t size = static_cast<int32_t>(reference.Items().size());
                // When op is a multiple of 3 the last entry goes, otherwise a random one.
                const int32_t index = op % 3 != 0 ? static_cast<int32_t>(random() % size) : size - 1;
                ASSERT_EQ(reference.RemoveAt(index), c.RemoveAt(index));
            } else if (op < 97) {
                CXObject* item = any();
                ASSERT_EQ(reference.Remove(item), c.Remove(item));
                // The item can still be present after the removal, because the pool hands out the
                // same pointer repeatedly and Remove takes one occurrence.
                ASSERT_EQ(std::find(reference.Items().begin(), reference.Items().end(), item) !=
                              reference.Items().end(),
                          c.Contains(item));
            } else if (op < 98) {
                reference.Sort();
                c.SetComparer(nullptr);
            } else {
                CXObject* probe = any();
                // The entries may be out of order here, so bisection can miss a key that is
                // present; both containers must then miss it alike.
                ASSERT_EQ(reference.FindSorted(probe), c.FindSorted(probe));
                const int32_t start = static_cast<int32_t>(random() % 50);
                ASSERT_EQ(reference.FindFirst(probe, start), c.FindFirst(probe, start));
            }
            largest = std::max(largest, reference.Items().size());
            ASSERT_EQ(static_cast<int32_t>(reference.Items().size()), c.GetCount());
            // Comparing all entries at every step would be slow; results and counts are checked
            // each step, the full order only now and then.
            if (step % 97 == 0) {
                ASSERT_EQ(reference.Items(), Entries(c));
            }
        }
        ASSERT_EQ(reference.Items(), Entries(c));
        EXPECT_GT(largest, 2000u);  // many blocks were filled, split and merged
        // Back to front, as the synchronisation run takes its items.
        while (!c.IsEmpty()) {
            const int32_t last = c.GetCount() - 1;
            ASSERT_EQ(reference.RemoveAt(last), c.RemoveAt(last));
        }
    }
}

TEST(ObjectContainerOwnership, OwningContainerDeletesItsItemsReferenceOnlyDoesNot) {
    auto item = CreateXObject(XNOTE);
    // Taken before the move below, which leaves item null.
    CXObject* raw = item.get();
    {
        // item still owns the object during this block. Were it deleted here, the owner below
        // would delete it a second time.
        CObjectContainer refs(1);
        refs.Add(raw);
        refs.DeleteAll();  // refers only: nothing deleted
        EXPECT_TRUE(refs.IsEmpty());
    }
    CObjectContainer owner(0, 0, 0);  // capacity and growth below 1 use the defaults
    owner.Add(std::move(item));
    EXPECT_EQ(raw, owner.GetAt(0));
    // The owner deletes the item when destroyed; the sanitizer build reports a leak or a
    // double delete otherwise.
}

}  // namespace
}  // namespace halyard
