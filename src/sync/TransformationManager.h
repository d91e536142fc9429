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

class CTransformationManager {
public:
    // The context is not owned.
    explicit CTransformationManager(CSyncSessionContext* context);
    CTransformationManager(const CTransformationManager&) = delete;
    CTransformationManager& operator=(const CTransformationManager&) = delete;

    // A new item for the target side (SYNC_SIDE_DEVICE or SYNC_SIDE_PIM) holding the source's
    // values within the target's value counts and lengths (never the no-lookup marker), with the
    // source's LUIDs, GUID, operation and origin. Null without a source or without target
    // capabilities for its type.
    std::unique_ptr<CXObject> CreateNewXObjectFrom(int32_t side, CXObject* source);

    // A new item holding, for every parameter the target declares, the merge of the updated
    // item into the last-synchronised one (MergeParameter), with the updated item's LUIDs, GUID,
    // operation and origin. Null when the capabilities of either side are missing for the type
    // (the update then goes out as it is). REQUIRES: both items present.
    std::unique_ptr<CXObject> MergeToNewXObjectFrom(int32_t side, CXObject* updated,
                                                    CXObject* lastSync);

    // Fills parameter `id` of `newItem` from the updated and the last-synchronised item. Missing
    // capabilities count as 0 for every parameter.
    void MergeParameter(int32_t id, CXObject* newItem, const CXObject* updated,
                        const CXObject* lastSync, const CXObjectCapabilities* source,
                        const CXObjectCapabilities* target);

private:
    CSyncSessionContext* m_context;
};

}  // namespace halyard
