/*
 * Runs one synchronisation session between a device client and a PIM client, taking the calls of
 * one side and making call-outs to the other through proxies looked up in the session registry.
 * The device's SyncReq settles slow or fast sync and sets up a behaviour per object type; the two
 * DoSync calls then have the PIM and the device deliver their items, which are routed to the
 * behaviour of their type. The device's SyncDone compares, filters and sends the changes, and the
 * PIM's SyncDone comes back in while that call is still running. Results travel on two channels,
 * the HRESULT and *smlStatus, and one can report a failure while the other looks good. Slow-sync
 * marks are stored before the first change is sent and taken back after both sides have answered
 * well, so a session that breaks off is followed by a slow one.
 */
#include "engine/SyncSession.h"

#include <algorithm>
#include <utility>

#include "infra/Logger.h"
#include "platform/Clock.h"
#include "session/SyncDeviceProxy.h"
#include "session/SyncSessionRegistry.h"
#include "sync/SMLTypeToXObjects.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "engine.syncsession";

// What a database type is called for the user and the settings that switch it on.
struct DatabaseWords {
    // Null for a database type that has no words here; RefuseDatabase tests it to choose its
    // message.
    const char* name;
    const char* settings;
};
// Used for the refusal hint alone: the settings text is pasted behind "halyardctl device set
// <device>", so it has to stay in the form that command line takes.
DatabaseWords WordsForDatabase(int32_t smlObjectType) {
    switch (smlObjectType) {
        case SML_TYPE_CONTACTS:
            return {"contacts", "SyncContacts=1"};
        case SML_TYPE_CALENDAR:
            return {"the calendar (events and tasks)", "SyncCalendar=1 SyncTodo=1"};
        case SML_TYPE_NOTES:
            return {"notes", "SyncNotes=1"};
        default:  // mail too: the engine does not send it, whatever SyncMail says
            return {nullptr, nullptr};
    }
}

// HRESULT is signed; as an unsigned value it suits the %x formats, so E_FAIL is logged as
// 80004005.
uint32_t Hex(HRESULT hr) {
    return static_cast<uint32_t>(hr);
}

// Events and tasks share one database on the device. SyncReqFromDevice and DoSyncFromPim therefore
// count these two types together, to ask the device for its data once.
bool IsCalendarType(int32_t objectType) {
    return objectType == XEVENT || objectType == XTODO;
}

// Turns the out parameter of GetUID into a return value, so that the UID can stand directly in a
// log call.
Text ItemUid(const CXObject& item) {
    Text uid;
    item.GetUID(uid);
    return uid;
}
}  // namespace

// The registry is held weakly: a session does not keep it alive, and the proxy lookups below cope
// with its being gone.
CSyncSession::CSyncSession(int32_t sessionId, std::weak_ptr<CSyncSessionRegistry> registry)
    : m_context(sessionId), m_registry(std::move(registry)) {
    FunctionTracer trace(kCategory, "CSyncSession");
    // The idle time counts from here until the first call has ended.
    m_lastCallEnded = Clock().Steady();
    m_context.SetDeviceId(Text());
}

// Marks a call on the session as running for as long as the scope lives. The shared pointer keeps
// the session alive through the call, even when the call itself makes the session leave the
// registry.
CSyncSession::CallScope::CallScope(std::shared_ptr<CSyncSession> session)
    : m_session(std::move(session)) {
    ++m_session->m_callsRunning;
}

CSyncSession::CallScope::~CallScope() {
    // Calls nest: the device's SyncDone makes the count 1, the PIM's SyncDone arriving inside it
    // makes it 2, then it falls to 1 and 0. The time is taken at 0 alone, when the outermost call
    // ends.
    if (--m_session->m_callsRunning == 0) {
        m_session->m_lastCallEnded = Clock().Steady();
    }
}

// How long no call has run: a last call that ended at 10 s and a `now` of 25 s give 15 s. While a
// call runs the answer is zero, so a long call-out does not count as silence.
std::chrono::steady_clock::duration CSyncSession::IdleTime(
    std::chrono::steady_clock::time_point now) const {
    // A `now` taken before the last call ended would give a negative duration; it is answered with
    // zero.
    if (m_callsRunning > 0 || now < m_lastCallEnded) {
        return std::chrono::steady_clock::duration::zero();
    }
    return now - m_lastCallEnded;
}

CSyncSession::~CSyncSession() {
    FunctionTracer trace(kCategory, "~CSyncSession");
}

// May return null, as when the registry is gone, so callers test the result. They look it up again
// before a further call-out instead of keeping it, because a client can detach while a call-out
// runs.
std::shared_ptr<CSyncDeviceProxy> CSyncSession::GetDeviceProxy() const {
    const std::shared_ptr<CSyncSessionRegistry> registry = m_registry.lock();
    return registry ? registry->GetDeviceProxy() : nullptr;
}

std::shared_ptr<CSyncDeviceProxy> CSyncSession::GetPimProxy() const {
    const std::shared_ptr<CSyncSessionRegistry> registry = m_registry.lock();
    return registry ? registry->GetPimProxy() : nullptr;
}

// --- SyncReq ---

HRESULT CSyncSession::SyncReqFromDevice(const Text& did, const Text& lastAnchor,
                                        const Text& nextAnchor, int32_t smlObjectType,
                                        Text& syncType, const Text& credentials,
                                        int32_t* smlStatus) {
    // The order matters: the settings decide which object types the database stands for, the
    // negotiation fixes slow or fast for them, and the behaviours are created or renegotiated from
    // that outcome. Then the PIM is asked type by type, and the first failure ends the request,
    // apart from a single declined calendar type.
    FunctionTracer trace(kCategory, "SyncReqFromDevice");
    *smlStatus = SML_STATUS_OK;
    // A hint left by an earlier, refused request must not be taken for the reason of this one.
    m_refusalHint.clear();
    m_context.SetDeviceId(did);
    if (!m_context.LoadSettings()) {
        log::Error(kCategory, "Could not load sync settings from database. Aborting.");
        *smlStatus = SML_STATUS_FAILED;
        return E_FAIL;
    }
    const CSMLTypeToXObjects typeList(&m_context, smlObjectType);
    log::Debug(kCategory, "XObject types: %s should be handled by this sync request.",
               typeList.GetText());
    // No object type is left to synchronise for this database. RefuseDatabase works out the reason
    // for the hint; the status and the result are set here.
    if (typeList.IsEmpty()) {
        log::Debug(kCategory, "Data type %d should not be synchronised", smlObjectType);
        RefuseDatabase(did, smlObjectType);
        *smlStatus = SML_STATUS_FAILED;
        return E_FAIL;
    }
    const std::vector<int32_t>& types = typeList.GetTypes();
    log::Debug(kCategory,
               "SyncReqFromDevice: Before NegotiateSyncType, szSyncType = %s, smlStatus = %d",
               syncType, *smlStatus);
    // Both out values can change here: when the engine needs a slow sync, syncType becomes the
    // slow sync code and *smlStatus says so. The PIM is then sent the changed syncType, and the
    // status stays in place when the request succeeds.
    NegotitateSyncType(lastAnchor, nextAnchor, types, syncType, smlStatus);
    log::Debug(kCategory,
               "SyncReqFromDevice: After NegotiateSyncType, szSyncType = %s, smlStatus = %d",
               syncType, *smlStatus);
    m_context.LogNegotiatedSyncTypes(types);
    // Has to follow the negotiation, because a behaviour kept from an earlier request renegotiates
    // itself from what was just settled.
    CreateSyncBehaviour(types);

    const int32_t sessionId = GetSessionId();
    int32_t refusals = 0;
    // A repeated request for the calendar database replaces the earlier one: only the types the
    // PIM accepts now are counted towards the device's data request.
    if (std::any_of(types.begin(), types.end(), IsCalendarType)) {
        m_calendarRequestCount = 0;
    }
    for (const int32_t type : types) {
        log::Debug(kCategory, "Data type = %d", type);
        log::Debug(kCategory, "AddDeviceId");
        // The PIM's sink point is looked up before every call-out: one whose object detached in
        // the meantime is not used. Without one no call-out is made and the request fails.
        std::shared_ptr<CSyncDeviceProxy> pim = GetPimProxy();
        if (pim) {
            // Noted before the first call-out, so that a PIM whose very first call fails is
            // already known as the one taking part.
            m_pimSinkPoint = pim;
            m_pimSinkPointId = pim.get();
        }
        // Without a PIM this branch only leaves the hint; the E_FAIL set below then takes the
        // ordinary failure path.
        if (!pim) {
            m_refusalHint =
                "no PIM connector is attached: start one (halyard-vdir serve, or halyard-sim pim) "
                "before the device's session";
            log::Warning(kCategory, "Session refused: %s", m_refusalHint);
        }
        int32_t status = SML_STATUS_OK;
        HRESULT hr =
            pim ? pim->Fire_AddDeviceId(sessionId, m_context.GetDeviceId(), &status) : E_FAIL;
        // A good HRESULT with a bad status is a failure too. The HRESULT is handed back as it
        // came, so *smlStatus is what tells the caller of such a case.
        if (FAILED(hr) || status != SML_STATUS_OK) {
            log::Error(kCategory, "m_pPIM->Fire_AddDeviceId hRes = %x", Hex(hr));
            *smlStatus = SML_STATUS_FAILED;
            return hr;
        }

        pim = GetPimProxy();
        status = SML_STATUS_OK;
        hr = pim ? pim->Fire_SyncReq(sessionId, &status, type, syncType, credentials, Text())
                 : E_FAIL;
        if (FAILED(hr) || status != SML_STATUS_OK) {
            // The calendar database stands for events and tasks, and a PIM may serve just one of
            // them. With events declined, refusals is 1 and the loop goes on to tasks; with tasks
            // declined as well it reaches 2 and the request fails. A declined type is not counted
            // for the data request and gets no PIM capabilities.
            if (status == SML_STATUS_NO_SYNC && smlObjectType == SML_TYPE_CALENDAR) {
                ++refusals;
                if (refusals < 2) {
                    continue;
                }
            }
            log::Error(kCategory, "m_pPIM->Fire_SyncReq failed. hRes = 0x%08X", Hex(hr));
            *smlStatus = SML_STATUS_FAILED;
            return hr;
        }
        // Counted after the PIM has accepted the type; DoSyncFromPim counts it down again.
        if (IsCalendarType(type)) {
            ++m_calendarRequestCount;
        }

        log::Debug(kCategory, "Pim GetDeviceName");
        pim = GetPimProxy();
        status = SML_STATUS_OK;
        Text pimName;
        hr = pim ? pim->Fire_GetDeviceName(sessionId, &pimName, type, &status) : E_FAIL;
        if (FAILED(hr) || status != SML_STATUS_OK) {
            log::Error(kCategory, "GetDeviceName of PIM fail. Result = 0x%08X", Hex(hr));
            *smlStatus = SML_STATUS_FAILED;
            return hr;
        }
        m_context.SetPimName(pimName);
        // Has to come before the pairs are dropped below, which looks up the PIM's rows under the
        // key set here.
        UsePimKey(pimName, type);
        // A slow sync pairs items by content, so pairs that were never confirmed can go.
        // NegotitateSyncType does not leave a type fast when it finds unconfirmed device LUIDs for
        // it, so the fast branch has no such clean-up.
        if (m_context.IsFullSync(type)) {
            DropUnconfirmedPairs(type, m_context.GetPimKey());
        } else if (CSyncBehaviour* behaviour = m_behaviourMap.Lookup(type)) {
            behaviour->ForgetConfirmedRemovals();
        }

        log::Debug(kCategory, "Pim GetCapabilities");
        pim = GetPimProxy();
        status = SML_STATUS_OK;
        std::unique_ptr<CXObjectCapabilities> capabilities;
        hr = pim ? pim->Fire_GetCapabilities(sessionId, type, &capabilities, &status) : E_FAIL;
        if (FAILED(hr) || status != SML_STATUS_OK) {
            log::Error(kCategory,
                       "GetCapabilities from PIM failed. Result = 0x%08X, smlStatus = %d", Hex(hr),
                       status);
            *smlStatus = SML_STATUS_FAILED;
            return hr;
        }
        // The context takes over ownership; the local pointer is empty afterwards.
        m_context.SetPimCapabilities(type, std::move(capabilities));
    }
    log::Info(kCategory, "Sync type: %s", syncType);
    return S_OK;
}

// Finds the first reason that fits: no account, then a database that is switched off, then a type
// the engine does not serve. For database 102 and an existing device the hint ends in
// "SyncCalendar=1 SyncTodo=1". It sets the hint and logs it, but leaves status and result to the
// caller.
void CSyncSession::RefuseDatabase(const Text& did, int32_t smlObjectType) {
    // Starts as true so that a failed lookup is not reported as a missing account.
    bool known = true;
    if (SUCCEEDED(m_db.DeviceIdExists(did, known)) && !known) {
        m_refusalHint = Format("device %s has no account: halyardctl device add %s", did, did);
    } else if (const DatabaseWords words = WordsForDatabase(smlObjectType); words.name) {
        m_refusalHint = Format("device %s does not synchronise %s: halyardctl device set %s %s",
                               did, words.name, did, words.settings);
    } else {
        m_refusalHint = Format(
            "database type %d is not one the engine serves (101 contacts, 102 calendar, 103 "
            "notes)",
            smlObjectType);
    }
    log::Warning(kCategory, "Database %d refused: %s", smlObjectType, m_refusalHint);
}

// The key combines the PIM's name with the device id, so two devices that synchronise with the
// same PIM have separate mapping rows. The context gets the key even when the type has no
// behaviour.
void CSyncSession::UsePimKey(const Text& pimName, int32_t type) {
    const Text key = CSyncSessionContext::MakePimKey(pimName, m_context.GetDeviceId());
    m_context.SetPimKey(key);
    CSyncBehaviour* behaviour = m_behaviourMap.Lookup(type);
    if (behaviour == nullptr) {
        return;
    }
    behaviour->SetPIMName(key);
    // The PIM's rows that this device made under the plain PIM name (a database written before
    // the rows were kept per device) become this device's.
    int32_t adopted = 0;
    // A failed adoption does not fail the request, and a count of zero is not worth a log line.
    if (SUCCEEDED(m_db.AdoptPimRows(pimName, key, m_context.GetDeviceId(), type, &adopted)) &&
        adopted > 0) {
        log::Info(kCategory,
                  "%d mapping rows of %s for %s are now kept under the device's own PIM key.",
                  adopted, pimName, GetSyncTypeName(type));
    }
}

HRESULT CSyncSession::SyncReqFromPim(const Text& /*did*/, const Text& /*lastAnchor*/,
                                     const Text& /*nextAnchor*/, int32_t /*smlObjectType*/,
                                     Text& /*syncType*/, const Text& /*credentials*/,
                                     int32_t* /*smlStatus*/) {
    FunctionTracer trace(kCategory, "SyncReqFromPim");
    return E_NOTIMPL;
}

// Leaves at most one behaviour per type. A repeated request keeps the existing object and
// renegotiates it instead of making a second one. The behaviour holds a plain pointer to this
// session's context, so it must not outlive the session.
void CSyncSession::CreateSyncBehaviour(const std::vector<int32_t>& types) {
    FunctionTracer trace(kCategory, "CreateSyncBehaviour");
    for (const int32_t type : types) {
        // A type that is switched off gets no new behaviour. The item and mapping methods find
        // none for it later and pass over it.
        if (!m_context.GetSettings().ShouldSync(type)) {
            continue;
        }
        if (CSyncBehaviour* existing = m_behaviourMap.Lookup(type)) {
            log::Info(kCategory,
                      "The new request for %s replaces the earlier one: its negotiated sync type "
                      "and settings hold from now on.",
                      GetSyncTypeName(type));
            existing->Renegotiate();
            continue;
        }
        log::Info(kCategory, "Setting up syncbehaviour for %s.", GetSyncTypeName(type));
        m_behaviourMap.Add(std::make_unique<CSyncBehaviour>(&m_context, type));
    }
}

// Settles slow or fast for all types of the request together. A client that asks for a slow sync
// gets it without further checks and with the status unchanged; a client that asks for a fast one
// is overruled as soon as one type needs a slow sync.
void CSyncSession::NegotitateSyncType(const Text& lastAnchor, const Text& nextAnchor,
                                      const std::vector<int32_t>& types, Text& syncType,
                                      int32_t* smlStatus) {
    FunctionTracer trace(kCategory, "NegotitateSyncType");
    // The sync type travels as text, so the numeric alert code is turned into text for the
    // comparison.
    const Text slowSync = FormatText("%d", SML_ALERT_SLOW_SYNC);
    const std::string listText = JoinTypeNames(types);
    if (syncType != slowSync) {
        log::Info(kCategory,
                  "Client wants fast sync for %s. Checking what synchronisation server wants...",
                  listText);
    } else {
        log::Info(kCategory,
                  "Client wants slow sync for %s. Checking what synchronisation server wants...",
                  listText);
        for (const int32_t type : types) {
            log::Info(kCategory, "Synchronisation client wants slow sync.");
            // The returned anchor is not needed here; the call hands the device's next anchor for
            // this type to the context.
            m_context.GetSyncAnchor(type, nextAnchor);
            m_context.SetFullSync(type, true);
            // The client is going to send its whole set of items, so the old pairs of this device
            // and type are given up and the items are paired afresh. Within this method only the
            // client's own wish for a slow sync does this; the forced one below leaves the
            // mappings alone.
            m_db.RemoveAllMappings(m_context.GetDeviceId(), type);
        }
        return;
    }
    // A loop of its own, because the next one returns at the first type that needs a slow sync;
    // the types after it would otherwise not be given their next anchor.
    for (const int32_t type : types) {
        m_context.GetSyncAnchor(type, nextAnchor);
    }
    for (const int32_t type : types) {
        if (HasUnconfirmedDeviceLuids(type)) {
            log::Info(kCategory,
                      "Items the engine added to the device in an earlier session were never "
                      "confirmed by MapLUID: %s is synchronised slowly.",
                      GetXObjectTypeName(type));
        } else if (m_context.GetSettings().ShouldForceFullSync(type)) {
            log::Debug(kCategory, "Sync engine wants full sync.");
        } else if (m_context.GetSyncAnchor(type, nextAnchor)->NeedsSlowSync(lastAnchor)) {
            log::Debug(kCategory, "SyncAnchor is incorrect. Sync engine needs full sync.");
        } else {
            // Not final: a later type in the list can still turn this one to slow.
            m_context.SetFullSync(type, false);
            continue;
        }
        // The device slow-syncs the whole database it was told "201" for, so every type of it
        // runs slow, also one examined as fast before: a fast type would take the device's full
        // set of items for new ones.
        for (const int32_t listed : types) {
            m_context.SetFullSync(listed, true);
        }
        // Example: events pass as fast, then the anchor of tasks does not match. Both types are
        // set to full sync, the client's wish is overwritten with the slow sync code, and the
        // method returns.
        syncType = slowSync;
        *smlStatus = SML_STATUS_SLOW_SYNC_REQUIRED;
        return;
    }
}

// --- Items ---

HRESULT CSyncSession::AddFromDevice(int32_t* smlStatus, std::unique_ptr<CXObject> item) {
    // A missing item is reported through the status while the result stays S_OK: the call itself
    // was carried out, the item was not taken. An item whose type has no behaviour is dropped.
    FunctionTracer trace(kCategory, "AddFromDevice");
    *smlStatus = SML_STATUS_ITEM_ADDED;
    if (!item) {
        log::Error(kCategory, "Added XObject pointer from device was null. Aborting this add.");
        *smlStatus = SML_STATUS_FAILED;
        return S_OK;
    }
    // Logged before the item is moved away. The lambda refers to the local `item`, so it has to be
    // evaluated within this log call.
    log::Info(kCategory, "Trying to add %s with DeviceLuid=%s from device. XObject content: %s",
              GetXObjectTypeName(item->GetType()), ItemUid(*item),
              log::Lazy([&] { return item->ToString(); }));
    if (CSyncBehaviour* behaviour = m_behaviourMap.Lookup(item->GetType())) {
        behaviour->AddFromDevice(std::move(item));
    }
    return S_OK;
}

// Works as AddFromDevice does, except that the status for an item that arrived is plain OK rather
// than "item added".
HRESULT CSyncSession::AddFromPim(int32_t* smlStatus, std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "AddFromPim");
    *smlStatus = SML_STATUS_OK;
    if (!item) {
        log::Error(kCategory, "Added XObject from pim pointer was null. Aborting this add.");
        *smlStatus = SML_STATUS_FAILED;
        return S_OK;
    }
    log::Info(kCategory, "Trying to add %s with PimLuid=%s from pim. XObject content: %s",
              GetXObjectTypeName(item->GetType()), ItemUid(*item),
              log::Lazy([&] { return item->ToString(); }));
    if (CSyncBehaviour* behaviour = m_behaviourMap.Lookup(item->GetType())) {
        behaviour->AddFromPim(std::move(item));
    }
    return S_OK;
}

// Common path of the update, removal and failed-item calls; `entry` is the behaviour method to
// run. A null item is allowed and answered with OK, which the removal methods rely on when they
// suppress a removal by resetting the item.
HRESULT CSyncSession::HandItem(int32_t* smlStatus, std::unique_ptr<CXObject> item,
                               void (CSyncBehaviour::*entry)(std::unique_ptr<CXObject>)) {
    *smlStatus = SML_STATUS_OK;
    if (item) {
        if (CSyncBehaviour* behaviour = m_behaviourMap.Lookup(item->GetType())) {
            (behaviour->*entry)(std::move(item));
        }
    }
    return S_OK;
}

HRESULT CSyncSession::UpdateFromDevice(int32_t* smlStatus, std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "UpdateFromDevice");
    return HandItem(smlStatus, std::move(item), &CSyncBehaviour::UpdateFromDevice);
}

HRESULT CSyncSession::RemoveFromDevice(int32_t* smlStatus, std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "RemoveFromDevice");
    // A removal of an item whose LUID was never confirmed must not reach the behaviour, where it
    // would count as the user's deletion. With the item reset, HandItem answers OK and does
    // nothing.
    if (item &&
        IsUnconfirmedLuid(m_context.GetDeviceId(), item->GetType(), item->GetDeviceLuid())) {
        item.reset();
    }
    return HandItem(smlStatus, std::move(item), &CSyncBehaviour::RemoveFromDevice);
}

HRESULT CSyncSession::FailedItemFromDevice(int32_t* smlStatus, std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "FailedItemFromDevice");
    return HandItem(smlStatus, std::move(item), &CSyncBehaviour::FailedItemFromDevice);
}

HRESULT CSyncSession::RemoveFromPim(int32_t* smlStatus, std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "RemoveFromPim");
    if (item) {
        // The PIM's rows are kept under the behaviour's PIM name, the per-device key, whereas the
        // device side looks under the device id. Without a behaviour the check is skipped, and
        // HandItem drops the item anyway.
        const CSyncBehaviour* behaviour = m_behaviourMap.Lookup(item->GetType());
        if (behaviour &&
            IsUnconfirmedLuid(behaviour->GetPIMName(), item->GetType(), item->GetPimLuid())) {
            item.reset();
        }
    }
    return HandItem(smlStatus, std::move(item), &CSyncBehaviour::RemoveFromPim);
}

HRESULT CSyncSession::FailedItemFromPim(int32_t* smlStatus, std::unique_ptr<CXObject> item) {
    FunctionTracer trace(kCategory, "FailedItemFromPim");
    return HandItem(smlStatus, std::move(item), &CSyncBehaviour::FailedItemFromPim);
}

HRESULT CSyncSession::UpdateFromPim(int32_t* smlStatus, std::unique_ptr<CXObject> item) {
    // An updated PIM item may have a counterpart on the device. After the behaviour has taken the
    // update, the device's copy is fetched so that the behaviour knows both.
    FunctionTracer trace(kCategory, "UpdateFromPim");
    *smlStatus = SML_STATUS_OK;
    if (!item) {
        return S_OK;
    }
    const int32_t type = item->GetType();
    CSyncBehaviour* behaviour = m_behaviourMap.Lookup(type);
    if (!behaviour) {
        return S_OK;
    }
    // Read before the item is moved into the behaviour; afterwards `item` is empty.
    const Text pimLuid = item->GetPimLuid();
    behaviour->UpdateFromPim(std::move(item));
    GetItemFromLastSync(type, pimLuid);
    return S_OK;
}

// Follows the mapping from the PIM LUID to the device LUID, gets that item from the device and
// gives it to the behaviour. If P7 is mapped to 42, the device is asked for 42 and the answer is
// labelled with 42, P7 and the GUID of P7. When a step finds nothing it returns silently, and the
// PIM's update stands without the device's copy.
void CSyncSession::GetItemFromLastSync(int32_t objectType, const Text& pimLuid) {
    FunctionTracer trace(kCategory, "GetItemFromLastSync");
    CSyncBehaviour* behaviour = m_behaviourMap.Lookup(objectType);
    if (!behaviour) {
        return;
    }
    const Text pimName = behaviour->GetPIMName();
    Text deviceLuid;
    // No mapping (an empty LUID) means the device has no copy to fetch.
    if (FAILED(m_db.GetMappedLuid(pimName, objectType, pimLuid, m_context.GetDeviceId(),
                                  deviceLuid)) ||
        deviceLuid.empty()) {
        return;
    }
    std::shared_ptr<CSyncDeviceProxy> device = GetDeviceProxy();
    if (!device) {
        return;
    }
    std::unique_ptr<CXObject> item;
    int32_t status = SML_STATUS_OK;
    if (FAILED(device->Fire_Get(GetSessionId(), deviceLuid, objectType, &item, &status)) ||
        status != SML_STATUS_OK || !item) {
        return;
    }
    // Chosen by the type of the item that came back, which need not be the type that was asked
    // for.
    CSyncBehaviour* target = m_behaviourMap.Lookup(item->GetType());
    if (!target) {
        return;
    }
    Text guid;
    m_db.GetGuid(pimName, objectType, pimLuid, guid);
    // The identifiers are taken from the engine's own mapping rows, not from what the device put
    // into the item.
    item->SetDeviceLuid(deviceLuid);
    item->SetPimLuid(pimLuid);
    item->SetGuid(guid);
    target->ItemFromLastSync(std::move(item));
}

// --- DoSync ---

HRESULT CSyncSession::DoSyncFromDevice(int32_t smlObjectType, int32_t* smlStatus) {
    // *smlStatus is input as well as output: a status other than OK on entry is remembered for the
    // session. Types -1 and -2 move no items but read and reset that memory. After a call with
    // 500, a call with type -1 answers 500, until one with -2 sets it back to OK. Other values
    // name a database, whose items are then fetched from the PIM.
    FunctionTracer trace(kCategory, "DoSyncFromDevice");
    log::Debug(kCategory, "DoSync(Object type=%d) from %s", smlObjectType,
               smlObjectType > 100 ? "Device" : "PIM");
    if (*smlStatus != SML_STATUS_OK) {
        m_storedDeviceStatus = *smlStatus;
    }
    *smlStatus = SML_STATUS_OK;
    // The store above has already run, so a bad status passed in with this very call is the one
    // returned.
    if (smlObjectType == -1) {
        *smlStatus = m_storedDeviceStatus;
        return S_OK;
    }
    if (smlObjectType == -2) {
        m_storedDeviceStatus = SML_STATUS_OK;
        return S_OK;
    }
    const CSMLTypeToXObjects types(&m_context, smlObjectType);
    for (const int32_t type : types.GetTypes()) {
        if (IsObjectTypeUsed(type)) {
            continue;
        }
        CSyncBehaviour* behaviour = m_behaviourMap.Lookup(type);
        if (!behaviour) {
            continue;
        }
        Text startTime;
        Text filter;
        GetTimeWindow(type, startTime, filter);
        int32_t status = SML_STATUS_OK;
        // The first type that cannot be fetched ends the call; the types after it are not asked
        // for.
        if (!behaviour->GetXObjectsFromPim(startTime, Text(), filter, &status)) {
            *smlStatus = SML_STATUS_FAILED;
            return E_FAIL;
        }
        *smlStatus = SML_STATUS_OK;
    }
    return S_OK;
}

HRESULT CSyncSession::DoSyncFromPim(int32_t objectType, int32_t* smlStatus) {
    // Unlike the device's DoSync it takes an object type, not a database type. The PIM's items of
    // that type are completed first; then the device is asked for its capabilities and, if due,
    // for its data. A status other than OK on entry goes into the same memory that
    // DoSyncFromDevice reads out.
    FunctionTracer trace(kCategory, "DoSyncFromPim");
    CSyncBehaviour* behaviour = m_behaviourMap.Lookup(objectType);
    if (behaviour) {
        behaviour->SetGuidLuidsForXObjectsFromPim();
    }
    if (*smlStatus != SML_STATUS_OK) {
        m_storedDeviceStatus = *smlStatus;
    }
    *smlStatus = SML_STATUS_OK;
    std::vector<Text> luids;
    if (behaviour) {
        // The list goes to the device with the data request below; it stays empty when the type
        // has no behaviour.
        behaviour->GetLuidFromLastSync(m_context.GetDeviceId(), luids);
    }

    const int32_t sessionId = GetSessionId();
    log::Debug(kCategory, "Invoking m_pDevice->Fire_GetCapabilities(...)");
    std::shared_ptr<CSyncDeviceProxy> device = GetDeviceProxy();
    int32_t status = SML_STATUS_OK;
    std::unique_ptr<CXObjectCapabilities> capabilities;
    HRESULT hr = device
                     ? device->Fire_GetCapabilities(sessionId, objectType, &capabilities, &status)
                     : E_FAIL;
    if (FAILED(hr) || status != SML_STATUS_OK) {
        log::Error(kCategory, "m_pDevice->Fire_GetCapabilities hRes = 0x%08X, Status = %d", Hex(hr),
                   status);
        *smlStatus = SML_STATUS_FAILED;
        return hr;
    }
    m_context.SetDeviceCapabilities(objectType, std::move(capabilities));

    bool requestData = true;
    if (IsCalendarType(objectType)) {
        // The device keeps tasks and events in one database: it is asked once, after the last
        // calendar type that the PIM accepted.
        --m_calendarRequestCount;
        // With events and tasks both accepted the count is 2: the first DoSync takes it to 1 and
        // asks for nothing, the second takes it to 0 and asks. With one of them accepted it goes
        // from 1 to 0 and the device is asked at once.
        requestData = m_calendarRequestCount == 0;
    }
    if (requestData) {
        // Looked up again, because the device client may have detached during the capabilities
        // call-out.
        device = GetDeviceProxy();
        status = SML_STATUS_OK;
        hr = device ? device->Fire_GetData(sessionId, objectType, Text(), Text(), m_requestFilter,
                                           luids, &status)
                    : E_FAIL;
        if (FAILED(hr) || status != SML_STATUS_OK) {
            log::Error(kCategory, "GetData from device failed. Result = 0x%08X, Status %d", Hex(hr),
                       status);
            *smlStatus = SML_STATUS_FAILED;
            return hr;
        }
    }
    return hr;
}

bool CSyncSession::IsObjectTypeUsed(int32_t /*objectType*/) {
    FunctionTracer trace(kCategory, "IsObjectTypeUsed");
    return false;
}

// --- MapLUID ---

HRESULT CSyncSession::MapLUIDFromDevice(const Text& did, int32_t objectType, int32_t* smlStatus,
                                        const Text& oldLuid, const Text& newLuid) {
    // The object type is widened to its database and then to all types of that database in use,
    // because a device that keeps events and tasks together may name either for a LUID. The result
    // is S_OK even when no type takes the pair; what the behaviour reports arrives in *smlStatus.
    FunctionTracer trace(kCategory, "MapLUIDFromDevice");
    log::Debug(
        kCategory,
        "MapLUIDFromDevice(DID = %s, Type = %d, smlStatus = %d, old Luid = %s, New Luid = %s)", did,
        objectType, *smlStatus, oldLuid, newLuid);
    const CSMLTypeToXObjects types(&m_context, SmlTypeFromObjectType(objectType));
    log::Debug(kCategory, "Trying to map item for object types: %s", types.GetText());
    for (const int32_t type : types.GetTypes()) {
        CSyncBehaviour* behaviour = m_behaviourMap.Lookup(type);
        // Stops at the first type that accepts the pair, so it is not mapped a second time under
        // the other type.
        if (behaviour && SUCCEEDED(behaviour->MapLUID(did, type, smlStatus, oldLuid, newLuid))) {
            break;
        }
    }
    return S_OK;
}

HRESULT CSyncSession::MapLuidFromPim(const Text& did, int32_t objectType, int32_t* smlStatus,
                                     const Text& oldLuid, const Text& newLuid) {
    FunctionTracer trace(kCategory, "MapLuidFromPim");
    log::Debug(kCategory,
               "MapLUIDFromPim(DID = %s, Type = %d, smlStatus = %d, old Luid = %s, New Luid = %s)",
               did, objectType, *smlStatus, oldLuid, newLuid);
    if (CSyncBehaviour* behaviour = m_behaviourMap.Lookup(objectType)) {
        // A PIM naming itself reaches its rows of this session's device.
        const Text side =
            !did.empty() && did == m_context.GetPimName() ? behaviour->GetPIMName() : did;
        // An empty `did` is passed on as it is; without that test it would match a PIM name that
        // is still empty.
        behaviour->MapLUID(side, objectType, smlStatus, oldLuid, newLuid);
    }
    return S_OK;
}

// --- SyncDone and AbortSync ---

HRESULT CSyncSession::SyncDoneFromDevice(int32_t* smlStatus) {
    // The device has delivered its items, so the whole comparison runs here, step after step on
    // the behaviours. A return before MarkSendPhaseBegun leaves the slow-sync marks and the
    // anchors as they were; a return after it leaves the marks standing, and the next session
    // recovers with a slow sync.
    FunctionTracer trace(kCategory, "SyncDoneFromDevice");
    if (!m_behaviourMap.DoPreSynchronizationOperations()) {
        log::Fatal(kCategory, "Synchronisation failed.");
        return E_FAIL;
    }
    if (!m_behaviourMap.ApplyPreSynchronisationFilters()) {
        log::Debug(kCategory, "ApplyPreSynchronisationFilters failed.");
        return E_FAIL;
    }
    m_behaviourMap.LogInternalStatus(3);
    if (!m_behaviourMap.PerformSynchronisation()) {
        log::Fatal(kCategory, "Synchronisation failed.");
        return E_FAIL;
    }
    m_behaviourMap.LogInternalStatus(1);
    // The one step here whose failure is logged without ending the call.
    if (!m_behaviourMap.ApplyPostSynchronisationFilters()) {
        log::Error(kCategory, "ApplyPostSynchronisationFilters failed.");
    }
    m_behaviourMap.LogInternalStatus(2);
    if (!m_behaviourMap.TransformOutputItemsBeforeSendOperation()) {
        log::Debug(kCategory, "TransformOutputItemsBeforeSendOperation failed.");
        return E_FAIL;
    }
    m_behaviourMap.LogInternalStatus(0);
    // Has to be stored before anything is sent: a mark written afterwards would be missing if the
    // session broke off during the sending.
    if (!MarkSendPhaseBegun()) {
        log::Error(kCategory, "Could not mark the session's types for a slow sync. Nothing sent.");
        return E_FAIL;
    }
    m_behaviourMap.NotifyChangeInformation();
    int32_t sendStatus = SML_STATUS_OK;
    if (!m_behaviourMap.ProcessSendOperations(&sendStatus)) {
        log::Fatal(kCategory, "Something went terribly wrong. Send operation failed.");
        return E_FAIL;
    }
    m_behaviourMap.LogInternalStatus(4);

    log::Info(kCategory, "Before Fire_SyncDone to Pim");
    // Reset just before the call-out, because the PIM's own SyncDone arrives while Fire_SyncDone
    // runs and SyncDoneFromPim may set the flag then.
    m_deviceSyncDoneFailed = false;
    // Starts as a failure, so that a PIM that has detached counts as one that did not take
    // SyncDone.
    HRESULT pimDone = E_FAIL;
    if (std::shared_ptr<CSyncDeviceProxy> pim = GetPimProxy()) {
        pimDone = pim->Fire_SyncDone(GetSessionId(), *smlStatus);
    }
    log::Info(kCategory, "After Fire_SyncDone to Pim");

    // A client that aborted the session from inside one of the call-outs above ended it: an
    // aborted session writes neither anchors nor settings, so the next SyncReq compares against
    // the old anchors and nothing the clients may have dropped is taken as synchronised.
    if (m_aborting) {
        log::Error(kCategory,
                   "The session was aborted during SyncDone. Sync anchors and settings are not "
                   "written.");
        return E_FAIL;
    }
    // The same when a client did not take SyncDone: the PIM failed it, or the PIM's SyncDone
    // could not be passed on to the device.
    if (FAILED(pimDone) || m_deviceSyncDoneFailed) {
        log::Error(kCategory,
                   "SyncDone was not answered well (PIM 0x%08X, device %s). Sync anchors and "
                   "settings are not written.",
                   Hex(pimDone), m_deviceSyncDoneFailed ? "failed" : "ok");
        return E_FAIL;
    }
    // A type whose changes were not all sent or recorded keeps its old anchors: the next sync
    // then does not take those changes for synchronised.
    m_context.UpdateSyncAnchorsInDatabase(m_behaviourMap.GetTypesWithUnfinishedChanges());

    log::Debug(kCategory, "Before WriteSyncSettingsParam");
    // Takes back both flags set by MarkTypesPending; Store then makes that permanent. If Store
    // fails, m_endedWell stays unset and a later abort still tells the PIM that the session
    // failed.
    m_behaviourMap.ChangeFullSyncStatus(false);
    m_context.GetSettings().SetBoolValue(SETTING_PENDING_FORCED_FULL_SYNC, false);
    if (!m_context.GetSettings().Store()) {
        log::Error(kCategory, "Could not save sync settings to database.");
        return E_FAIL;
    }
    log::Debug(kCategory, "After WriteSyncSettingsParam");
    // Both sides have taken the session: the removals it sent (and those it carried) are done.
    m_behaviourMap.ForgetSentRemovals();
    // From here on AbortSyncFromDevice sends the PIM no SyncDone with status 500.
    m_endedWell = true;
    return S_OK;
}

// Tells whether any behaviour holds items in its transaction manager. MarkSendPhaseBegun uses it
// to spare an empty session the slow-sync mark.
bool CSyncSession::HasItems() {
    for (CSyncBehaviour* behaviour : m_behaviourMap.GetBehaviours()) {
        if (!behaviour->GetTransactionManager().GetAllItems().IsEmpty()) {
            return true;
        }
    }
    return false;
}

bool CSyncSession::MarkSendPhaseBegun() {
    // From the send phase on, the clients and the mapping rows may hold part of this session:
    // until SyncDone ends well its types stay marked for a slow sync, so that a session that
    // breaks off (a crash of any process, a lost connection, an abort) is followed by one that
    // pairs what both sides hold by content. A removal is carried from the same moment: the
    // session may break off before or during its call (the announcements included), and in the
    // slow recovery the deleting side no longer reports it. Both marks are one transaction, so
    // that a crash leaves either both (the recovery carries the removals) or neither (the
    // recovery is the same session again, the sides report the same changes).
    CSyncDatabaseMgr::CBatch batch(m_db);
    // A session without items skips the type marks, as there is nothing that could be left half
    // sent. The batch declared above lasts to the end of the method, so both marks have to be
    // written inside this scope.
    if (HasItems() && !MarkTypesPending()) {
        return false;
    }
    m_behaviourMap.MarkRemovalsAboutToBeSent();
    return true;
}

// Sets the flag of each type and the common pending flag in memory; they outlast a crash only once
// Store has succeeded, hence its result is the method's result. SyncDoneFromDevice clears the same
// two.
bool CSyncSession::MarkTypesPending() {
    log::Info(kCategory, "Marking the session's types for a slow sync until SyncDone ends well");
    m_behaviourMap.ChangeFullSyncStatus(true);
    m_context.GetSettings().SetBoolValue(SETTING_PENDING_FORCED_FULL_SYNC, true);
    return m_context.GetSettings().Store();
}

// Looks for device rows that are still provisional, meaning that the engine added the item but
// never heard its LUID confirmed. A failed lookup counts as none, so it does not by itself force a
// slow sync.
bool CSyncSession::HasUnconfirmedDeviceLuids(int32_t objectType) {
    std::vector<Text> provisional;
    return SUCCEEDED(m_db.GetLuidsOfStatus(m_context.GetDeviceId(), objectType,
                                           kRowStatusProvisional, provisional)) &&
           !provisional.empty();
}

// Goes through the provisional rows of the device and then of the PIM, because either side may
// have left an added item unconfirmed. The removal works by GUID, so it takes the whole pair and
// not just the row that was found.
void CSyncSession::DropUnconfirmedPairs(int32_t objectType, const Text& pimName) {
    const Text did = m_context.GetDeviceId();
    int32_t dropped = 0;
    for (const Text& side : {did, pimName}) {
        std::vector<Text> luids;
        // A side whose rows cannot be read is passed over, and the other side is still dealt with.
        if (FAILED(m_db.GetLuidsOfStatus(side, objectType, kRowStatusProvisional, luids))) {
            continue;
        }
        for (const Text& luid : luids) {
            if (side != did) {
                Text deviceLuid;
                if (FAILED(m_db.GetMappedLuid(side, objectType, luid, did, deviceLuid)) ||
                    deviceLuid.empty()) {
                    continue;  // another device's pair
                }
            }
            Text guid;
            // A row without a GUID cannot lead to its pair; it is left alone and not counted.
            if (SUCCEEDED(m_db.GetGuid(side, objectType, luid, guid)) && !guid.empty() &&
                SUCCEEDED(m_db.RemoveAllMappingsForGuid(guid))) {
                ++dropped;
            }
        }
    }
    if (dropped > 0) {
        log::Info(kCategory,
                  "%d pair(s) of %s whose added item was never confirmed by MapLUID are dropped: "
                  "the slow sync pairs the items by content",
                  dropped, GetXObjectTypeName(objectType));
    }
}

// `did` names the side whose rows are searched: the device id for removals from the device, the
// per-device PIM key for those from the PIM. An empty LUID or a failed lookup gives false, and the
// removal then goes its normal way.
bool CSyncSession::IsUnconfirmedLuid(const Text& did, int32_t objectType, const Text& luid) {
    int32_t status = SML_STATUS_OK;
    if (luid.empty() || FAILED(m_db.GetLuidStatus(did, luid, objectType, status)) ||
        status != kRowStatusProvisional) {
        return false;
    }
    log::Warning(kCategory,
                 "The removal of %s LUID %s is not taken as a deletion: the engine added that item "
                 "and its LUID was never confirmed by MapLUID",
                 GetXObjectTypeName(objectType), luid);
    return true;
}

// Normally runs inside the Fire_SyncDone call-out of SyncDoneFromDevice and passes the PIM's
// status on to the device, which is how the device hears the outcome.
HRESULT CSyncSession::SyncDoneFromPim(int32_t* smlStatus) {
    FunctionTracer trace(kCategory, "SyncDoneFromPim");
    log::Debug(kCategory, "Before Fire SyncDone to Device");
    std::shared_ptr<CSyncDeviceProxy> device = GetDeviceProxy();
    const HRESULT hr = device ? device->Fire_SyncDone(GetSessionId(), *smlStatus) : E_FAIL;
    log::Debug(kCategory, "After Fire SyncDone to Device");
    if (FAILED(hr)) {
        log::Error(kCategory, "Fire_SyncDone to Device failed.");
        // The PIM might answer its own SyncDone well in spite of this failure. The flag carries it
        // past the PIM to SyncDoneFromDevice, which then writes neither anchors nor settings.
        m_deviceSyncDoneFailed = true;
    }
    return hr;
}

HRESULT CSyncSession::AbortSyncFromDevice(int32_t /*smlStatus*/) {
    FunctionTracer trace(kCategory, "AbortSyncFromDevice");
    // The PIM serves the session until it hears of its end: a session that had not ended well
    // is ended for it with SyncDone and status 500. A session refused before it reached the PIM
    // is ended so for the attached PIM too, which may be waiting for this device's session.
    if (!m_endedWell) {
        // The PIM that took part in this session comes first; the one attached now is the
        // fallback. A failed call-out is logged but does not make the abort fail.
        std::shared_ptr<CSyncDeviceProxy> pim = GetPimSinkPoint();
        if (!pim) {
            pim = GetPimProxy();
        }
        if (pim) {
            if (FAILED(pim->Fire_SyncDone(GetSessionId(), SML_STATUS_FAILED))) {
                log::Error(kCategory, "Fire_SyncDone to Pim failed.");
            }
        }
    }
    return S_OK;
}

HRESULT CSyncSession::AbortSyncFromPim(int32_t smlStatus) {
    FunctionTracer trace(kCategory, "AbortSyncFromPim");
    std::shared_ptr<CSyncDeviceProxy> pim = GetPimProxy();
    const HRESULT hr = pim ? pim->Fire_SyncDone(GetSessionId(), smlStatus) : E_FAIL;
    if (FAILED(hr)) {
        log::Error(kCategory, "Fire_SyncDone to Pim failed.");
    }
    return hr;
}

}  // namespace halyard
