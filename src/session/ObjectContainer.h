// CObjectContainer: the ordered array of item pointers behind every item list of the
// synchronisation core, and CXObjectComparer, the ordering that a container sorts and searches by.
//
// A container either owns its items (it deletes every item still in it when it is destroyed) or
// only refers to items owned elsewhere. Within one behaviour the transaction manager's all-items
// container is the only owner; every other container refers.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halyard {

class CXObject;

// The ordering of two items. Zero means that they count as the same item. Implementations must
// be antisymmetric in sign: containers hand the searched item first when bisecting and second
// when scanning.
class CXObjectComparer {
public:
    CXObjectComparer() = default;
    virtual ~CXObjectComparer() = default;
    CXObjectComparer(const CXObjectComparer&) = delete;
    CXObjectComparer& operator=(const CXObjectComparer&) = delete;

    // Negative, zero or positive. REQUIRES: both items present.
    virtual int Compare(CXObject* first, CXObject* second) = 0;
};

class CObjectContainer {
public:
    static constexpr const char* RUNTIME_CLASS_NAME = "CObjectContainer";
    // What a container uses when it is asked for a capacity or growth step below 1.
    static constexpr int32_t DEFAULT_CAPACITY = 20;
    static constexpr int32_t DEFAULT_GROW_BY = 100;

    // referenceOnly 0: the container owns its items; 1: it only refers to them.
    explicit CObjectContainer(int32_t referenceOnly = 1, int32_t initialCapacity = DEFAULT_CAPACITY,
                              int32_t growBy = DEFAULT_GROW_BY);
    // An owning container deletes every item still in it, then the comparer; a reference-only
    // container deletes only the comparer.
    virtual ~CObjectContainer();
    CObjectContainer(const CObjectContainer&) = delete;
    CObjectContainer& operator=(const CObjectContainer&) = delete;

    virtual const char* GetRuntimeClassName() const { return RUNTIME_CLASS_NAME; }

    // Appends at position GetCount() and returns the index used. An owning container takes
    // ownership of the item. REQUIRES: item present.
    virtual int32_t Add(CXObject* item);
    // Owning form of Add. REQUIRES: an owning container.
    int32_t Add(std::unique_ptr<CXObject> item);

    // Inserts at the place found by bisection with Compare (item first): an exact match inserts
    // at the matching middle position; otherwise after the last probe when its result was not
    // negative, before it when it was. An empty container appends. Returns the index used.
    virtual int32_t InsertSorted(CXObject* item);

    // The item at index; O(log n), constant for an index in or next to the block of the last
    // look-up. REQUIRES: 0 <= index < GetCount().
    virtual CXObject* GetAt(int32_t index) const;

    // Replaces (and deletes) the comparer when one is given; a null comparer keeps the old one.
    // Then sorts the whole container ascending by Compare (in-place quicksort, middle pivot;
    // entries that compare equal keep no particular order). Without any comparer every entry
    // compares equal and the order is kept as it is.
    virtual void SetComparer(std::unique_ptr<CXObjectComparer> comparer);
    CXObjectComparer* GetComparer() const { return m_comparer.get(); }

    // The comparer's result, 0 without a comparer.
    virtual int Compare(CXObject* first, CXObject* second);

    int32_t GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    bool IsReferenceOnly() const { return m_referenceOnly != 0; }

    // Removes the entry at index and returns its item (not deleted); null for an empty
    // container. REQUIRES: the container is empty or 0 <= index < GetCount().
    CXObject* RemoveAt(int32_t index);
    // Removes the first entry holding this very pointer and returns it (not deleted); null when
    // absent. A pointer held by one entry is found through its block (O(log n)); only a pointer
    // held by several entries is searched from the front.
    CXObject* Remove(const CXObject* item);
    // True when the container holds this very pointer; constant time.
    bool Contains(const CXObject* item) const { return m_entries.count(item) != 0; }

    // Linear scan from `start`: the first entry e with Compare(e, item) == 0, or null.
    CXObject* FindFirst(CXObject* item, int32_t start = 0);
    // Bisection over a container sorted by its comparer, with Compare(item, entry): the entry
    // found, or null.
    CXObject* FindSorted(CXObject* item);

    // Empties the container; an owning container deletes its items first. (A reference-only
    // container never deletes what it does not own.)
    void DeleteAll();

private:
    // The entries live in blocks of at most kBlockMax pointers, in order; a Fenwick tree over
    // the block sizes finds the block of an index in O(log n), so that inserting or removing in
    // the middle moves at most one block's entries instead of the whole tail.
    static constexpr size_t kBlockMax = 512;
    static constexpr size_t kBlockMin = kBlockMax / 8;
    struct Block {
        std::vector<CXObject*> items;
        size_t index = 0;  // position in m_blocks
    };
    // What the container knows of one pointer: how many entries hold it and, while exactly one
    // does and it is known, its block.
    struct Entry {
        int32_t count = 0;
        Block* block = nullptr;
    };

    // The block holding index (0 <= index < GetCount()) and the index of its first entry.
    std::pair<Block*, int32_t> Locate(int32_t index) const;
    void InsertAt(int32_t position, CXObject* item);
    CXObject* EraseFrom(Block* block, size_t offset);
    // Splits an overfull block, merges an underfull one with a neighbour, drops an empty one.
    void Rebalance(Block* block);
    // After blocks were added, removed or refilled: indexes and the Fenwick tree anew.
    void RebuildDirectory();
    void FenwickAdd(size_t blockIndex, int32_t delta);
    // The entries of the first `blocks` blocks.
    int32_t FenwickPrefix(size_t blocks) const;
    std::vector<CXObject*> Flatten() const;
    // Refills the blocks from a flat list of entries.
    void Assign(const std::vector<CXObject*>& items);
    // The block of a pointer held by exactly one entry; null when it is not held.
    Block* BlockOf(const CXObject* item);
    // In-place quicksort with Compare, middle pivot.
    void QuickSort(std::vector<CXObject*>& items, int32_t left, int32_t right);
    void Counted(CXObject* item, Block* block);
    void Uncounted(const CXObject* item);
    void Moved(CXObject* item, Block* block);

    std::vector<std::unique_ptr<Block>> m_blocks;
    std::vector<int32_t> m_fenwick;  // 1-based over m_blocks' sizes
    int32_t m_count = 0;
    // The last block found by Locate and its first index, for the runs of neighbouring look-ups.
    mutable Block* m_cachedBlock = nullptr;
    mutable int32_t m_cachedStart = 0;
    std::unordered_map<const CXObject*, Entry> m_entries;
    int32_t m_referenceOnly;
    std::unique_ptr<CXObjectComparer> m_comparer;
};

}  // namespace halyard
