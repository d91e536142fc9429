#include "connect/DeviceRole.h"

#include <chrono>
#include <thread>
#include <utility>

#include "connect/SyncDatabases.h"
#include "toolbox/XObject.h"

namespace halyard::connect {

DeviceRole::DeviceRole(ItemStore& store, SessionReport& report, Text deviceId, Text credentials)
    : RoleCore(store, report, true),
      m_deviceId(std::move(deviceId)),
      m_credentials(std::move(credentials)) {}

// An object destroyed in mid-session still discards its store session; after Finish or an earlier
// discard the flag is clear and nothing happens.
DeviceRole::~DeviceRole() {
    EndFailed();
}

// Safe to call repeatedly, which the failure paths rely on: Run may call it after SyncDone, Finish
// or AbortSync already has. The flag is cleared first, so Discard runs at most once per store
// session.
void DeviceRole::EndFailed() {
    if (m_storeOpen) {
        m_storeOpen = false;
        m_store.Discard(m_deviceId);
    }
}

// A refusal drops just that database, while any other failure stops the run. With two databases,
// the first refused and the second accepted, only the second gets changes and a DoSync.
bool DeviceRole::Run(const std::vector<int32_t>& databases) {
    std::vector<int32_t> open;
    std::string refusals;
    bool ok = true;
    for (size_t i = 0; ok && i < databases.size(); ++i) {
        DatabaseRequest request;
        if (OpenDatabase(databases[i], &request)) {
            open.push_back(databases[i]);
        } else if (!request.refusal.empty() && !HasFailed()) {
            refusals += (refusals.empty() ? "" : "; ") + request.refusal;
        } else {
            ok = false;
        }
    }
    // An empty database list also ends here, with no refusal text after the colon.
    if (ok && open.empty()) {
        ok = Fail("the engine refused every database: " + refusals);
    }
    // The changes of all open databases go out before the first DoSync, because GetData sends
    // nothing when the engine asks for changes later.
    for (size_t i = 0; ok && i < open.size(); ++i) {
        ok = SendStoreChanges(open[i]);
    }
    for (size_t i = 0; ok && i < open.size(); ++i) {
        ok = DoSync(open[i]);
    }
    ok = ok && SyncDone() && Finish();
    if (!ok) {
        // A session id of 0 means no session was opened, so there is nothing to abort in the
        // engine. The EndFailed below still covers a store session begun before that point.
        if (m_session != 0 && m_engine) {
            AbortSync(SML_STATUS_FAILED);
        }
        EndFailed();
    }
    return ok && Outcome() == SessionOutcome::GOOD;
}

// Picks the sync type from the stored anchor: with none, the request carries an empty last anchor
// and asks for a slow sync, otherwise for a fast one.
bool DeviceRole::OpenDatabase(int32_t database, DatabaseRequest* result) {
    const Text last = m_store.GetAnchor(m_deviceId, database);
    return OpenDatabase(database, last, m_store.NextAnchor(m_deviceId, database),
                        last.empty() ? Text(SML_SYNC_TYPE_SLOW) : Text(SML_SYNC_TYPE_FAST), result);
}

bool DeviceRole::OpenDatabase(int32_t database, const Text& lastAnchor, const Text& nextAnchor,
                              const Text& syncType, DatabaseRequest* result) {
    if (!m_storeOpen) {
        m_report.Line("session of device " + ToUtf8(m_deviceId) + " at " + LocalTimeText());
        if (!m_store.BeginSession(m_deviceId)) {
            return Fail("the store cannot serve device " + ToUtf8(m_deviceId) + ": " +
                        m_store.LastError());
        }
        m_storeOpen = true;
    }
    DatabaseRequest request;
    request.database = database;
    request.lastAnchor = lastAnchor;
    request.nextAnchor = nextAnchor;
    request.syncType = syncType;
    // The engine serves one session at a time: while another device's session is open it
    // answers 503 (busy, retry later), and the request is repeated after a pause.
    const auto deadline = std::chrono::steady_clock::now() + m_busyWait;
    for (;;) {
        request.syncType = syncType;
        request.status = SML_STATUS_OK;
        request.hr = m_engine->SyncReq(&m_session, m_deviceId, lastAnchor, nextAnchor, database,
                                       &request.syncType, m_credentials, &request.status);
        if (FAILED(request.hr) || request.status != SML_STATUS_BUSY ||
            std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        m_report.Line("SyncReq " + std::string(DatabaseName(database)) +
                      ": the engine is busy with another session (503), retrying");
        std::this_thread::sleep_for(kBusyRetryPause);
    }
    request.slow = request.syncType == SML_SYNC_TYPE_SLOW;
    const std::string last = ToUtf8(lastAnchor);
    m_report.Line("SyncReq " + std::string(DatabaseName(database)) + " anchors " +
                  (last.empty() ? "-" : last) + " -> " + ToUtf8(nextAnchor) + ", asked " +
                  (syncType == SML_SYNC_TYPE_SLOW ? "slow" : "fast") +
                  ", engine: " + (request.slow ? "SLOW" : "FAST") + " sync (" +
                  ToUtf8(request.syncType) + "), status " + std::to_string(request.status) +
                  ", session " + std::to_string(m_session));
    m_databases[database] = request;
    if (result != nullptr) {
        *result = request;
    }
    if (FAILED(request.hr) ||
        (request.status != SML_STATUS_OK && request.status != SML_STATUS_SLOW_SYNC_REQUIRED)) {
        Text reason;
        if ((SUCCEEDED(m_engine->GetErrorInfo(&reason)) && !reason.empty()) ||
            m_refusalKeepsSession) {
            if (reason.empty()) {
                reason = FromUtf8("SyncReq answered " + HexText(request.hr) + ", status " +
                                  std::to_string(request.status));
            }
            // The engine said why: the database is left out, the others may still go on.
            request.refusal = ToUtf8(reason);
            m_databases.erase(database);
            if (result != nullptr) {
                *result = request;
            }
            m_report.Line("database " + std::string(DatabaseName(database)) +
                          " refused: " + request.refusal);
            return false;
        }
        return Fail("SyncReq of " + std::string(DatabaseName(database)) + " failed: " +
                    HexText(request.hr) + ", status " + std::to_string(request.status));
    }
    for (int32_t type : TypesOfDatabase(database)) {
        m_sessionTypes.insert(type);
    }
    return true;
}

// A database that was never requested, or was refused, counts as not slow.
bool DeviceRole::IsSlow(int32_t database) const {
    const auto it = m_databases.find(database);
    return it != m_databases.end() && it->second.slow;
}

// Turns store entries into changes by state. For one added, one deleted and one unchanged item, a
// slow sync sends two adds, and a fast sync sends one add and one remove.
bool DeviceRole::SendStoreChanges(int32_t database) {
    std::vector<ItemEntry> entries;
    if (!m_store.ListItems(m_deviceId, TypesOfDatabase(database), entries)) {
        return Fail("the store cannot list its " + std::string(DatabaseName(database)) + ": " +
                    m_store.LastError());
    }
    const bool slow = IsSlow(database);
    std::vector<OutgoingChange> changes;
    for (const ItemEntry& entry : entries) {
        if (slow) {
            // A slow sync sends everything the device has.
            if (entry.state != ItemState::DELETED) {
                changes.push_back(StoreChange(ChangeKind::ADD, entry.objectType, entry.luid));
            }
        } else if (entry.state == ItemState::ADDED) {
            changes.push_back(StoreChange(ChangeKind::ADD, entry.objectType, entry.luid));
        } else if (entry.state == ItemState::UPDATED) {
            changes.push_back(StoreChange(ChangeKind::UPDATE, entry.objectType, entry.luid));
        } else if (entry.state == ItemState::DELETED) {
            changes.push_back(StoreChange(ChangeKind::REMOVE, entry.objectType, entry.luid));
        }
    }
    return Transfer(changes);
}

bool DeviceRole::SendChanges(std::vector<OutgoingChange>& changes) {
    return Transfer(changes);
}

// The status is copied out before the check, so the caller sees it on failure too. Both the
// HRESULT and the status must be good for success.
bool DeviceRole::DoSync(int32_t database, int32_t* status) {
    int32_t doSyncStatus = SML_STATUS_OK;
    const HRESULT hr = m_engine->DoSync(m_session, database, &doSyncStatus);
    if (status != nullptr) {
        *status = doSyncStatus;
    }
    m_report.Line("DoSync " + std::string(DatabaseName(database)) + " -> " +
                  std::to_string(doSyncStatus));
    if (FAILED(hr) || doSyncStatus != SML_STATUS_OK) {
        return Fail("DoSync of " + std::string(DatabaseName(database)) + " failed: " + HexText(hr) +
                    ", status " + std::to_string(doSyncStatus));
    }
    return true;
}

// Only a failed HRESULT makes this return false; a status other than OK reaches the caller through
// the pointer and the report. The item type is converted to its database before the call.
bool DeviceRole::MapLUID(int32_t objectType, const Text& oldLuid, const Text& newLuid,
                         int32_t* status) {
    int32_t mapStatus = SML_STATUS_OK;
    const HRESULT hr = m_engine->MapLUID(m_session, m_deviceId, DatabaseOfType(objectType), oldLuid,
                                         newLuid, &mapStatus);
    if (status != nullptr) {
        *status = mapStatus;
    }
    m_report.Line("  sent      MapLUID " + TypeName(objectType) + " " + ToUtf8(oldLuid) + " -> " +
                  ToUtf8(newLuid) + " -> " + std::to_string(mapStatus));
    if (FAILED(hr)) {
        return Fail("MapLUID of " + ToUtf8(oldLuid) + " failed: " + HexText(hr));
    }
    return true;
}

bool DeviceRole::SyncDone() {
    m_report.Line("SyncDone");
    int32_t status = SML_STATUS_OK;
    const HRESULT hr = m_engine->SyncDone(m_session, &status);
    if (FAILED(hr)) {
        Fail("SyncDone failed: " + HexText(hr));
        EndFailed();
        return false;
    }
    return true;
}

// The order matters: anchors are saved only once the added LUIDs are mapped, so a failure before
// that keeps the old anchors and the next session starts from them again.
bool DeviceRole::Finish() {
    if (m_failed) {
        EndFailed();
        return false;
    }
    if (!MapAddedLuids(m_deviceId, true)) {
        EndFailed();
        return false;
    }
    for (const auto& [db, request] : m_databases) {
        m_store.SetAnchor(m_deviceId, db, request.nextAnchor);
    }
    // Clearing the flag before ending the store session keeps a later EndFailed, or the
    // destructor, from discarding finished work.
    if (m_storeOpen) {
        m_storeOpen = false;
        EndStoreSession(m_deviceId);
    }
    return Outcome() == SessionOutcome::GOOD;
}

// The local side is rolled back whatever the engine answers, even with no engine at all. Setting
// the failed flag makes a later Finish refuse to save anchors.
void DeviceRole::AbortSync(int32_t status) {
    const HRESULT hr = m_engine ? m_engine->AbortSync(m_session, status) : E_UNEXPECTED;
    m_report.Line("AbortSync " + std::to_string(status) + " -> " + HexText(hr));
    m_failed = true;
    EndFailed();
}

HRESULT DeviceRole::SyncReq(int32_t, int32_t* status, int32_t, const Text&, const Text&,
                            const Text&) {
    *status = SML_STATUS_OK;
    return S_OK;
}

// The LUIDs are only counted for the report; no items are sent in response.
HRESULT DeviceRole::GetData(int32_t, int32_t objectType, const Text&, const Text&, const Text&,
                            const std::vector<Text>& luids, int32_t* status) {
    // The device reported its changes before DoSync.
    m_report.Line("  GetData " + TypeName(objectType) + " (" + std::to_string(luids.size()) +
                  " LUID(s) of the last sync)");
    *status = SML_STATUS_OK;
    return S_OK;
}

// Only reports the engine's notice; the store session is closed by Finish, not here.
HRESULT DeviceRole::SyncDone(int32_t, int32_t status) {
    m_report.Line("  the PIM finished the session, status " + std::to_string(status));
    return S_OK;
}

HRESULT DeviceRole::AddDeviceId(int32_t, const Text&, int32_t* status) {
    *status = SML_STATUS_OK;
    return S_OK;
}

}  // namespace halyard::connect
