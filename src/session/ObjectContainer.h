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

    // The item at index. REQUIRES: 0 <= index < GetCount().
    virtual CXObject* GetAt(int32_t index) const;

    // Replaces (and deletes) the comparer when one is given; a null comparer keeps the old one.
    // Then sorts the whole container ascending by Compare (in-place quicksort, middle pivot;
    // entries that compare equal keep no particular order). Without any comparer every entry
    // compares equal and the order is kept as it is.
    virtual void SetComparer(std::unique_ptr<CXObjectComparer> comparer);
    CXObjectComparer* GetComparer() const { return m_comparer.get(); }

    // The comparer's result, 0 without a comparer.
    virtual int Compare(CXObject* first, CXObject* second);

    int32_t GetCount() const { return static_cast<int32_t>(m_items.size()); }
    bool IsEmpty() const { return m_items.empty(); }
    bool IsReferenceOnly() const { return m_referenceOnly != 0; }

    // Removes the entry at index and returns its item (not deleted); null for an empty
    // container. REQUIRES: the container is empty or 0 <= index < GetCount().
    CXObject* RemoveAt(int32_t index);
    // Removes the first entry holding this very pointer and returns it (not deleted); null when
    // absent. Without a second entry of the pointer the search starts at the back, where the
    // synchronisation run takes its items from.
    CXObject* Remove(const CXObject* item);
    // True when the container holds this very pointer; constant time.
    bool Contains(const CXObject* item) const { return m_entryCounts.count(item) != 0; }

    // Linear scan from `start`: the first entry e with Compare(e, item) == 0, or null.
    CXObject* FindFirst(CXObject* item, int32_t start = 0);
    // Bisection over a container sorted by its comparer, with Compare(item, entry): the entry
    // found, or null.
    CXObject* FindSorted(CXObject* item);

    // Empties the container; an owning container deletes its items first. (A reference-only
    // container never deletes what it does not own.)
    void DeleteAll();

private:
    void QuickSort(int32_t left, int32_t right);
    void Reserve();
    void Counted(const CXObject* item);
    void Uncounted(const CXObject* item);

    std::vector<CXObject*> m_items;
    // How many entries hold each pointer.
    std::unordered_map<const CXObject*, int32_t> m_entryCounts;
    int32_t m_referenceOnly;
    int32_t m_growBy;
    std::unique_ptr<CXObjectComparer> m_comparer;
};

}  // namespace halyard
