#include "sync/TransformationManager.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "infra/Logger.h"
#include "platform/Text.h"
#include "session/SyncDeviceProxy.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSessionRegistry.h"
#include "session/TransactionManager.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/XCard.h"
#include "toolbox/XMail.h"
#include "toolbox/XNote.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.syncsession.transactionmanager.transformationmanager";
constexpr const char* kTransactionCategory = "engine.syncsession.transactionmanager";
constexpr int32_t kAccessRead = 2;

// Empty values kept by an add: an empty address keeps the positions of the addresses behind it.
bool KeepsEmptyValue(int32_t id) {
    return id == CXCard::PARAM_INTERNET_EMAIL || id == CXMail::PARAM_ATTACHMENT_CONTENT ||
           id == CXCard::PARAM_NAME_GIVEN;
}

// Only a value that is the marker as a whole counts. A marker shortened to a length limit is no
// longer recognised here, so the callers compare cut values with a marker cut in the same way.
bool IsMarker(const Text& value) {
    return value == CXMail::NO_LOOKUP;
}

// The replacement goes through the send phase in place of its source, so it needs the same LUIDs,
// GUID, operation and origin for the mapping to be recorded under the right record.
void CopyIdentity(CXObject& target, CXObject& source) {
    target.SetDeviceLuid(source.GetDeviceLuid());
    target.SetPimLuid(source.GetPimLuid());
    target.SetOperation(source.GetOperation());
    target.SetOrigin(source.GetOrigin());
    target.SetGuid(source.GetGuid());
}

// The attribute texts of an id's values, one per value (empty where a value has none). A value
// keeps its attribute on the way to the other side: VALUE=DATE makes a date of an all-day
// event, TZID= names the zone a time was given in.
std::vector<Text> AttributesOf(const CXObject& item, int32_t id, size_t count) {
    std::vector<Text> attributes;
    item.GetAttributes(id, attributes);
    attributes.resize(std::max(count, attributes.size()));
    return attributes;
}

void AddAll(CXObject& item, int32_t id, const std::vector<Text>& values,
            const std::vector<Text>& attributes) {
    for (size_t i = 0; i < values.size(); ++i) {
        item.AddValue(id, values[i], i < attributes.size() ? attributes[i] : Text());
    }
}

}  // namespace

CTransformationManager::CTransformationManager(CSyncSessionContext* context) : m_context(context) {}

std::unique_ptr<CXObject> CTransformationManager::CreateNewXObjectFrom(int32_t side,
                                                                       CXObject* source) {
    if (source == nullptr) {
        log::Error(kCategory, "No valid source object. Aborting.");
        return nullptr;
    }
    const int32_t type = source->GetType();
    const CXObjectCapabilities* target = side == SYNC_SIDE_DEVICE
                                             ? m_context->GetDeviceCapabilities(type)
                                             : m_context->GetPimCapabilities(type);
    std::unique_ptr<CXObject> item = CreateXObject(type);
    if (target == nullptr || item == nullptr) {
        return nullptr;
    }
    const Text marker(CXMail::NO_LOOKUP);
    for (int32_t id : source->GetParameterIds()) {
        const int32_t count = target->GetMaxValueCount(id);
        const int32_t maxLength = target->GetMaxLength(id);
        const Text cutMarker = CutText(marker, maxLength);
        std::vector<Text> values;
        source->GetValues(id, values);
        const std::vector<Text> attributes = AttributesOf(*source, id, values.size());
        for (int32_t k = 1; k <= static_cast<int32_t>(values.size()) && k <= count; ++k) {
            const Text& value = values[k - 1];
            const Text& attribute = attributes[k - 1];
            if (static_cast<int64_t>(value.size()) > maxLength) {
                const Text cut = CutText(value, maxLength);
                if (!cut.empty() && cut != cutMarker) {
                    item->AddValue(id, cut, attribute);
                }
            } else if (value.empty() ? KeepsEmptyValue(id) : !IsMarker(value)) {
                item->AddValue(id, value, attribute);
            }
        }
    }
    CopyIdentity(*item, *source);
    log::Debug(kCategory, "CreateNewXObjectFrom: %s", log::Lazy([&] { return item->ToString(); }));
    return item;
}

// Merges an update into the receiver's own copy, so that details which the sending side cannot
// store survive. REQUIRES: `updated` and `lastSync` present. `side` is the receiver: its
// capabilities are the target's, those of the opposite side the source's.
std::unique_ptr<CXObject> CTransformationManager::MergeToNewXObjectFrom(int32_t side,
                                                                        CXObject* updated,
                                                                        CXObject* lastSync) {
    const bool toDevice = side == SYNC_SIDE_DEVICE;
    const CXObjectCapabilities* target = toDevice
                                             ? m_context->GetDeviceCapabilities(lastSync->GetType())
                                             : m_context->GetPimCapabilities(lastSync->GetType());
    const CXObjectCapabilities* source = toDevice
                                             ? m_context->GetPimCapabilities(updated->GetType())
                                             : m_context->GetDeviceCapabilities(updated->GetType());
    std::unique_ptr<CXObject> item = CreateXObject(updated->GetType());
    // Without both records a merge would keep only what the missing side declares (nothing):
    // the update would be emptied or reverted. It then goes out as it is.
    if (item == nullptr || target == nullptr || source == nullptr) {
        return nullptr;
    }
    // The receiver's declared parameters drive the merge, not those present in the update. A
    // parameter that the receiver does not declare is therefore missing from the merged item.
    for (const auto& entry : target->GetMaxValueCounts()) {
        MergeParameter(entry.first, item.get(), updated, lastSync, source, target);
    }
    CopyIdentity(*item, *updated);
    log::Debug(kCategory, "MergeToNewXObject: %s", log::Lazy([&] { return item->ToString(); }));
    return item;
}

void CTransformationManager::MergeParameter(int32_t id, CXObject* newItem, const CXObject* updated,
                                            const CXObject* lastSync,
                                            const CXObjectCapabilities* source,
                                            const CXObjectCapabilities* target) {
    const int32_t targetAccess = target != nullptr ? target->GetAccess(id) : 0;
    const int32_t sourceAccess = source != nullptr ? source->GetAccess(id) : 0;
    const int32_t targetMax = target != nullptr ? target->GetMaxLength(id) : 0;
    const int32_t sourceMax = source != nullptr ? source->GetMaxLength(id) : 0;
    const int32_t count = std::min(target != nullptr ? target->GetMaxValueCount(id) : 0,
                                   source != nullptr ? source->GetMaxValueCount(id) : 0);

    std::vector<Text> updatedValues;
    updated->GetValues(id, updatedValues);
    const std::vector<Text> updatedAttributes = AttributesOf(*updated, id, updatedValues.size());
    std::vector<Text> result;
    lastSync->GetValues(id, result);
    // Each value of the result keeps the attribute of the item it came from.
    std::vector<Text> resultAttributes = AttributesOf(*lastSync, id, result.size());

    const bool merges =
        id != CXObject::PARAM_UID && id != CXObject::PARAM_LAST_MODIFIED &&
        id != CXNote::PARAM_CREATION_DATE &&
        (targetAccess == CXObjectCapabilities::ACCESS_READ_WRITE ||
         (targetAccess == kAccessRead && sourceAccess == CXObjectCapabilities::ACCESS_READ_WRITE));
    if (!merges) {
        if (id == CXObject::PARAM_LAST_MODIFIED) {
            AddAll(*newItem, id, updatedValues, updatedAttributes);
        } else {
            AddAll(*newItem, id, result, resultAttributes);
        }
        return;
    }

    const Text cutMarker = CutText(Text(CXMail::NO_LOOKUP), targetMax);
    size_t cursor = 0;
    for (int32_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>(i);
        if (cursor >= updatedValues.size()) {
            if (at >= result.size()) {
                break;
            }
            result[at].clear();
            resultAttributes[at].clear();
        } else if (const Text& u = updatedValues[cursor]; at >= result.size()) {
            if (!u.empty() && !IsMarker(u)) {
                log::Debug(kCategory, "Adding new parameter value: %s", u);
                result.push_back(u);
                resultAttributes.resize(result.size());
                resultAttributes.back() = updatedAttributes[cursor];
            }
        } else {
            Text& s = result[at];
            // Where the update's value is taken, its attribute comes with it.
            const Text before = s;
            const int64_t length = static_cast<int64_t>(u.size());
            if (length == targetMax) {
                if (u != s && !IsMarker(u)) {
                    log::Debug(kCategory, "Updating parameter value %s to %s", s, u);
                    s = u;
                }
            } else if (length > targetMax) {
                const Text cut = CutText(u, targetMax);
                if (cut != s && cut != cutMarker) {
                    log::Debug(kCategory,
                               "The updated value is longer than the last synchronised value. "
                               "Cutting the value. Original update value: %s Cut update value: "
                               "%s Last synchronised value: %s",
                               u, cut, s);
                    s = cut;
                }
            } else if (u.size() != s.size() && targetMax > sourceMax && length == sourceMax &&
                       u.size() < s.size() && u == CutText(s, sourceMax)) {
                log::Debug(kCategory,
                           "The updated value is shorter than the last synchronised value but "
                           "equal to its maxlength and the common substring is equal.");
                log::Debug(kCategory,
                           "Not updating parameter value to preserve content. Updated field "
                           "content: %s Last synchronised field content: %s",
                           u, s);
            } else if (!IsMarker(u)) {
                log::Debug(kCategory, "Updating parameter value %s to %s", s, u);
                s = u;
            }
            if (s != before || s == u) {
                resultAttributes[at] = updatedAttributes[cursor];
            }
        }
        ++cursor;
    }
    AddAll(*newItem, id, result, resultAttributes);
}

namespace {

// The Gets of the last synchronised copies that TransformContainer makes, for a client that
// takes batches: the Gets of the updates from index `from` down are sent in one batch, and
// their answers are taken one by one where TransformContainer would make each call.
class LastSyncGets {
public:
    // The answer of the Get for `item` at index `index` (as Fire_Get would give it).
    HRESULT Take(CSyncDeviceProxy& client, int32_t sessionId, CObjectContainer& container,
                 int32_t index, CXObject& item, bool toDevice, std::unique_ptr<CXObject>* copy) {
        if (!m_batch || m_client != &client || m_next == m_items.size() ||
            m_items[m_next] != &item) {
            Queue(client, sessionId, container, index, toDevice);
        }
        ++m_next;
        return m_batch->TakeGet(copy);
    }

private:
    // Below the replaced entries the container stays as it is while the loop runs, so the
    // updates found from `index` down are the ones the loop reaches next, in this order.
    void Queue(CSyncDeviceProxy& client, int32_t sessionId, CObjectContainer& container,
               int32_t index, bool toDevice) {
        m_batch = std::make_unique<CSyncDeviceProxy::CItemBatch>(client, sessionId);
        m_client = &client;
        m_items.clear();
        m_next = 0;
        for (int32_t j = index; j >= 0 && !m_batch->IsFull(); --j) {
            CXObject* item = container.GetAt(j);
            if (item == nullptr || item->GetOperation() != XOPERATION_UPDATED) {
                continue;
            }
            const Text luid = toDevice ? item->GetDeviceLuid() : item->GetPimLuid();
            if (!luid.empty()) {
                m_batch->QueueGet(item->GetType(), luid);
                m_items.push_back(item);
            }
        }
        m_batch->Send(SML_STATUS_OK);
    }

    std::unique_ptr<CSyncDeviceProxy::CItemBatch> m_batch;
    const CSyncDeviceProxy* m_client = nullptr;
    std::vector<const CXObject*> m_items;
    size_t m_next = 0;
};

// Rewrites one add/update output for its target, from the last entry to the first. A replacement
// is appended behind the entries still to be visited, so it is never transformed twice; the
// replaced item stays in AllItems and is not sent.
void TransformContainer(CTransactionManager& transMgr, CObjectContainer& container, int32_t side) {
    const bool toDevice = side == SYNC_SIDE_DEVICE;
    CSyncSessionContext* context = transMgr.GetContext();
    std::shared_ptr<CSyncSessionRegistry> registry = CSyncSessionRegistry::Peek();
    LastSyncGets batched;
    for (int32_t i = container.GetCount() - 1; i >= 0; --i) {
        CXObject* item = container.GetAt(i);
        if (item == nullptr) {
            continue;
        }
        const Text luid = toDevice ? item->GetDeviceLuid() : item->GetPimLuid();
        if (luid.empty()) {
            continue;
        }
        CTransformationManager transformation(context);
        std::unique_ptr<CXObject> replacement;
        if (item->GetOperation() == XOPERATION_UPDATED) {
            log::Debug(kTransactionCategory, toDevice
                                                 ? "Transforming XObject with OP_UPDATED to device."
                                                 : "Transforming XObject with OP_UPDATED to pim.");
            std::shared_ptr<CSyncDeviceProxy> client =
                registry == nullptr
                    ? nullptr
                    : (toDevice ? registry->GetDeviceProxy() : registry->GetPimProxy());
            std::unique_ptr<CXObject> lastSync;
            int32_t status = SML_STATUS_OK;
            if (client == nullptr || context == nullptr) {
                continue;
            }
            const HRESULT got = client->TakesItemBatches()
                                    ? batched.Take(*client, context->GetSessionId(), container, i,
                                                   *item, toDevice, &lastSync)
                                    : client->Fire_Get(context->GetSessionId(), luid,
                                                       item->GetType(), &lastSync, &status);
            if (FAILED(got) || lastSync == nullptr) {
                continue;
            }
            CXObject* last = lastSync.get();
            transMgr.GetAllItems().Add(std::move(lastSync));
            log::Debug(kTransactionCategory,
                       "Found a last synchronised item for XObject with luid=%s.", luid);
            log::Debug(kTransactionCategory, "Last synchronised to device XObject content: %s",
                       log::Lazy([&] { return last->ToString(); }));
            log::Debug(kTransactionCategory, "Updated XObject content: %s",
                       log::Lazy([&] { return item->ToString(); }));
            replacement = transformation.MergeToNewXObjectFrom(side, item, last);
            if (replacement != nullptr) {
                log::Debug(kTransactionCategory, "Merged XObject content: %s",
                           log::Lazy([&] { return replacement->ToString(); }));
            }
        } else if (item->GetOperation() == XOPERATION_ADDED) {
            log::Debug(kTransactionCategory, toDevice
                                                 ? "Transforming XObject with OP_ADDED to device."
                                                 : "Transforming XObject with OP_ADDED to pim.");
            replacement = transformation.CreateNewXObjectFrom(side, item);
            if (replacement != nullptr) {
                log::Debug(kTransactionCategory, "Updated XObject content: %s",
                           log::Lazy([&] { return item->ToString(); }));
                log::Debug(kTransactionCategory, "Created XObject content: %s",
                           log::Lazy([&] { return replacement->ToString(); }));
            }
        }
        if (replacement == nullptr) {
            continue;
        }
        log::Debug(kTransactionCategory, "Replacing output item.");
        container.RemoveAt(i);
        container.Add(replacement.get());
        transMgr.GetAllItems().Add(std::move(replacement));
    }
}

}  // namespace

// Handles only the two add/update outputs; the remove outputs are left alone. Success is reported
// in every case, because an item that could not be transformed is still queued in its present
// form.
bool CTransactionManager::TransformOutputItems() {
    FunctionTracer trace(kTransactionCategory, "TransformOutputItems");
    TransformContainer(*this, GetUpdatesToDevice(), SYNC_SIDE_DEVICE);
    TransformContainer(*this, GetUpdatesToPim(), SYNC_SIDE_PIM);
    return true;
}

}  // namespace halyard
