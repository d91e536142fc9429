#include "sync/ContentMatchIndex.h"

#include "session/ComparerXObjectFullSync.h"
#include "session/ObjectContainer.h"
#include "toolbox/XObject.h"

namespace halyard {

CContentMatchIndex::CContentMatchIndex(CObjectContainer& container,
                                       const CComparerXObjectFullSync& keyer, int32_t objectType)
    : m_container(container), m_keyer(keyer), m_objectType(objectType) {
    std::vector<std::pair<Text, CXObject*>> entries;
    entries.reserve(static_cast<size_t>(container.GetCount()));
    for (int32_t i = 0; i < container.GetCount(); ++i) {
        CXObject* entry = container.GetAt(i);
        Text key;
        if (entry == nullptr || entry->GetType() != objectType ||
            !keyer.GetIdentityKey(objectType, *entry, key)) {
            // Without a key for every entry the groups would miss candidates: scan instead.
            return;
        }
        entries.emplace_back(std::move(key), entry);
    }
    for (auto& [key, entry] : entries) {
        m_groups[key].push_back(entry);
    }
    m_keyed = true;
}

CXObject* CContentMatchIndex::FindFirst(CXObject* item) {
    Text key;
    if (!m_keyed || item->GetType() != m_objectType ||
        !m_keyer.GetIdentityKey(m_objectType, *item, key)) {
        return m_container.FindFirst(item);
    }
    auto group = m_groups.find(key);
    if (group == m_groups.end()) {
        return nullptr;
    }
    // Entries of a group are in container order; the first equal one still in the container is
    // the scan's first match, since no entry of another group can equal the item.
    for (CXObject* candidate : group->second) {
        if (m_container.Compare(candidate, item) == 0 && m_container.Contains(candidate)) {
            return candidate;
        }
    }
    return nullptr;
}

}  // namespace halyard
