/*
 * Keeps an ordered sequence of item pointers cut into blocks, so that an insert or erase in the
 * middle shifts the entries of one block instead of the whole sequence. Locate turns a position
 * into a block through a cached block or a Fenwick tree of block sizes, while m_entries leads from
 * an item's pointer to its block. Single entries come in through InsertAt and leave through
 * EraseFrom; both bring count, tree and map up to date and drop the cache before Rebalance may
 * split, merge or drop blocks. Sorting works on a flat copy that Assign cuts into blocks again.
 * The binary searches count on the order of the current comparer, which a plain Add does not keep
 * up.
 */
#include "session/ObjectContainer.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "toolbox/XObject.h"

namespace halyard {

// The blocks grow as entries come; capacity and growth step are accepted for the callers that
// name them and need no storage ahead.
CObjectContainer::CObjectContainer(int32_t referenceOnly, int32_t /*initialCapacity*/,
                                   int32_t /*growBy*/)
    : m_referenceOnly(referenceOnly) {}

CObjectContainer::~CObjectContainer() {
    DeleteAll();
}

int32_t CObjectContainer::Add(CXObject* item) {
    InsertAt(m_count, item);
    return m_count - 1;
}

// The container takes over the raw pointer; DeleteAll deletes it only when m_referenceOnly is 0.
int32_t CObjectContainer::Add(std::unique_ptr<CXObject> item) {
    return Add(item.release());
}

// Binary search for the insert position, returned to the caller. An entry that compares equal ends
// the search and the new item goes directly before it, so among several equal entries the exact
// place depends on the probes. Without a comparer the first probe already counts as equal: with 4
// entries the item lands at (0 + 3) / 2 = 1.
int32_t CObjectContainer::InsertSorted(CXObject* item) {
    // The search below would not run on an empty container, and its leftovers r = 0 and mid = 0
    // would give position 1 for the only entry.
    if (m_count == 0) {
        return Add(item);
    }
    int32_t low = 0;
    int32_t high = m_count - 1;
    int32_t mid = 0;
    int r = 0;
    int32_t position = -1;
    while (low <= high) {
        mid = (low + high) / 2;
        r = Compare(item, GetAt(mid));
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
        // The last probe decides the side. Inserting 25 into 10, 20, 30 probes 20 (r > 0), then 30
        // at mid = 2 (r < 0), and so takes position 2, before 30.
        position = r >= 0 ? mid + 1 : mid;
    }
    InsertAt(position, item);
    return position;
}

// Returns the block that holds position index and the position of that block's first entry.
// Requires 0 <= index < m_count, which is not checked here. Although const, it rewrites the cache,
// so even reads change shared state.
std::pair<CObjectContainer::Block*, int32_t> CObjectContainer::Locate(int32_t index) const {
    // The cached start is valid only while no entry or block has changed; code that changes them
    // must set m_cachedBlock to null.
    if (m_cachedBlock != nullptr && index >= m_cachedStart) {
        const int32_t size = static_cast<int32_t>(m_cachedBlock->items.size());
        if (index < m_cachedStart + size) {
            return {m_cachedBlock, m_cachedStart};
        }
        // The next block: a front-to-back walk stays constant per step.
        const size_t next = m_cachedBlock->index + 1;
        if (next < m_blocks.size() && index < m_cachedStart + size +
                                                  static_cast<int32_t>(m_blocks[next]->items.size())) {
            m_cachedStart += size;
            m_cachedBlock = m_blocks[next].get();
            return {m_cachedBlock, m_cachedStart};
        }
    }
    // The last block directly: the synchronisation run works at the back.
    Block* last = m_blocks.back().get();
    if (index >= m_count - static_cast<int32_t>(last->items.size())) {
        m_cachedBlock = last;
        m_cachedStart = m_count - static_cast<int32_t>(last->items.size());
        return {m_cachedBlock, m_cachedStart};
    }
    // Fenwick descent: the first block whose prefix of sizes passes index.
    size_t position = 0;
    int32_t remaining = index;
    size_t step = 1;
    while (step * 2 <= m_blocks.size()) {
        step *= 2;
    }
    // With block sizes 3, 4, 5, 2 the nodes 1 to 4 hold 3, 7, 5, 14. For index 8, node 4 (14) is
    // too large, node 2 (7) is taken and leaves 1, and node 3 (5) is too large. Position 2 is thus
    // the third block, which starts at 8 - 1 = 7.
    for (; step > 0; step /= 2) {
        if (position + step <= m_blocks.size() && m_fenwick[position + step] <= remaining) {
            position += step;
            remaining -= m_fenwick[position];
        }
    }
    m_cachedBlock = m_blocks[position].get();
    m_cachedStart = index - remaining;
    return {m_cachedBlock, m_cachedStart};
}

CXObject* CObjectContainer::GetAt(int32_t index) const {
    const auto [block, start] = Locate(index);
    return block->items[static_cast<size_t>(index - start)];
}

// Accepts positions from 0 to m_count, the latter meaning append. The same pointer may be inserted
// more than once; Counted keeps track of that.
void CObjectContainer::InsertAt(int32_t position, CXObject* item) {
    Block* block = nullptr;
    size_t offset = 0;
    if (m_blocks.empty() ||
        (position == m_count && m_blocks.back()->items.size() >= kBlockMax)) {
        // Appending to a full last block opens a new one instead of splitting it.
        m_blocks.push_back(std::make_unique<Block>());
        m_blocks.back()->index = m_blocks.size() - 1;
        if (m_fenwick.empty()) {
            m_fenwick.push_back(0);
        }
        // The new last node of the tree covers the blocks (k - lowbit(k), k]: all empty but
        // those before the new one.
        const size_t k = m_blocks.size();
        // For k = 6 the lowest set bit is 2, so the node starts as FenwickPrefix(5) -
        // FenwickPrefix(4), the size of the fifth block. The new entry itself is added by
        // FenwickAdd below.
        m_fenwick.push_back(FenwickPrefix(k - 1) - FenwickPrefix(k - (k & (~k + 1))));
        block = m_blocks.back().get();
    } else if (position == m_count) {
        block = m_blocks.back().get();
        offset = block->items.size();
    } else {
        const auto [found, start] = Locate(position);
        block = found;
        offset = static_cast<size_t>(position - start);
    }
    block->items.insert(block->items.begin() + static_cast<std::ptrdiff_t>(offset), item);
    ++m_count;
    FenwickAdd(block->index, 1);
    // Must come before Rebalance: a split corrects the recorded block through Moved, which acts
    // only on items already counted.
    Counted(item, block);
    m_cachedBlock = nullptr;
    if (block->items.size() > kBlockMax) {
        Rebalance(block);
    }
}

// A null argument keeps the present comparer but still sorts again with it. The sort is not
// stable, so entries that compare equal may change places.
void CObjectContainer::SetComparer(std::unique_ptr<CXObjectComparer> comparer) {
    if (comparer) {
        m_comparer = std::move(comparer);
    }
    // Without a comparer every entry compares equal: the order stays as it is.
    if (m_comparer && m_count > 1) {
        std::vector<CXObject*> items = Flatten();
        QuickSort(items, 0, m_count - 1);
        Assign(items);
    }
}

int CObjectContainer::Compare(CXObject* first, CXObject* second) {
    return m_comparer ? m_comparer->Compare(first, second) : 0;
}

// The returned item no longer belongs to the container, which will not delete it any more. Apart
// from the empty case, index must be a valid position.
CXObject* CObjectContainer::RemoveAt(int32_t index) {
    if (m_count == 0) {
        return nullptr;
    }
    const auto [block, start] = Locate(index);
    return EraseFrom(block, static_cast<size_t>(index - start));
}

// Matches by pointer, not through the comparer, and returns null for an item that is not held. An
// item held several times loses its frontmost entry only.
CXObject* CObjectContainer::Remove(const CXObject* item) {
    const auto entry = m_entries.find(item);
    if (entry == m_entries.end()) {
        return nullptr;
    }
    if (entry->second.count == 1) {
        Block* block = BlockOf(item);
        // Searches from the back, where removals are frequent. The base of a reverse iterator
        // points one past the match, hence the std::prev.
        const auto found = std::find(block->items.rbegin(), block->items.rend(), item);
        return EraseFrom(block, static_cast<size_t>(std::prev(found.base()) - block->items.begin()));
    }
    for (const auto& block : m_blocks) {
        const auto found = std::find(block->items.begin(), block->items.end(), item);
        if (found != block->items.end()) {
            return EraseFrom(block.get(), static_cast<size_t>(found - block->items.begin()));
        }
    }
    return nullptr;
}

// The bookkeeping uses block->index and must be finished before Rebalance, which may free the
// block; block must not be touched after that call.
CXObject* CObjectContainer::EraseFrom(Block* block, size_t offset) {
    CXObject* item = block->items[offset];
    block->items.erase(block->items.begin() + static_cast<std::ptrdiff_t>(offset));
    --m_count;
    FenwickAdd(block->index, -1);
    Uncounted(item);
    m_cachedBlock = nullptr;
    if (block->items.size() < kBlockMin) {
        Rebalance(block);
    }
    return item;
}

// Called after one insert or erase, for a block above kBlockMax or below kBlockMin. Blocks that
// change their position, and items that change their block, have to be recorded anew, or later
// lookups would go to the wrong block.
void CObjectContainer::Rebalance(Block* block) {
    const size_t index = block->index;
    if (index + 1 == m_blocks.size() && block->items.size() <= kBlockMax) {
        // The last block, where appends and removals from the back happen, is never merged;
        // dropped when empty, it leaves the tree of the blocks before it as it is.
        if (block->items.empty()) {
            m_blocks.pop_back();
            m_fenwick.pop_back();
            m_cachedBlock = nullptr;
        }
        return;
    }
    if (block->items.size() > kBlockMax) {
        // Split in halves; the upper half becomes the next block.
        auto upper = std::make_unique<Block>();
        const auto middle = block->items.begin() + static_cast<std::ptrdiff_t>(block->items.size() / 2);
        upper->items.assign(middle, block->items.end());
        block->items.erase(middle, block->items.end());
        for (CXObject* moved : upper->items) {
            Moved(moved, upper.get());
        }
        m_blocks.insert(m_blocks.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
    } else if (block->items.empty()) {
        m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (m_blocks.size() > 1) {
        // Merge into the previous block (or take in the next one), split again when too full.
        const size_t into = index > 0 ? index - 1 : index;
        Block* target = m_blocks[into].get();
        Block* source = m_blocks[into + 1].get();
        target->items.insert(target->items.end(), source->items.begin(), source->items.end());
        // The items must point to their new block before the erase below frees the source block.
        for (CXObject* moved : source->items) {
            Moved(moved, target);
        }
        m_blocks.erase(m_blocks.begin() + static_cast<std::ptrdiff_t>(into) + 1);
        // The second call finds the target above kBlockMax, so it splits it once and ends there.
        if (target->items.size() > kBlockMax) {
            RebuildDirectory();
            Rebalance(target);
            return;
        }
    } else {
        return;
    }
    RebuildDirectory();
}

// Renumbers the blocks and builds the tree in one pass, each node passing its finished sum on to
// its parent. Sizes 3, 4, 5, 2 give the nodes 3, 7, 5, 14. Needed whenever blocks are inserted or
// erased before the end.
void CObjectContainer::RebuildDirectory() {
    const size_t n = m_blocks.size();
    m_fenwick.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        m_blocks[i]->index = i;
        m_fenwick[i + 1] += static_cast<int32_t>(m_blocks[i]->items.size());
        const size_t parent = (i + 1) + ((i + 1) & (~(i + 1) + 1));
        if (parent <= n) {
            m_fenwick[parent] += m_fenwick[i + 1];
        }
    }
    m_cachedBlock = nullptr;
}

// Sums the sizes of the first `blocks` blocks by clearing the lowest set bit at each step: for 3
// it adds nodes 3 and 2. The term i & (~i + 1) isolates that bit.
int32_t CObjectContainer::FenwickPrefix(size_t blocks) const {
    int32_t sum = 0;
    for (size_t i = blocks; i > 0; i -= i & (~i + 1)) {
        sum += m_fenwick[i];
    }
    return sum;
}

// Adds delta to the nodes that cover the block: for block 0 these are nodes 1, 2, 4 and so on up
// to the tree's end.
void CObjectContainer::FenwickAdd(size_t blockIndex, int32_t delta) {
    for (size_t i = blockIndex + 1; i < m_fenwick.size(); i += i & (~i + 1)) {
        m_fenwick[i] += delta;
    }
}

std::vector<CXObject*> CObjectContainer::Flatten() const {
    std::vector<CXObject*> items;
    items.reserve(static_cast<size_t>(m_count));
    for (const auto& block : m_blocks) {
        items.insert(items.end(), block->items.begin(), block->items.end());
    }
    return items;
}

// Expects the entries already held, merely reordered, since the counts in m_entries stay as they
// are. Blocks are filled to half of kBlockMax, which leaves room for inserts before a split.
void CObjectContainer::Assign(const std::vector<CXObject*>& items) {
    m_blocks.clear();
    for (size_t begin = 0; begin < items.size(); begin += kBlockMax / 2) {
        auto block = std::make_unique<Block>();
        const size_t end = std::min(items.size(), begin + kBlockMax / 2);
        block->items.assign(items.begin() + static_cast<std::ptrdiff_t>(begin),
                            items.begin() + static_cast<std::ptrdiff_t>(end));
        for (CXObject* item : block->items) {
            Moved(item, block.get());
        }
        m_blocks.push_back(std::move(block));
    }
    m_count = static_cast<int32_t>(items.size());
    RebuildDirectory();
}

// Call only for an item that is held exactly once: the lookup with [] would otherwise create an
// entry. A block found by the search is remembered for the next call.
CObjectContainer::Block* CObjectContainer::BlockOf(const CXObject* item) {
    Entry& entry = m_entries[item];
    if (entry.block == nullptr) {
        // Held by several entries before: where the one left is was not kept.
        for (const auto& block : m_blocks) {
            if (std::find(block->items.begin(), block->items.end(), item) != block->items.end()) {
                entry.block = block.get();
                break;
            }
        }
    }
    return entry.block;
}

void CObjectContainer::Counted(CXObject* item, Block* block) {
    Entry& entry = m_entries[item];
    // A block is recorded only for an item held once. A second entry clears it, and it stays null
    // when the count falls back to 1, until BlockOf or Moved fills it in.
    entry.block = ++entry.count == 1 ? block : nullptr;
}

void CObjectContainer::Uncounted(const CXObject* item) {
    const auto entry = m_entries.find(item);
    if (entry != m_entries.end() && --entry->second.count == 0) {
        m_entries.erase(entry);
    }
}

void CObjectContainer::Moved(CXObject* item, Block* block) {
    const auto entry = m_entries.find(item);
    if (entry != m_entries.end() && entry->second.count == 1) {
        entry->second.block = block;
    }
}

// Linear search from position start on, so it works on unsorted content too. Without a comparer it
// returns the entry at start, if there is one.
CXObject* CObjectContainer::FindFirst(CXObject* item, int32_t start) {
    int32_t index = 0;
    for (const auto& block : m_blocks) {
        for (CXObject* entry : block->items) {
            if (index++ >= start && Compare(entry, item) == 0) {
                return entry;
            }
        }
    }
    return nullptr;
}

// Requires the entries to be sorted by the current comparer. Among several equal entries it
// returns the one the search meets first, not necessarily the frontmost.
CXObject* CObjectContainer::FindSorted(CXObject* item) {
    int32_t low = 0;
    int32_t high = m_count - 1;
    while (low <= high) {
        const int32_t mid = (low + high) / 2;
        CXObject* entry = GetAt(mid);
        const int r = Compare(item, entry);
        if (r == 0) {
            return entry;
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
    std::vector<std::unique_ptr<Block>> blocks;
    // The blocks are moved out and the bookkeeping cleared first, so the container is already
    // empty while the item destructors run. The comparer stays set for later use.
    blocks.swap(m_blocks);
    m_fenwick.clear();
    m_count = 0;
    m_cachedBlock = nullptr;
    m_entries.clear();
    if (m_referenceOnly == 0) {
        for (const auto& block : blocks) {
            for (CXObject* item : block->items) {
                std::unique_ptr<CXObject> owned(item);
            }
        }
    }
}

void CObjectContainer::QuickSort(std::vector<CXObject*>& items, int32_t left, int32_t right) {
    int32_t i = left;
    int32_t j = right;
    // The pivot is kept as a pointer, not as an index, because the swaps may move its entry.
    CXObject* pivot = items[static_cast<size_t>((left + right) / 2)];
    // The bounds keep the scans inside the range for a comparer that is not a strict ordering
    // (content comparison is not transitive); for a consistent one the pivot stops them first.
    while (i <= j) {
        while (i < right && Compare(items[i], pivot) < 0) {
            ++i;
        }
        while (j > left && Compare(items[j], pivot) > 0) {
            --j;
        }
        if (i <= j) {
            std::swap(items[i], items[j]);
            ++i;
            --j;
        }
    }
    if (left < j) {
        QuickSort(items, left, j);
    }
    if (i < right) {
        QuickSort(items, i, right);
    }
}

}  // namespace halyard
