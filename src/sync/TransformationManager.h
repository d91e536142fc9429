// CTransformationManager: rebuilds an outgoing item for its target side. An add is copied within
// the target's limits; an update is merged with the item as it was last synchronised to that
// target, so that content the target holds but the source cannot hold is not destroyed.
#pragma once

#include <cstdint>
#include <memory>

namespace halyard {

class CSyncSessionContext;
class CXObject;
class CXObjectCapabilities;

// Side codes of the transformation and the send phase.
constexpr int32_t SYNC_SIDE_PIM = 100;
constexpr int32_t SYNC_SIDE_DEVICE = 101;

// The text that stands for an address a PIM cannot resolve; never content, never copied.
inline constexpr char16_t NO_LOOKUP_MARKER[] = u"#$Kestrel!Exchange_Server_No_Lookup$#";

class CTransformationManager {
public:
    // The context is not owned.
    explicit CTransformationManager(CSyncSessionContext* context);
    CTransformationManager(const CTransformationManager&) = delete;
    CTransformationManager& operator=(const CTransformationManager&) = delete;

    // A new item for the target side (SYNC_SIDE_DEVICE or SYNC_SIDE_PIM) holding the source's
    // values within the target's value counts and lengths, with the source's LUIDs, GUID,
    // operation and origin. Null without a source or without target capabilities for its type.
    std::unique_ptr<CXObject> CreateNewXObjectFrom(int32_t side, const CXObject* source);

    // A new item holding, for every parameter the target declares, the merge of the updated
    // item into the last-synchronised one (MergeParameter). Null when no item can be created.
    // REQUIRES: both items present.
    std::unique_ptr<CXObject> MergeToNewXObjectFrom(int32_t side, const CXObject* updated,
                                                    const CXObject* lastSync);

    // Fills parameter `id` of `newItem` from the updated and the last-synchronised item. Missing
    // capabilities count as 0 for every parameter.
    void MergeParameter(int32_t id, CXObject* newItem, const CXObject* updated,
                        const CXObject* lastSync, const CXObjectCapabilities* source,
                        const CXObjectCapabilities* target);

private:
    CSyncSessionContext* m_context;
};

}  // namespace halyard
