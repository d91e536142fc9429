// DeviceRole: the device side of a synchronisation over an ItemStore. It runs one engine session
// for the device `deviceId` through a SyncEngine object: SyncReq per SyncML database with the
// store's anchors, the store's changes as Add/Update/Remove (every item in a slow sync), DoSync,
// SyncDone, then MapLUID for the items the engine added to the store. Meanwhile it answers the
// engine's calls on its sink from the store (Get with the content of the last synchronisation;
// Add, Update, Remove, RemoveAll applied to the store).
//
// Run does all of it in one call. A front end that is driven by a phone's messages (a SyncML
// server) takes the same steps one by one, as the messages arrive:
//
//   OpenDatabase(db) ...        one per database: the engine's sync type and status (200, or
//                               508 when it requires a slow sync)
//   SendChanges(changes) ...    the phone's changes, in as many portions as they arrive (or
//                               SendStoreChanges(db): everything the store lists)
//   DoSync(db) ...              the engine takes in the device's changes of the database
//   SyncDone()                  the engine's changes reach the store through the sink (the
//                               engine sends them to the device inside SyncDone); the store may
//                               answer an add with a provisional LUID
//   MapLUID(type, old, new) ... when the phone names the LUIDs of what it added
//   Finish()                    or AbortSync(status) when the session is given up
//
// The store's session is opened by the first OpenDatabase and ended by Finish (Commit when all
// went well) or AbortSync / a failure (Discard): nothing of a failed session is kept.
// Every item the role sends goes through one place (RoleCore::Transfer), where a batched
// transfer of many items per call replaces the item-by-item calls.
//
// Every step reports to the SessionReport; a failed step reports "error: ..." and marks the
// session failed, after which only AbortSync (or destruction) is useful.
//
// REQUIRES: used on the thread whose main context the engine's calls are dispatched on.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "connect/RoleCore.h"
#include "toolbox/SyncMLStatus.h"

namespace halyard::connect {

// What the engine answered to a database's SyncReq.
struct DatabaseRequest {
    int32_t database = 0;
    Text lastAnchor;
    Text nextAnchor;
    // The sync type the engine chose: "200" fast, "201" slow.
    Text syncType;
    bool slow = false;
    HRESULT hr = S_OK;
    // 200, or 508 when the engine requires a slow sync; anything else is a failure.
    int32_t status = 0;
    // When the engine refused the database: its reason, in words for the user (GetErrorInfo),
    // such as "device X does not synchronise contacts: halyardctl device set X SyncContacts=1".
    std::string refusal;
};

class DeviceRole final : public RoleCore {
public:
    // `credentials`: the credentials text of SyncReq.
    DeviceRole(ItemStore& store, SessionReport& report, Text deviceId, Text credentials = Text());
    ~DeviceRole() override;

    // One whole session over `databases` (SyncML database numbers, in order). A database that
    // the engine refuses with a reason (see DatabaseRequest::refusal) is reported and left out,
    // and the session goes on with the others; when it refuses every one, the session fails
    // with their reasons. True when it ended well and the store kept it (Outcome() tells which
    // failure otherwise). A session that fails is aborted at the engine, which tells the PIM.
    bool Run(const std::vector<int32_t>& databases);

    // SyncReq for the database with the store's anchors (GetAnchor, NextAnchor); a slow sync is
    // asked for when there is no anchor. The first call opens the store's session. A database
    // that the engine refuses with a reason gives false with `result->refusal` set, reported,
    // without failing the session; any other failure fails it.
    bool OpenDatabase(int32_t database, DatabaseRequest* result = nullptr);
    // The same with anchors and the sync type to ask for given by the caller (a phone's).
    bool OpenDatabase(int32_t database, const Text& lastAnchor, const Text& nextAnchor,
                      const Text& syncType, DatabaseRequest* result = nullptr);
    // A SyncReq that the engine answers with 503 (busy with another session) is repeated every
    // kBusyRetryPause until this much time has passed (default 120 s); then the 503 stands.
    static constexpr std::chrono::milliseconds kBusyRetryPause{250};
    void SetBusyWait(std::chrono::milliseconds wait) { m_busyWait = wait; }
    // With `keep`, every SyncReq the engine does not accept (a failed call, a status other than
    // 200 and 508, also without a reason from the engine) is a refusal of that database as
    // above: reported, `result->refusal` set (the engine's reason, else the status), and the
    // session goes on. For a front end that answers each database of a phone on its own.
    void SetRefusalKeepsSession(bool keep) { m_refusalKeepsSession = keep; }
    // The engine's session id (0 before the first OpenDatabase).
    int32_t GetSessionId() const { return m_session; }
    // Whether the engine chose a slow sync for the opened database.
    bool IsSlow(int32_t database) const;

    // Sends the store's changes of the database: every item it holds in a slow sync, else its
    // adds, updates and deletions since the last good session.
    bool SendStoreChanges(int32_t database);
    // Sends the changes given (each item with its type; `luid` the device's LUID), in order;
    // every answer lands in its entry. May be called several times per database.
    bool SendChanges(std::vector<OutgoingChange>& changes);

    // DoSync for the database; `status` receives the engine's status.
    bool DoSync(int32_t database, int32_t* status = nullptr);

    // MapLUID: the item the engine knows as `oldLuid` is `newLuid` on the device.
    bool MapLUID(int32_t objectType, const Text& oldLuid, const Text& newLuid,
                 int32_t* status = nullptr);

    // SyncDone: the engine sends its changes to the device (the store) meanwhile.
    bool SyncDone();
    // After SyncDone (and the MapLUID of provisional LUIDs): MapLUID for the final LUIDs the
    // store gave the engine's adds, then the next anchors into the store and Commit (Discard
    // when anything failed). True when the store kept the session.
    bool Finish();
    // AbortSync with the status, then Discard.
    void AbortSync(int32_t status = SML_STATUS_FAILED);

protected:
    HRESULT SyncReq(int32_t sessionId, int32_t* status, int32_t objectType, const Text& syncType,
                    const Text& credentials, const Text& pimProgId) override;
    HRESULT GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                    const Text& stopTime, const Text& filter, const std::vector<Text>& luids,
                    int32_t* status) override;
    HRESULT SyncDone(int32_t sessionId, int32_t status) override;
    HRESULT AddDeviceId(int32_t sessionId, const Text& deviceId, int32_t* status) override;
    Text StoreDeviceId() const override { return m_deviceId; }

private:
    // Discards the store's session once, when one is open.
    void EndFailed();

    Text m_deviceId;
    Text m_credentials;
    std::chrono::milliseconds m_busyWait{120000};
    bool m_refusalKeepsSession = false;
    bool m_storeOpen = false;
    std::map<int32_t, DatabaseRequest> m_databases;
};

}  // namespace halyard::connect
