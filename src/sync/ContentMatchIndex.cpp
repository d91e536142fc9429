/*
 * Sorts the container's entries into key groups once, then answers a search by walking one group
 * and the unkeyed entries together. The constructor records each entry's position and FindFirst
 * merges the two lists by it. Without a key plan both lists stay empty and searches go to the
 * container.
 */
#include "sync/ContentMatchIndex.h"

#include "session/ObjectContainer.h"
#include "toolbox/XObject.h"

namespace halyard {

CContentMatchIndex::CContentMatchIndex(CObjectContainer& container,
                                       const CComparerXObjectFullSync& keyer, int32_t objectType)
    : m_container(container), m_objectType(objectType) {
    if (!keyer.GetIdentityKeyPlan(objectType, m_plan)) {
        return;
    }
    m_keyed = true;
    Text key;
    for (int32_t i = 0; i < container.GetCount(); ++i) {
        CXObject* entry = container.GetAt(i);
        if (entry == nullptr || entry->GetType() != objectType ||
            !CComparerXObjectFullSync::GetIdentityKey(m_plan, *entry, key)) {
            m_unkeyed.entries.emplace_back(i, entry);
        } else {
            m_groups[key].entries.emplace_back(i, entry);
        }
    }
}

// The start index only moves forward, so an entry once passed is not looked at again. That is
// sound only while the container gains no entries.
void CContentMatchIndex::SkipGone(Candidates& candidates) {
    while (candidates.start < candidates.entries.size() &&
           !m_container.Contains(candidates.entries[candidates.start].second)) {
        ++candidates.start;
    }
}

CXObject* CContentMatchIndex::FindFirst(CXObject* item) {
    Text key;
    if (!m_keyed || item->GetType() != m_objectType ||
        !CComparerXObjectFullSync::GetIdentityKey(m_plan, *item, key)) {
        return m_container.FindFirst(item);
    }
    // No entry of another group can equal the item: the first equal entry of the group and the
    // unkeyed entries, merged in container order, is the scan's first match.
    Candidates noGroup;
    auto found = m_groups.find(key);
    Candidates& group = found != m_groups.end() ? found->second : noGroup;
    SkipGone(group);
    SkipGone(m_unkeyed);
    size_t g = group.start;
    size_t u = m_unkeyed.start;
    while (g < group.entries.size() || u < m_unkeyed.entries.size()) {
        // With group positions 2 and 7 and an unkeyed entry at 4, the candidates come out as 2, 4,
        // 7.
        const bool fromGroup =
            u >= m_unkeyed.entries.size() ||
            (g < group.entries.size() && group.entries[g].first < m_unkeyed.entries[u].first);
        CXObject* candidate = fromGroup ? group.entries[g++].second : m_unkeyed.entries[u++].second;
        // SkipGone trims only the front, so entries removed further back are caught here before
        // they reach Compare.
        if (m_container.Contains(candidate) && m_container.Compare(candidate, item) == 0) {
            return candidate;
        }
    }
    return nullptr;
}

}  // namespace halyard
