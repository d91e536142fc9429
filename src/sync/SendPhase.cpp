// The send phase of the behaviours: the announcement of the change counts, the adds, updates and
// removes sent to each side, the mapping rows of every sent item, the summary lines for the sync
// controller, and the re-keying of provisional LUIDs (MapLUID).

#include <optional>
#include <unordered_set>

#include "infra/Logger.h"
#include "infra/WdxException.h"
#include "session/SyncDeviceProxy.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSessionRegistry.h"
#include "session/SyncSettings.h"
#include "sync/SummaryItem.h"
#include "sync/SyncBehaviourContainer.h"
#include "sync/TransformationManager.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/XObject.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.syncsession.syncbehaviourcontainer";
constexpr const char* kMapCategory = "engine.syncsession.mapbehaviour";

// The order in which the types are announced and sent; mail is neither.
constexpr int32_t kSendOrder[] = {XCARD, XEVENT, XTODO, XNOTE};

// Kind codes that NotifyChangeCounts passes to Fire_NotifyChanges next to a count; the items
// themselves carry XOPERATION values instead.
constexpr int32_t kChangeRemoves = 3;
constexpr int32_t kChangeAdds = 1;
constexpr int32_t kChangeUpdates = 2;
// SendContainer and SendItems report 2 when a proxy or pointer is missing, and SendItems reports 1
// when the call for an item does not return S_OK. ProcessSendOperations reports 2 for a step that
// returned false.
constexpr int32_t kSendAborted = 2;
constexpr int32_t kSendFailed = 1;

// Looks the proxy up anew on each call instead of caching it, and gives null when there is no
// registry, so callers must test the result. Holding the returned shared_ptr keeps the proxy alive
// during the calls made through it.
std::shared_ptr<CSyncDeviceProxy> ClientFor(int32_t side) {
    std::shared_ptr<CSyncSessionRegistry> registry = CSyncSessionRegistry::Peek();
    if (registry == nullptr) {
        return nullptr;
    }
    return side == SYNC_SIDE_DEVICE ? registry->GetDeviceProxy() : registry->GetPimProxy();
}

const char* SideName(int32_t side) {
    return side == SYNC_SIDE_DEVICE ? "device" : "pim";
}

// The send path passes the receiving side here, because a remove or a summary line must name the
// item by the identifier which that side knows.
Text LuidForSide(CXObject& item, int32_t side) {
    return side == SYNC_SIDE_PIM ? item.GetPimLuid() : item.GetDeviceLuid();
}

}  // namespace

// --- Behaviour map ---

bool CBehaviourMap::NotifyChangeInformation() {
    // Has to run before ProcessSendOperations, since the counts are read from the same containers
    // that sending empties. A type without a behaviour is skipped, and problems in an announcement
    // are only logged, so the result is true in either case.
    FunctionTracer trace(kMapCategory, "NotifyChangeInformation");
    for (int32_t type : kSendOrder) {
        CSyncBehaviour* behaviour = Lookup(type);
        if (behaviour == nullptr) {
            log::Debug(kMapCategory, "Failed to find behaviour for type %s", GetSyncTypeName(type));
            continue;
        }
        behaviour->NotifyChangeCounts(SYNC_SIDE_DEVICE, type);
        behaviour->NotifyChangeCounts(SYNC_SIDE_PIM, type);
    }
    return true;
}

// Runs all six steps for one type before it turns to the next. The first step that returns false
// ends the whole phase, so later steps and later types are not tried and their items stay in their
// containers.
bool CBehaviourMap::ProcessSendOperations(int32_t* status) {
    FunctionTracer trace(kMapCategory, "ProcessSendOperations");
    struct Step {
        bool (CSyncBehaviour::*operation)(int32_t, int32_t*);
        int32_t side;
        const char* failure;
    };
    // The row order is the send order within a type: removes before adds and updates, the device
    // before the PIM, and the failure reports last. The failure text is handed to the logger as
    // the format, so it must not contain a percent sign.
    static constexpr Step kSteps[] = {
        {&CSyncBehaviour::SendRemoves, SYNC_SIDE_DEVICE, "Failed to send remove items to device."},
        {&CSyncBehaviour::SendAddUpdates, SYNC_SIDE_DEVICE,
         "Failed to send add/update items to device."},
        {&CSyncBehaviour::SendRemoves, SYNC_SIDE_PIM, "Failed to send remove items to pim."},
        {&CSyncBehaviour::SendAddUpdates, SYNC_SIDE_PIM, "Failed to send add/update items to pim."},
        {&CSyncBehaviour::HandleFailed, SYNC_SIDE_DEVICE,
         "Failed to handle failed items to device."},
        {&CSyncBehaviour::HandleFailed, SYNC_SIDE_PIM, "Failed to handle failed items to pim."},
    };
    // The steps write through the status pointer without testing it, so a caller that passes null
    // gets this local variable in its place.
    int32_t ignored = 0;
    int32_t* sendStatus = status != nullptr ? status : &ignored;
    for (int32_t type : kSendOrder) {
        CSyncBehaviour* behaviour = Lookup(type);
        if (behaviour == nullptr) {
            continue;
        }
        log::Debug(kMapCategory, "Brisko found %d in map", type);
        for (const Step& step : kSteps) {
            if (!(behaviour->*step.operation)(step.side, sendStatus)) {
                log::Error(kMapCategory, step.failure);
                *sendStatus = kSendAborted;
                return false;
            }
        }
    }
    return true;
}

std::vector<int32_t> CBehaviourMap::GetTypesWithUnfinishedChanges() const {
    std::vector<int32_t> types;
    // Walks the map itself and not kSendOrder, so a type that is never sent, such as mail, is
    // asked as well.
    for (CSyncBehaviour* behaviour : GetBehaviours()) {
        if (behaviour->HasUnfinishedChanges()) {
            log::Warning(kMapCategory,
                         "Changes of type %s were neither sent nor recorded in this session; its "
                         "sync anchors are not written",
                         GetSyncTypeName(behaviour->GetObjectType()));
            types.push_back(behaviour->GetObjectType());
        }
    }
    return types;
}

// --- Announcements ---

void CSyncBehaviour::NotifyChangeCounts(int32_t side, int32_t objectType) {
    // Removes are counted by container size, adds and updates by the operation of each item,
    // because those two share a container. With 2 entries in the remove container and 3 added, 1
    // updated and 1 ignored item in the other, the side is told 2, 3 and 1.
    FunctionTracer trace(kCategory, "NotifyChangeCounts");
    const bool toDevice = side == SYNC_SIDE_DEVICE;
    CTransactionManager& transMgr = *m_transMgr;
    const int32_t removes =
        (toDevice ? transMgr.GetRemovesToDevice() : transMgr.GetRemovesToPim()).GetCount();
    // CountAddAndUpdates only increments its arguments, so both must start at zero.
    int32_t adds = 0;
    int32_t updates = 0;
    CountAddAndUpdates(toDevice ? transMgr.GetUpdatesToDevice() : transMgr.GetUpdatesToPim(), adds,
                       updates);
    std::shared_ptr<CSyncDeviceProxy> client = ClientFor(side);
    // Without a proxy the announcement is dropped and nothing is returned to the caller; the send
    // steps look the proxy up again and do fail without it.
    if (client == nullptr) {
        log::Error(kCategory, "Could not get proxy for %s.", SideName(side));
        return;
    }
    const int32_t sessionId = m_context->GetSessionId();
    // One try block covers the three calls, so an exception from the first also skips the other
    // two. None derived from std::exception or CWdxException leaves the method, which lets the
    // remaining sides and types still be announced.
    try {
        client->Fire_NotifyChanges(sessionId, objectType, kChangeRemoves, removes);
        client->Fire_NotifyChanges(sessionId, objectType, kChangeAdds, adds);
        client->Fire_NotifyChanges(sessionId, objectType, kChangeUpdates, updates);
    } catch (const CWdxException& e) {
        log::Error(kCategory, e.GetText());
    } catch (const std::exception& e) {
        log::Error(kCategory, e.what());
    }
}

void CSyncBehaviour::CountAddAndUpdates(CObjectContainer& container, int32_t& adds,
                                        int32_t& updates) {
    FunctionTracer trace(kCategory, "CountAddAndUpdates");
    // Null entries and other operations are logged and left out of both totals, so the sum can be
    // smaller than the container's count.
    for (int32_t i = 0; i < container.GetCount(); ++i) {
        CXObject* item = container.GetAt(i);
        if (item == nullptr) {
            log::Debug(kCategory, "Ignoring xObject at index %d", i);
            continue;
        }
        const int32_t operation = item->GetOperation();
        if (operation == XOPERATION_ADDED) {
            ++adds;
        } else if (operation == XOPERATION_UPDATED) {
            ++updates;
        } else {
            log::Debug(kCategory, "Ingoring xObject at index %d with operation %d", i, operation);
        }
    }
}

// --- Sending ---

namespace {

// The frame of the three send operations: the first line, the side's client, the count line,
// then SendItems over the container.
bool SendContainer(CSyncBehaviour& behaviour, const char* firstLine, const char* countLine,
                   CObjectContainer& container, int32_t side, int32_t* status) {
    // The first text must take two strings, the type name and then the side, and the count text
    // one integer; the callers' literals have to match this order.
    log::Debug(kCategory, firstLine, GetSyncTypeName(behaviour.GetObjectType()), SideName(side));
    std::shared_ptr<CSyncDeviceProxy> client = ClientFor(side);
    if (client == nullptr) {
        log::Fatal(kCategory, "Could not get proxy for %s.", SideName(side));
        *status = kSendAborted;
        return false;
    }
    log::Debug(kCategory, countLine, container.GetCount());
    // The local shared_ptr holds the proxy for the whole of SendItems, which gets only a raw
    // pointer. The container is drained by this call, so the count had to be logged before it.
    return behaviour.SendItems(client.get(), &container, side, status);
}

}  // namespace

bool CSyncBehaviour::SendAddUpdates(int32_t side, int32_t* status) {
    FunctionTracer trace(kCategory, "SendAddUpdates");
    return SendContainer(
        *this, "Sending updates for object type %s to %s.", "Add/Update container has %d entries.",
        side == SYNC_SIDE_DEVICE ? m_transMgr->GetUpdatesToDevice() : m_transMgr->GetUpdatesToPim(),
        side, status);
}

bool CSyncBehaviour::SendRemoves(int32_t side, int32_t* status) {
    FunctionTracer trace(kCategory, "SendRemoves");
    return SendContainer(
        *this, "Sending removes for object type %s to %s.", "Remove container has %d entries.",
        side == SYNC_SIDE_DEVICE ? m_transMgr->GetRemovesToDevice() : m_transMgr->GetRemovesToPim(),
        side, status);
}

bool CSyncBehaviour::HandleFailed(int32_t side, int32_t* status) {
    FunctionTracer trace(kCategory, "HandleFailed");
    // What one side reported as failed is reported to the controller as seen from the other.
    return SendContainer(*this, "Handling failed items for object type %s to %s.",
                         "Failed container has %d entries.",
                         side == SYNC_SIDE_DEVICE ? m_transMgr->GetFailedFromPim()
                                                  : m_transMgr->GetFailedFromDevice(),
                         side, status);
}

namespace {

// Queues the calls that SendItems makes for the items at the back of the container, taken from
// the back as SendItems takes them; `items` receives every item covered, in that order (failed
// items among them, which need no call). Stops before an empty entry, an item met twice and an
// item that cannot be serialised (each of them goes the per-item way), and when it is full.
void QueueBatch(CSyncDeviceProxy::CItemBatch& batch, CObjectContainer& container, int32_t side,
                std::vector<CXObject*>& items) {
    std::unordered_set<const CXObject*> seen;
    for (int32_t i = container.GetCount() - 1; i >= 0; --i) {
        if (batch.IsFull()) {
            return;
        }
        CXObject* item = container.GetAt(i);
        if (item == nullptr || !seen.insert(item).second) {
            return;
        }
        switch (item->GetOperation()) {
            case XOPERATION_ADDED:
                if (!batch.QueueAdd(*item)) {
                    return;
                }
                break;
            case XOPERATION_UPDATED:
                if (!batch.QueueUpdate(*item)) {
                    return;
                }
                break;
            case XOPERATION_FAILED:
                break;
            default:
                batch.QueueRemove(item->GetType(), LuidForSide(*item, side));
                break;
        }
        items.push_back(item);
    }
}

}  // namespace

bool CSyncBehaviour::SendItems(CSyncDeviceProxy* client, CObjectContainer* container, int32_t side,
                               int32_t* status) {
    FunctionTracer trace(kCategory, "SendItems");
    if (client == nullptr || container == nullptr) {
        log::Fatal(kCategory, "Target or container pointer was null. Aborting send operation.");
        *status = kSendAborted;
        return false;
    }
    const int32_t sessionId = m_context->GetSessionId();
    int32_t smlStatus = SML_STATUS_OK;
    HRESULT hr = S_OK;
    while (!container->IsEmpty()) {
        // A client that takes batches gets the calls of many items in one call; their answers
        // are then taken item by item below, exactly where the per-item calls would be made.
        std::unique_ptr<CSyncDeviceProxy::CItemBatch> batch;
        std::vector<CXObject*> covered;
        if (client->TakesItemBatches()) {
            batch = std::make_unique<CSyncDeviceProxy::CItemBatch>(*client, sessionId);
            QueueBatch(*batch, *container, side, covered);
            if (batch->Size() > 0) {
                batch->Send(smlStatus);
            } else {
                batch.reset();
            }
        }
        // Taking the answers calls no client: the batch's mapping rows then share one
        // transaction (each row still on its own), unless a summary line goes to the sync
        // controller, an outside service, for every item.
        std::optional<CSyncDatabaseMgr::CBatch> rows;
        if (batch && batch->IsAnsweredInTime() && m_context->GetSyncController() == nullptr) {
            rows.emplace(m_context->GetDatabase());
        }
        const size_t count = covered.empty() ? 1 : covered.size();
        for (size_t n = 0; n < count; ++n) {
            CXObject* item = covered.empty() ? container->RemoveAt(container->GetCount() - 1)
                                             : container->Remove(covered[n]);
            if (item == nullptr) {
                log::Fatal(kCategory, "XObject pointer was null. Aborting send operation.");
                *status = kSendAborted;
                return false;
            }
            std::unique_ptr<CXObject> current;
            switch (item->GetOperation()) {
                case XOPERATION_ADDED:
                    hr = batch ? batch->TakeAdd(&smlStatus)
                               : client->Fire_Add(sessionId, *item, &smlStatus);
                    break;
                case XOPERATION_UPDATED:
                    hr = batch ? batch->TakeUpdate(&smlStatus)
                               : client->Fire_Update(sessionId, *item, &smlStatus);
                    break;
                case XOPERATION_FAILED:
                    log::Debug(kCategory, "object is a failure");
                    break;
                default: {
                    const Text luid = LuidForSide(*item, side);
                    int32_t getStatus = SML_STATUS_OK;
                    const HRESULT got = batch ? batch->TakeGet(&current)
                                              : client->Fire_Get(sessionId, luid, item->GetType(),
                                                                 &current, &getStatus);
                    if (FAILED(got)) {
                        log::Warning(kCategory, "Failed to get item from target. Content: %s.",
                                     log::Lazy([&] { return item->ToString(); }));
                    }
                    if (current != nullptr) {
                        // The summary line names the LUID the remove went out under.
                        if (side == SYNC_SIDE_PIM) {
                            current->SetPimLuid(luid);
                        } else {
                            current->SetDeviceLuid(luid);
                        }
                    }
                    hr = batch ? batch->TakeRemove(&smlStatus)
                               : client->Fire_Remove(sessionId, item->GetType(), luid, &smlStatus);
                    break;
                }
            }
            DoNotifySyncController(item->GetOperation(), side,
                                   current != nullptr ? current.get() : item);
            current.reset();
            if (SUCCEEDED(hr)) {
                UpdateDatabaseWithXObjectInfo(item, side, true);
            }
            item->SetStatus(smlStatus);
            if (hr != S_OK) {
                log::Fatal(kCategory, "Failed to send item. Content: %s.",
                           log::Lazy([&] { return item->ToString(); }));
                *status = kSendFailed;
                return false;
            }
            log::Debug(kCategory, "Sent item. SMLStatus: %d Content: %s.", smlStatus,
                       log::Lazy([&] { return item->ToString(); }));
        }
    }
    return true;
}

// --- Mapping rows ---

void CSyncBehaviour::MarkRemovalSent(CXObject& item, int32_t side) {
    // Changes only the row of the side that receives the remove. Device rows are found by device
    // id and device LUID, PIM rows by m_pimName and PIM LUID, so the PIM name must have been set
    // by then.
    if (side == SYNC_SIDE_DEVICE) {
        m_context->GetDatabase().UpdateLuidStatus(m_context->GetDeviceId(), item.GetDeviceLuid(),
                                                  item.GetType(), kRowStatusRemovalSent);
    } else {
        m_context->GetDatabase().UpdateLuidStatus(m_pimName, item.GetPimLuid(), item.GetType(),
                                                  kRowStatusRemovalSent);
    }
}

// Gives whole remove containers the row status that SendItems otherwise sets item by item. It has
// to run before the sends empty those containers; a remove that an aborted send phase never
// reaches then has its row marked too.
void CSyncBehaviour::MarkRemovalsAboutToBeSent() {
    FunctionTracer trace(kCategory, "MarkRemovalsAboutToBeSent");
    for (const int32_t side : {SYNC_SIDE_DEVICE, SYNC_SIDE_PIM}) {
        CObjectContainer& removes = side == SYNC_SIDE_DEVICE ? m_transMgr->GetRemovesToDevice()
                                                             : m_transMgr->GetRemovesToPim();
        for (int32_t i = 0; i < removes.GetCount(); ++i) {
            CXObject* item = removes.GetAt(i);
            // Removals the user made on the server side keep their own row status (805).
            if (item == nullptr || item->GetOperation() != XOPERATION_REMOVED ||
                item->GetGuid().empty() || item->GetStatus() == SML_STATUS_USER_DELETE_SERVER) {
                continue;
            }
            MarkRemovalSent(*item, side);
        }
    }
}

// The first matching branch decides, and their order matters: a removal by the user on the server
// side must be caught before the general removal branch. An update that already has a GUID changes
// no row unless it is mail for the device. The sent flag is true when the call follows a send, as
// in SendItems.
void CSyncBehaviour::UpdateDatabaseWithXObjectInfo(CXObject* item, int32_t side, bool sent) {
    FunctionTracer trace(kCategory, "UpdateDatabaseWithXObjectInfo");
    if (item == nullptr) {
        return;
    }
    CSyncDatabaseMgr& db = m_context->GetDatabase();
    const Text deviceDid = m_context->GetDeviceId();
    Text guid = item->GetGuid();
    const int32_t operation = item->GetOperation();
    // An update without a GUID has no pair of rows yet, so it gets one just as an add does, but
    // neither of its rows becomes provisional.
    if (operation == XOPERATION_ADDED || (operation == XOPERATION_UPDATED && guid.empty())) {
        db.CreateNewGuid(guid);
        const Text deviceLuid = item->GetDeviceLuid();
        const Text pimLuid = item->GetPimLuid();
        log::Debug(kCategory,
                   "UpdateDatabaseWithXObjectInfo: DeviceDID = %s, PimDID = %s, DeviceLuid = %s, "
                   "Guid = %s, PimLuid = %s",
                   deviceDid, m_pimName, deviceLuid, guid, pimLuid);
        // The row of the side that receives an add keeps the provisional status until that
        // side confirms its own LUID with MapLUID.
        const bool added = sent && operation == XOPERATION_ADDED;
        // An add sent to the device makes the device row provisional and leaves the PIM row
        // settled; an add sent to the PIM does the reverse. When nothing was sent, neither row is
        // provisional. Both rows carry the same GUID, which ties the two LUIDs together.
        UpdatePimDatarecord(
            item, added && side == SYNC_SIDE_DEVICE ? kRowStatusProvisional : SML_STATUS_OK,
            deviceLuid, guid, deviceDid);
        UpdatePimDatarecord(item, added && side == SYNC_SIDE_PIM ? kRowStatusProvisional : 1,
                            pimLuid, guid, m_pimName);
        // The item keeps the new GUID, so that later work on it can find the pair just written.
        item->SetGuid(guid);
    } else if (operation == XOPERATION_REMOVED &&
               item->GetStatus() == SML_STATUS_USER_DELETE_SERVER) {
        const Text deviceLuid = item->GetDeviceLuid();
        log::Debug(kCategory, "UpdateDatabaseWithXObjectInfo - User Deleted: DeviceLuid = %s",
                   deviceLuid);
        // Both sides' rows are marked, whichever side is being served, and neither is deleted
        // here.
        db.UpdateLuidStatus(deviceDid, deviceLuid, item->GetType(), SML_STATUS_USER_DELETE_SERVER);
        db.UpdateLuidStatus(m_pimName, item->GetPimLuid(), item->GetType(),
                            SML_STATUS_USER_DELETE_SERVER);
    } else if (item->GetType() == XMAIL && side == SYNC_SIDE_DEVICE &&
               operation == XOPERATION_UPDATED) {
        const Text deviceLuid = item->GetDeviceLuid();
        log::Debug(kCategory, "UpdateDatabaseWithXObjectInfo - Mail update: DeviceLuid = %s",
                   deviceLuid);
        // Rewrites both rows under the GUID they already have; a mail update without one was taken
        // by the first branch.
        UpdatePimDatarecord(item, SML_STATUS_OK, deviceLuid, guid, deviceDid);
        UpdatePimDatarecord(item, SML_STATUS_OK, item->GetPimLuid(), guid, m_pimName);
    } else if (operation == XOPERATION_REMOVED && !guid.empty()) {
        if (sent) {
            // The pair is forgotten once the session ends well; until then the removal is
            // carried (CarryRemovals).
            MarkRemovalSent(*item, side);
        } else {
            // Nothing was sent, so there is no removal to carry and the rows of the pair go at
            // once.
            db.RemoveAllMappingsForGuid(guid);
        }
    }
}

// Derives the row's date range from the item and stores it under m_objectType. An item with start
// and end keeps both, one with only a start gets an empty end, and one with no date flags gets an
// empty start and its last-modified time as the end.
void CSyncBehaviour::UpdatePimDatarecord(CXObject* item, int32_t status, const Text& luid,
                                         const Text& guid, const Text& did) {
    FunctionTracer trace(kCategory, "UpdatePimDatarecord");
    log::Debug(kCategory, "UpdatePimDatarecord(status = %d, Luid = %s)", status, luid);
    Text startText;
    Text endText;
    const uint8_t flags = CXUtils::GetStartAndEndDate(item, startText, endText);
    // With no flag set, startText is not used, whatever the date helper left in it.
    const Text startDate = flags != 0 ? startText : Text();
    Text endDate;
    // Recurring items and items with an end both take endText; the separate branch exists for its
    // log line, and recurrence affects the row again in the last argument below.
    if ((flags & CXUtils::FLAG_RECURRING) != 0) {
        endDate = endText;
        log::Debug(kCategory,
                   "UpdatePimData: ZVDR_DELETE_OLD_RECURRENT szStartDate = %s, szEndDate = %s",
                   startDate, endDate);
    } else if ((flags & CXUtils::FLAG_END) != 0) {
        endDate = endText;
    } else if ((flags & CXUtils::FLAG_START) == 0) {
        item->GetValue(CXObject::PARAM_LAST_MODIFIED, endDate, 0);
    }
    // An event with a start and no end keeps an empty end: its row then never lies outside the
    // calendar window, as the window filter treats the event itself.
    log::Debug(kCategory,
               "UpdatePimData: szStartDate = %s, szEndDate = %s, szDTStart = %s, szDTEnd = %s, "
               "byRet = %02X",
               startDate, endDate, startText, endText, static_cast<unsigned>(flags));
    // The last argument is the fixed word RRULE as a marker that the item recurs, not the
    // recurrence rule itself; it is empty for other items.
    m_context->GetDatabase().UpdatePimData(
        did, m_objectType, status, startDate, endDate, guid, luid,
        (flags & CXUtils::FLAG_RECURRING) != 0 ? Text(u"RRULE") : Text());
}

// --- Summary lines ---

void CSyncBehaviour::DoNotifySyncController(int32_t operation, int32_t side, CXObject* item) {
    // Without a controller no record is built. CreateDataItem and CreateSyncMLErrorItem supply the
    // type name and description, and the fields set here complete the six before ToLine joins
    // them.
    FunctionTracer trace(kCategory, "DoNotifySyncController");
    ISyncControllerDevice* controller = m_context->GetSyncController();
    if (controller == nullptr || item == nullptr) {
        return;
    }
    const bool toDevice = side == SYNC_SIDE_DEVICE;
    if (operation == XOPERATION_FAILED) {
        std::unique_ptr<CSyncMLErrorSummaryItem> record = CreateSyncMLErrorItem(item);
        // The word names the side that reported the failure, which is the opposite of the side
        // argument: HandleFailed for the device reads the failures from the PIM and so yields
        // FROM_PIM, while the LUID below is the device's.
        record->SetField(1, toDevice ? u"FROM_PIM" : u"FROM_DEVICE");
        record->SetField(2, u"FAILED");
        record->SetField(3, u"FAILEDITEMPIM");
        record->SetField(4, LuidForSide(*item, side));
        controller->AddErrorLine(record->ToLine());
    } else {
        std::unique_ptr<CDataSummaryItem> record = CreateDataItem(item);
        record->SetField(1, GetOperationWord(operation));
        record->SetField(2, toDevice ? u"DEVICE" : u"PIM");
        record->SetField(3, LuidForSide(*item, side));
        record->SetField(5, Text());
        controller->AddDataLine(record->ToLine());
    }
}

// --- Provisional LUIDs ---

HRESULT CSyncBehaviour::MapLUID(const Text& did, int32_t objectType, int32_t* smlStatus,
                                const Text& oldLuid, const Text& newLuid) {
    // Replaces the provisional LUID of an add with the one the receiver assigned. The status
    // pointer is an input: its value goes into the rows of both sides, and null stands for
    // SML_STATUS_OK.
    FunctionTracer trace(kCategory, "MapLUID");
    int32_t ignored = SML_STATUS_OK;
    int32_t& status = smlStatus != nullptr ? *smlStatus : ignored;
    log::Debug(kCategory,
               "MapLUID(DID = %s, Type = %d, smlStatus = %d, old Luid = %s, New Luid = %s)", did,
               objectType, status, oldLuid, newLuid);
    CSyncDatabaseMgr& db = m_context->GetDatabase();
    Text guid;
    // The GUID is not used further on; the lookup serves to stop here when the old LUID has no
    // row.
    if (FAILED(db.GetGuid(did, objectType, oldLuid, guid))) {
        return E_FAIL;
    }
    Text mappedLuid;
    // The partner has to be looked up while the row is still filed under oldLuid, so this must
    // precede MapLuid.
    if (FAILED(db.GetMappedLuid(did, objectType, oldLuid, m_pimName, mappedLuid))) {
        return E_FAIL;
    }
    // The lookup worked but found no PIM partner. No row has been changed yet, and E_INVALIDARG
    // lets the caller tell this case from a failed query, which gives E_FAIL.
    if (mappedLuid.empty()) {
        log::Error(kCategory,
                   "No item found in MapLUID. This might be a calendar item. Don't do mapping "
                   "and continue");
        return E_INVALIDARG;
    }
    // If the old LUID is T7, the new one 42 and the PIM partner P1, P1's row gets the status
    // first, then T7 is mapped to 42 with the same status. Only the result of the second call is
    // returned.
    db.UpdateLuidStatus(m_pimName, mappedLuid, objectType, status);
    return db.MapLuid(did, {objectType}, oldLuid, newLuid, status);
}

}  // namespace halyard
