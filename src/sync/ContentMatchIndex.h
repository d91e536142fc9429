// CContentMatchIndex: finds, for a device item, the first PIM item of a container (front to
// back) with the same content, as the container's own FindFirst does, without comparing the
// device item with every entry. Entries are grouped by a key that equal content requires
// (CComparerXObjectFullSync::GetIdentityKey); only the entries of the device item's group are
// compared, in container order. Without such a key for the type the index scans the container.
//
// The container may lose entries while the index is used (they are skipped); it must not gain
// any or be re-sorted.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "platform/Text.h"

namespace halyard {

class CComparerXObjectFullSync;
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

    bool IsKeyed() const { return m_keyed; }

private:
    CObjectContainer& m_container;
    const CComparerXObjectFullSync& m_keyer;
    int32_t m_objectType;
    bool m_keyed = false;
    std::unordered_map<Text, std::vector<CXObject*>> m_groups;
};

}  // namespace halyard
