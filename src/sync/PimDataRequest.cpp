// Identifier preparation of one behaviour: the PIM data request with the LUIDs of the last sync,
// the completion of both sides' items with the other side's LUID and the GUID from the mapping
// database, the clean-up of stale mappings in a full sync and the PIM side's next anchor.

#include <unordered_map>
#include <unordered_set>

#include "db/SyncDatabaseMgr.h"
#include "infra/Logger.h"
#include "infra/WdxException.h"
#include "session/SyncDeviceProxy.h"
#include "session/SyncSessionContext.h"
#include "session/SyncSessionRegistry.h"
#include "session/SyncSettings.h"
#include "settings/SyncSessionSettings.h"
#include "sync/SyncBehaviourContainer.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/VariantTime.h"
#include "toolbox/XObject.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "engine.syncsession.syncbehaviourcontainer";

// Row statuses whose LUIDs do not count as synchronised: failure, PIM failure, device full,
// deleted by the user on the server side, and a removal sent in a session that did not end well
// or that the device has not confirmed yet (a side that still holds the item then reports it,
// and the removal goes to it again).
const std::vector<int32_t> kNotSynchronisedStatus = {
    SML_STATUS_FAILED,     SML_STATUS_PIM_FAILED,       SML_STATUS_DEVICE_FULL,
    SML_STATUS_USER_DELETE_SERVER, kRowStatusRemovalSent, kRowStatusRemovalUnconfirmed};

// Null when there is no registry or it has no PIM proxy, so a caller must test the result before
// using it.
std::shared_ptr<CSyncDeviceProxy> PimClient() {
    std::shared_ptr<CSyncSessionRegistry> registry = CSyncSessionRegistry::Peek();
    return registry != nullptr ? registry->GetPimProxy() : nullptr;
}

void LogPimDeviceLuids(CObjectContainer& container) {
    for (int32_t i = 0; i < container.GetCount(); ++i) {
        if (CXObject* item = container.GetAt(i)) {
            log::Debug(kCategory, "%s deviceLUID = %s ",
                       "After SetDeviceLuid m_transMgr.GetUpdatedFromPim_Luid() ",
                       item->GetDeviceLuid());
        }
    }
}

}  // namespace

// False means the database query failed; an empty list with true means that no LUID qualified.
bool CSyncBehaviour::GetLuidFromLastSync(const Text& did, std::vector<Text>& luids) {
    FunctionTracer trace(kCategory, "GetLuidFromLastSync");
    return SUCCEEDED(m_context->GetDatabase().GetLuidWithStatus(did, m_objectType,
                                                                kNotSynchronisedStatus, luids));
}

// Fills two lists with the same LUIDs: m_pblLuid goes out with the PIM request, while
// m_pimLuidList stays for RemoveOldMappingsDB to compare against. m_pblLuid must be null on entry.
// If it is still set, the call returns false, but m_pimLuidList has already been read again by
// then.
bool CSyncBehaviour::LoadPIMLuidListFromDB() {
    FunctionTracer trace(kCategory, "LoadPIMLuidListFromDB");
    GetLuidFromLastSync(m_pimName, m_pimLuidList);
    if (m_pblLuid != nullptr) {
        log::Error(kCategory, "LoadPIMLuidListFromDB m_pblLuid already allocated!");
        return false;
    }
    m_pblLuid = std::make_unique<std::vector<Text>>(m_pimLuidList);
    return true;
}

// Loads the LUIDs of the last sync first, in a full sync too, because RemoveOldMappingsDB needs
// them later even though they are not sent. Without a PIM proxy it returns true and leaves
// smlStatus unwritten, so a caller that reads the status must set it beforehand.
bool CSyncBehaviour::GetXObjectsFromPim(const Text& startTime, const Text& stopTime,
                                        const Text& filter, int32_t* smlStatus) {
    FunctionTracer trace(kCategory, "GetXObjectsFromPim");
    if (!LoadPIMLuidListFromDB()) {
        log::Error(kCategory, "LoadPIMLuidListFromDB failed!");
        return false;
    }
    std::shared_ptr<CSyncDeviceProxy> pim = PimClient();
    if (pim == nullptr) {
        log::Error(kCategory, "No valid VKX Pim connection");
        return true;
    }
    // In a full sync the PIM reports all its items; otherwise its changes relative to these.
    static const std::vector<Text> kNoLuids;
    const std::vector<Text>& luids = m_fullSync ? kNoLuids : *m_pblLuid;
    int32_t status = SML_STATUS_OK;
    const HRESULT hr = pim->Fire_GetData(m_context->GetSessionId(), m_objectType, startTime,
                                         stopTime, filter, luids, &status);
    // Written before the failure check, so the caller gets the PIM's status on failure as well.
    // The pointer may be null.
    if (smlStatus != nullptr) {
        *smlStatus = status;
    }
    if (FAILED(hr) || status != SML_STATUS_OK) {
        log::Error(kCategory, "m_pPIM->Fire_GetData failed. Result = 0x%08X, Status = %d",
                   static_cast<uint32_t>(hr), status);
        return false;
    }
    return true;
}

// Returns the LUID that targetDid uses for the item which sourceDid knows as luid, not a GUID. A
// failed look-up gives an empty text, so callers treat it like an item without a mapping.
Text CSyncBehaviour::GetGuidFromDB(const Text& luid, const Text& sourceDid, const Text& targetDid) {
    FunctionTracer trace(kCategory, "GetGuidFromDB");
    Text mapped;
    if (FAILED(m_context->GetDatabase().GetMappedLuid(sourceDid, m_objectType, luid, targetDid,
                                                      mapped))) {
        return Text();
    }
    return mapped;
}

// Looks up the GUID and the device LUID by each item's PIM LUID and writes both into the item.
// Removed items go through the same steps, but only an added item can receive a temporary device
// LUID, since the device has no LUID of its own for it yet.
bool CSyncBehaviour::SetGuidLuidsForXObjectsFromPim() {
    FunctionTracer trace(kCategory, "SetGuidLuidsForXObjectsFromPim");
    CSyncDatabaseMgr& db = m_context->GetDatabase();
    // The per-item look-ups of this loop share one transaction (no client is called in it).
    CSyncDatabaseMgr::CBatch batch(db);
    const Text deviceDid = m_context->GetDeviceId();
    CObjectContainer& updated = m_transMgr->GetUpdatedFromPim_Luid();
    for (CObjectContainer* container : {&updated, &m_transMgr->GetRemovedFromPim()}) {
        for (int32_t i = 0; i < container->GetCount(); ++i) {
            CXObject* item = container->GetAt(i);
            if (item == nullptr) {
                continue;
            }
            const Text pimLuid = item->GetPimLuid();
            Text guid;
            db.GetGuid(m_pimName, m_objectType, pimLuid, guid);
            Text deviceLuid = GetGuidFromDB(pimLuid, m_pimName, deviceDid);
            item->SetDeviceLuid(deviceLuid);
            item->SetGuid(guid);
            // An added item ends in one of three ways. Without a device LUID it gets a temporary
            // one. With a device LUID whose row says device full or deleted by the user on the
            // server side, the old mappings are dropped and a temporary LUID replaces the mapped
            // one, so the item goes out as new. With a row of another status it keeps the mapped
            // LUID.
            if (item->GetOperation() == XOPERATION_ADDED) {
                if (!deviceLuid.empty()) {
                    int32_t status = SML_STATUS_OK;
                    db.GetLuidStatus(deviceDid, deviceLuid, m_objectType, status);
                    if (status == SML_STATUS_DEVICE_FULL ||
                        status == SML_STATUS_USER_DELETE_SERVER) {
                        db.RemoveAllMappingsForGuid(guid);
                        item->SetDeviceLuid(m_context->NextTempLuid());
                    }
                } else {
                    item->SetDeviceLuid(m_context->NextTempLuid());
                }
            }
            item->SetStatus(SML_STATUS_OK);
            log::Debug(kCategory, "SetGuidLuidsForXObjectsFromPim: Populated object = %s",
                       log::Lazy([&] { return item->ToString(); }));
        }
        LogPimDeviceLuids(updated);
    }
    return true;
}

// The mirror of SetGuidLuidsForXObjectsFromPim: it starts from the device LUID and fills in the
// PIM LUID and the GUID. It also corrects the operation, because the device's view of what is new
// can differ from the mapping database. RemoveOldMappingsDB reads the PIM LUIDs set here, so this
// has to run before it.
void CSyncBehaviour::SetGuidLuidsForXObjectsFromDevice() {
    FunctionTracer trace(kCategory, "SetGuidLuidsForXObjectsFromDevice");
    CSyncDatabaseMgr& db = m_context->GetDatabase();
    const Text deviceDid = m_context->GetDeviceId();
    for (CObjectContainer* container :
         {&m_transMgr->GetUpdatedFromDevice(), &m_transMgr->GetRemovedFromDevice()}) {
        for (int32_t i = 0; i < container->GetCount(); ++i) {
            CXObject* item = container->GetAt(i);
            if (item == nullptr) {
                continue;
            }
            const Text deviceLuid = item->GetDeviceLuid();
            Text guid;
            db.GetGuid(deviceDid, m_objectType, deviceLuid, guid);
            Text pimLuid = GetGuidFromDB(deviceLuid, deviceDid, m_pimName);
            const int32_t operation = item->GetOperation();
            const bool isAddOrUpdate =
                operation == XOPERATION_ADDED || operation == XOPERATION_UPDATED;
            // An update of device LUID 17 without a PIM mapping becomes an add with PIM LUID 17.
            // An update that has a PIM LUID but no GUID is treated the same way, and the device
            // LUID then replaces the PIM LUID that was found. A removal without a mapping does not
            // enter this branch.
            if ((pimLuid.empty() && isAddOrUpdate) ||
                (guid.empty() && operation == XOPERATION_UPDATED)) {
                // A new item carries its device LUID towards the PIM until the PIM maps its own.
                item->SetOperation(XOPERATION_ADDED);
                pimLuid = deviceLuid;
            } else if (m_fullSync) {
                // Here the PIM LUID found in the database is kept, so an item that is already
                // mapped goes on as an add that still names its PIM counterpart.
                item->SetOperation(XOPERATION_ADDED);
            }
            item->SetPimLuid(pimLuid);
            item->SetGuid(guid);
            log::Debug(kCategory, "SetGuidLuidsForXObjectsFromDevice: Populated object = %s",
                       log::Lazy([&] { return item->ToString(); }));
        }
    }
}

// Drops the mappings of PIM LUIDs known from the last sync that neither side reports now. If the
// last sync knew A, B and C, the PIM reports A and a device item maps to B, only C is a candidate.
// It depends on m_pimLuidList from the PIM request, on the PIM LUIDs set for device items and on
// m_carriedGuids from CarryRemovals.
void CSyncBehaviour::RemoveOldMappingsDB() {
    FunctionTracer trace(kCategory, "RemoveOldMappingsDB");
    std::unordered_set<Text> reported;
    for (CObjectContainer* container :
         {&m_transMgr->GetUpdatedFromPim_Luid(), &m_transMgr->GetUpdatedFromDevice()}) {
        for (int32_t i = 0; i < container->GetCount(); ++i) {
            if (CXObject* item = container->GetAt(i)) {
                reported.insert(item->GetPimLuid());
            }
        }
    }
    CSyncDatabaseMgr& db = m_context->GetDatabase();
    for (const Text& luid : m_pimLuidList) {
        if (reported.count(luid) != 0) {
            continue;
        }
        Text guid;
        db.GetGuid(m_pimName, m_objectType, luid, guid);
        // CarryRemovals has moved such an item off the updated lists, so its LUID can look
        // unreported. Its rows have to stay while the removal is sent again.
        if (m_carriedGuids.count(guid) != 0) {
            continue;
        }
        log::Info(kCategory, "RemoveOldMappingsDB Removing guid %s", guid);
        db.RemoveAllMappingsForGuid(guid);
    }
}

namespace {

// The LUIDs of `did`'s rows of the type with row status `status` (a removal sent to that side),
// with their GUIDs; a PIM row counts only when it is paired with one of `deviceDid`'s rows.
std::unordered_map<Text, Text> RemovalsSent(CSyncDatabaseMgr& db, const Text& did,
                                            int32_t objectType, const Text& deviceDid,
                                            int32_t status = kRowStatusRemovalSent) {
    std::vector<Text> luids;
    std::unordered_map<Text, Text> guids;
    if (FAILED(db.GetLuidsOfStatus(did, objectType, status, luids))) {
        return guids;
    }
    for (const Text& luid : luids) {
        if (did != deviceDid) {
            Text deviceLuid;
            if (FAILED(db.GetMappedLuid(did, objectType, luid, deviceDid, deviceLuid)) ||
                deviceLuid.empty()) {
                continue;
            }
        }
        Text guid;
        db.GetGuid(did, objectType, luid, guid);
        if (!guid.empty()) {
            guids[luid] = guid;
        }
    }
    return guids;
}

}  // namespace

void CSyncBehaviour::CarryRemovals() {
    FunctionTracer trace(kCategory, "CarryRemovals");
    CSyncDatabaseMgr& db = m_context->GetDatabase();
    const Text deviceDid = m_context->GetDeviceId();
    std::unordered_map<Text, Text> toDevice = RemovalsSent(db, deviceDid, m_objectType, deviceDid);
    std::unordered_map<Text, Text> toPim = RemovalsSent(db, m_pimName, m_objectType, deviceDid);
    // The removals that a good session sent the device and that the device has not confirmed by
    // its anchors are left only in a slow session (a fast one forgets them when it starts).
    const std::unordered_map<Text, Text> unconfirmed =
        RemovalsSent(db, deviceDid, m_objectType, deviceDid, kRowStatusRemovalUnconfirmed);
    const size_t brokenOff = toDevice.size() + toPim.size();
    toDevice.insert(unconfirmed.begin(), unconfirmed.end());
    m_carriedGuids.clear();
    for (const auto* carried : {&toDevice, &toPim}) {
        for (const auto& [luid, guid] : *carried) {
            m_carriedGuids.insert(guid);
        }
    }
    if (m_carriedGuids.empty()) {
        return;
    }
    if (brokenOff > 0) {
        log::Info(kCategory,
                  "%d removal(s) of %s from a session that did not end well are carried into "
                  "this one",
                  static_cast<int32_t>(brokenOff), GetSyncTypeName(m_objectType));
    }
    if (!unconfirmed.empty()) {
        log::Info(kCategory,
                  "%d removal(s) of %s sent to the device in its last session, which the device "
                  "may not have stored (this sync is slow), are carried into this one",
                  static_cast<int32_t>(unconfirmed.size()), GetSyncTypeName(m_objectType));
    }
    struct Side {
        CObjectContainer* input;
        CObjectContainer* also;  // a second work list of the same input
        CObjectContainer* removes;
        const std::unordered_map<Text, Text>* carried;
        bool device;
    };
    const Side sides[] = {
        {&m_transMgr->GetUpdatedFromDevice(), nullptr, &m_transMgr->GetRemovesToDevice(), &toDevice,
         true},
        {&m_transMgr->GetUpdatedFromPim_Luid(), &m_transMgr->GetUpdatedFromPim_Data(),
         &m_transMgr->GetRemovesToPim(), &toPim, false},
    };
    for (const Side& side : sides) {
        for (int32_t i = side.input->GetCount() - 1; i >= 0; --i) {
            CXObject* item = side.input->GetAt(i);
            if (item == nullptr) {
                continue;
            }
            const Text luid = side.device ? item->GetDeviceLuid() : item->GetPimLuid();
            const auto found = side.carried->find(luid);
            if (found == side.carried->end()) {
                continue;
            }
            log::Info(kCategory,
                      "%s LUID %s was removed from the %s in a session that did not end well and "
                      "is still there: it is removed again",
                      GetSyncTypeName(m_objectType), luid, side.device ? "device" : "pim");
            item->SetOperation(XOPERATION_REMOVED);
            item->SetGuid(found->second);
            if (side.also != nullptr) {
                side.also->Remove(item);
            }
            m_transMgr->MoveItem(*side.input, *side.removes, item);
        }
    }
}

void CSyncBehaviour::ForgetSentRemovals() {
    FunctionTracer trace(kCategory, "ForgetSentRemovals");
    CSyncDatabaseMgr& db = m_context->GetDatabase();
    CSyncDatabaseMgr::CBatch batch(db);
    const Text deviceDid = m_context->GetDeviceId();
    // The PIM stores its session before it answers SyncDone: its removals have arrived.
    for (const auto& [luid, guid] : RemovalsSent(db, m_pimName, m_objectType, deviceDid)) {
        db.RemoveAllMappingsForGuid(guid);
    }
    // The device stores its session only after SyncDone. The removals that the session before
    // sent it and that this one did not send again were not reported back by a slow sync, or
    // this sync was fast: they are gone from the device.
    for (const auto& [luid, guid] :
         RemovalsSent(db, deviceDid, m_objectType, deviceDid, kRowStatusRemovalUnconfirmed)) {
        db.RemoveAllMappingsForGuid(guid);
    }
    // This session's removals to the device stay until the device's next session of the type.
    for (const auto& [luid, guid] : RemovalsSent(db, deviceDid, m_objectType, deviceDid)) {
        db.UpdateLuidStatus(deviceDid, luid, m_objectType, kRowStatusRemovalUnconfirmed);
    }
}

void CSyncBehaviour::ForgetConfirmedRemovals() {
    FunctionTracer trace(kCategory, "ForgetConfirmedRemovals");
    CSyncDatabaseMgr& db = m_context->GetDatabase();
    CSyncDatabaseMgr::CBatch batch(db);
    const Text deviceDid = m_context->GetDeviceId();
    const std::unordered_map<Text, Text> confirmed =
        RemovalsSent(db, deviceDid, m_objectType, deviceDid, kRowStatusRemovalUnconfirmed);
    for (const auto& [luid, guid] : confirmed) {
        db.RemoveAllMappingsForGuid(guid);
    }
    if (!confirmed.empty()) {
        log::Info(kCategory,
                  "%d removal(s) of %s sent to the device in its last session are confirmed by "
                  "its anchors: their pairs are forgotten",
                  static_cast<int32_t>(confirmed.size()), GetSyncTypeName(m_objectType));
    }
}

// Derives the anchor from the newest modification time among the updated PIM items. An item that
// is null or has no valid time throws inside the loop and is caught there, so it is logged and
// skipped without stopping the others. If no item has a usable time, the stored anchor stays as it
// is.
void CSyncBehaviour::UpdateSyncAnchorsFromPim() {
    FunctionTracer trace(kCategory, "UpdateSyncAnchorsFromPim");
    CObjectContainer& updated = m_transMgr->GetUpdatedFromPim_Luid();
    bool found = false;
    CDateTime latest;
    for (int32_t i = updated.GetCount() - 1; i >= 0; --i) {
        try {
            CXObject* item = updated.GetAt(i);
            if (item == nullptr) {
                WDX_THROW(WDX_SEVERITY_WDX, 0, u"Null pointer");
            }
            CDateTime modified;
            if (!item->GetLastModified(modified, true) || !modified.IsValid()) {
                Text uid;
                item->GetUID(uid);
                WDX_THROW(WDX_SEVERITY_WDX, 0,
                          FormatText("Item with UID %s has no last modified time", uid));
            }
            if (!found || modified > latest) {
                latest = modified;
                found = true;
            }
        } catch (const CWdxException& e) {
            log::Debug(kCategory, "Item #%d: %s", i, e.GetText());
        }
    }
    if (!found) {
        log::Debug(kCategory, "No Last Modified found. Leave PC Modification time as is.");
        return;
    }
    // One second is added so that the anchor lies after the newest item: times of 10:00:05 and
    // 10:00:09 give 10:00:10.
    const Text anchor = (latest + CDateTime::kOneSecond).FormatUtcText();
    log::Debug(kCategory, "New Pc Modification time = %s for %s", anchor,
               GetSyncTypeName(m_objectType));
    m_context->UpdateSyncAnchor(m_objectType, anchor);
}

bool CSyncBehaviour::DoPreSynchronizationOperations() {
    FunctionTracer trace(kCategory, "DoPreSynchronizationOperations");
    // A type without a policy is not synchronised in this session: its identifiers, mappings
    // and anchor stay as they are.
    if (m_sessionSettings == nullptr) {
        return true;
    }
    // The per-item look-ups and removals share one transaction (no client is called in them).
    CSyncDatabaseMgr::CBatch batch(m_context->GetDatabase());
    // The order matters: this call fills m_carriedGuids and takes carried items off the updated
    // lists, the next one sets the PIM LUIDs of device items, and RemoveOldMappingsDB relies on
    // both.
    CarryRemovals();
    SetGuidLuidsForXObjectsFromDevice();
    // Only a full sync has the PIM report all its items. Otherwise a LUID that is not reported may
    // just be unchanged, and deleting its mappings would break a valid pair.
    if (m_fullSync) {
        RemoveOldMappingsDB();
    }
    UpdateSyncAnchorsFromPim();
    return true;
}

}  // namespace halyard
