// CSyncSession: one synchronisation between the device client and the PIM client, from the
// device's first SyncReq until AbortSync (or the end of the registry). The front object calls the
// operation of its caller's role; every operation returns an HRESULT and reports the SyncML
// outcome in its status parameter (200 success, 201 item added, 500 failure, 508 slow sync
// required, 801 type refused by the PIM).
//
// The session owns its context and one behaviour per accepted object type; items handed to an
// operation belong to the session (an item whose type has no behaviour is freed).
//
// REQUIRES: used on the engine's main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/SyncDatabaseMgr.h"
#include "platform/HResult.h"
#include "platform/Text.h"
#include "session/SyncSessionContext.h"
#include "sync/SyncBehaviourContainer.h"

namespace halyard {

class CSyncDeviceProxy;
class CSyncSessionRegistry;
class CXObject;

class CSyncSession {
public:
    // Traces "CSyncSession"; the context starts with an empty DID. `registry` gives the two
    // clients' sink points; the session keeps only a weak reference.
    CSyncSession(int32_t sessionId, std::weak_ptr<CSyncSessionRegistry> registry);
    // Traces "~CSyncSession"; destroys the behaviours with their items, then the context.
    ~CSyncSession();
    CSyncSession(const CSyncSession&) = delete;
    CSyncSession& operator=(const CSyncSession&) = delete;

    int32_t GetSessionId() const { return m_context.GetSessionId(); }

    // --- Device role ---
    // Opens (or re-opens) the request: settings, type list, negotiation, behaviours, then per
    // type the PIM's AddDeviceId, SyncReq, GetDeviceName and GetCapabilities. S_OK with status
    // 200 (or 508 when a slow sync is required); failures set status 500.
    HRESULT SyncReqFromDevice(const Text& did, const Text& lastAnchor, const Text& nextAnchor,
                              int32_t smlObjectType, Text& syncType, const Text& credentials,
                              int32_t* smlStatus);
    HRESULT AddFromDevice(int32_t* smlStatus, std::unique_ptr<CXObject> item);
    HRESULT UpdateFromDevice(int32_t* smlStatus, std::unique_ptr<CXObject> item);
    HRESULT RemoveFromDevice(int32_t* smlStatus, std::unique_ptr<CXObject> item);
    HRESULT FailedItemFromDevice(int32_t* smlStatus, std::unique_ptr<CXObject> item);
    // Types -1 (answer the stored status) and -2 (reset it); otherwise requests the PIM's data.
    HRESULT DoSyncFromDevice(int32_t smlObjectType, int32_t* smlStatus);
    HRESULT MapLUIDFromDevice(const Text& did, int32_t objectType, int32_t* smlStatus,
                              const Text& oldLuid, const Text& newLuid);
    // Runs the phases, sends, notifies the PIM, writes anchors and settings. Never writes its
    // status parameter.
    HRESULT SyncDoneFromDevice(int32_t* smlStatus);
    HRESULT AbortSyncFromDevice(int32_t smlStatus);

    // --- PIM role ---
    // E_NOTIMPL; nothing else happens.
    HRESULT SyncReqFromPim(const Text& did, const Text& lastAnchor, const Text& nextAnchor,
                           int32_t smlObjectType, Text& syncType, const Text& credentials,
                           int32_t* smlStatus);
    HRESULT AddFromPim(int32_t* smlStatus, std::unique_ptr<CXObject> item);
    // Also fetches the device's last-synchronised copy of the item.
    HRESULT UpdateFromPim(int32_t* smlStatus, std::unique_ptr<CXObject> item);
    HRESULT RemoveFromPim(int32_t* smlStatus, std::unique_ptr<CXObject> item);
    HRESULT FailedItemFromPim(int32_t* smlStatus, std::unique_ptr<CXObject> item);
    // Requests the device's capabilities and data for the object type.
    HRESULT DoSyncFromPim(int32_t objectType, int32_t* smlStatus);
    HRESULT MapLuidFromPim(const Text& did, int32_t objectType, int32_t* smlStatus,
                           const Text& oldLuid, const Text& newLuid);
    // Passes SyncDone on to the device; returns that call's result.
    HRESULT SyncDoneFromPim(int32_t* smlStatus);
    // Sends SyncDone to the PIM; returns that call's result.
    HRESULT AbortSyncFromPim(int32_t smlStatus);

    // --- Internal operations (public for the parts of the session that use them) ---
    void CreateSyncBehaviour(const std::vector<int32_t>& types);
    // Decides fast or slow sync per type from the anchors and the force-full-sync settings;
    // may set the sync type to "201" and the status to 508.
    void NegotitateSyncType(const Text& lastAnchor, const Text& nextAnchor,
                            const std::vector<int32_t>& types, Text& syncType, int32_t* smlStatus);
    // Files the device's last-synchronised copy of a PIM item with its behaviour.
    void GetItemFromLastSync(int32_t objectType, const Text& pimLuid);
    // The start time and filter of the PIM's data request for a type.
    void GetTimeWindow(int32_t objectType, Text& startTime, Text& filter);
    // The calendar date range under the device's settings; false for other types or no range.
    bool GetDateRange(int32_t objectType, Text& start, Text& end);
    // Answers no.
    bool IsObjectTypeUsed(int32_t objectType);

    CSyncSessionContext& GetContext() { return m_context; }
    CBehaviourMap& GetBehaviourMap() { return m_behaviourMap; }
    int32_t GetCalendarRequestCount() const { return m_calendarRequestCount; }
    // Set by the front object when an AbortSync for this session begins.
    bool IsAborting() const { return m_aborting; }
    void SetAborting() { m_aborting = true; }
    int32_t GetStoredDeviceStatus() const { return m_storedDeviceStatus; }
    // The sink point of the device client's object (set by the front object that opened the
    // session).
    void SetDeviceSinkPoint(const std::shared_ptr<CSyncDeviceProxy>& sinkPoint) {
        m_deviceSinkPoint = sinkPoint;
        m_deviceSinkPointId = sinkPoint.get();
    }
    std::shared_ptr<CSyncDeviceProxy> GetDeviceSinkPoint() const {
        return m_deviceSinkPoint.lock();
    }
    const CSyncDeviceProxy* GetDeviceSinkPointId() const { return m_deviceSinkPointId; }
    // The PIM sink point the session made its first call-out to (the PIM that takes part).
    std::shared_ptr<CSyncDeviceProxy> GetPimSinkPoint() const { return m_pimSinkPoint.lock(); }
    const CSyncDeviceProxy* GetPimSinkPointId() const { return m_pimSinkPointId; }
    // The clients' calls on this session: while one runs (with the call-outs it makes) the
    // session is in use; the end of the last one is the time the session has been idle since.
    // A call scope marks one call; it holds the session for the call's duration.
    class CallScope {
    public:
        explicit CallScope(std::shared_ptr<CSyncSession> session);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        std::shared_ptr<CSyncSession> m_session;
    };
    // How long no client call has run on the session at `now` (zero while one runs).
    std::chrono::steady_clock::duration IdleTime(std::chrono::steady_clock::time_point now) const;
    // Whether the device's SyncDone ended well: both clients answered it and the anchors and
    // settings were stored. Such a session has nothing left to abort.
    bool HasEndedWell() const { return m_endedWell; }
    // Why the last SyncReqFromDevice failed, in words that tell the user what to do ("device X
    // has no account: halyardctl device add X"); empty when it did not fail for such a reason.
    const std::string& GetRefusalHint() const { return m_refusalHint; }

private:
    // Sets the refusal hint for a database that has no type to synchronise, and logs it.
    void RefuseDatabase(const Text& did, int32_t smlObjectType);
    std::shared_ptr<CSyncDeviceProxy> GetDeviceProxy() const;
    std::shared_ptr<CSyncDeviceProxy> GetPimProxy() const;
    // Keys the PIM's rows of `type` by this device's PIM key (context and behaviour) and adopts
    // the rows this device made under the plain PIM name.
    void UsePimKey(const Text& pimName, int32_t type);
    // Whether any behaviour holds an item (which the run may pair or send).
    bool HasItems();
    // Sets the force-full-sync flag of every behaviour's type and "PendingForcedFullSync", and
    // stores the settings at once.
    bool MarkTypesPending();
    // Before the send phase, in one transaction: MarkTypesPending (when the session has items)
    // and the removals about to be sent marked as carried. False when the types could not be
    // marked.
    bool MarkSendPhaseBegun();
    // Whether the device's rows of the type hold a LUID the engine gave an item it added there
    // that MapLUID never replaced.
    bool HasUnconfirmedDeviceLuids(int32_t objectType);
    // In a slow sync: forgets the pairs of this device and type whose added item was never
    // confirmed by MapLUID on either side (a provisional row), before any item is reported, so
    // that content pairs the items anew instead of the stale provisional LUID.
    void DropUnconfirmedPairs(int32_t objectType, const Text& pimName);
    // Whether (did, type, luid) is such a provisional LUID (logs why its removal is dropped).
    bool IsUnconfirmedLuid(const Text& did, int32_t objectType, const Text& luid);
    HRESULT HandItem(int32_t* smlStatus, std::unique_ptr<CXObject> item,
                     void (CSyncBehaviour::*entry)(std::unique_ptr<CXObject>));

    CSyncSessionContext m_context;
    CBehaviourMap m_behaviourMap;
    Text m_requestFilter;
    int32_t m_calendarRequestCount = 0;
    int32_t m_storedDeviceStatus = 200;
    bool m_aborting = false;
    bool m_endedWell = false;
    int32_t m_callsRunning = 0;
    std::chrono::steady_clock::time_point m_lastCallEnded;
    // Set when the PIM's SyncDone could not be passed on to the device.
    bool m_deviceSyncDoneFailed = false;
    std::weak_ptr<CSyncDeviceProxy> m_deviceSinkPoint;
    std::weak_ptr<CSyncDeviceProxy> m_pimSinkPoint;
    const CSyncDeviceProxy* m_pimSinkPointId = nullptr;
    const CSyncDeviceProxy* m_deviceSinkPointId = nullptr;
    std::string m_refusalHint;
    CSyncDatabaseMgr m_db;
    std::weak_ptr<CSyncSessionRegistry> m_registry;
};

}  // namespace halyard
