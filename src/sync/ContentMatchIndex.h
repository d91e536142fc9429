// CContentMatchIndex: finds, for a device item, the first PIM item of a container (front to
// back) with the same content, as the container's own FindFirst does, without comparing the
// device item with every entry. Entries are grouped by a key that equal content requires
// (CComparerXObjectFullSync::GetIdentityKey); a keyed device item is compared only with the
// entries of its group and with the entries that have no key, in container order. A device item
// without a key, or a type without a key plan, is searched by the container's own scan.
//
// The container may lose entries while the index is used (they are skipped); it must not gain
// any or be re-sorted.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/Text.h"
#include "session/ComparerXObjectFullSync.h"

namespace halyard {

class CObjectContainer;
class CXObject;

class CContentMatchIndex {
public:
    // Groups the entries of `container` (whose comparer is the content comparer) by the key of
    // `keyer` for `objectType`. Both must outlive the index.
    CContentMatchIndex(CObjectContainer& container, const CComparerXObjectFullSync& keyer,
                       int32_t objectType);
    CContentMatchIndex(const CContentMatchIndex&) = delete;
    CContentMatchIndex& operator=(const CContentMatchIndex&) = delete;

    // The same entry as container.FindFirst(item), or null.
    CXObject* FindFirst(CXObject* item);

    // True when the type has a key plan (searches of keyed items use the groups).
    bool IsKeyed() const { return m_keyed; }
    // The entries that have no key (every keyed search compares them too).
    size_t GetUnkeyedCount() const { return m_unkeyed.entries.size(); }

private:
    // Entries in container order with their positions at construction; `start` skips the front
    // entries that already left the container.
    struct Candidates {
        std::vector<std::pair<int32_t, CXObject*>> entries;
        size_t start = 0;
    };
    void SkipGone(Candidates& candidates);

    CObjectContainer& m_container;
    int32_t m_objectType;
    bool m_keyed = false;
    CComparerXObjectFullSync::IdentityKeyPlan m_plan;
    std::unordered_map<Text, Candidates> m_groups;
    Candidates m_unkeyed;
};

}  // namespace halyard
