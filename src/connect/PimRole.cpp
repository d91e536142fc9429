/*
 * Plays the PIM end of synchronisation sessions on a GLib main loop. RunLoop blocks while the
 * engine's calls arrive: AddDeviceId opens the store's session, SyncReq notes slow or fast per
 * type, GetData sends the store's changes and requests DoSync, and SyncDone maps new LUIDs and
 * closes through EndSession. m_sessionOpen ensures that an opened store session is closed once,
 * whether by a finished, replaced or interrupted session. The failure flag inherited from RoleCore
 * decides between keeping and discarding the work.
 */
#include "connect/PimRole.h"

#include <set>
#include <string>

#include "client/HalyardClient.h"
#include "connect/SyncDatabases.h"
#include "service/HalyardBus.h"
#include "toolbox/SyncMLStatus.h"

namespace halyard::connect {

PimRole::PimRole(ItemStore& store, SessionReport& report) : RoleCore(store, report, false) {}

// A session still open here is thrown away without calling m_onEnded. This has to happen in this
// destructor, while m_deviceId still exists.
PimRole::~PimRole() {
    if (m_sessionOpen) {
        m_sessionOpen = false;
        m_store.Discard(m_deviceId);
    }
}

bool PimRole::ServeOne(int waitSeconds) {
    m_once = true;
    m_sessionEnded = false;
    RunLoop(waitSeconds);
    if (!m_sessionSeen) {
        Fail("no session took place");
    }
    if (m_sessionOpen) {
        // The wait ended or the service left in the middle of a session.
        m_failed = true;
        // m_failed has to be set before this call, because EndStoreSession reads it to choose
        // Discard over Commit.
        EndSession();
    }
    return m_sessionEnded && Outcome() == SessionOutcome::GOOD;
}

// The result tells only whether the service stayed on the bus. Sessions that failed are told
// through the callback and do not make it false.
bool PimRole::Serve(SessionEnded onEnded) {
    m_once = false;
    m_serviceLeft = false;
    m_onEnded = std::move(onEnded);
    RunLoop(0);
    if (m_sessionOpen) {
        m_failed = true;
        EndSession();
    }
    // Dropped so that nothing captured by the caller's function is used after Serve has returned.
    m_onEnded = nullptr;
    return !m_serviceLeft;
}

// m_loop is set only while RunLoop runs, so a call at any other time does nothing and is not
// remembered for the next loop.
void PimRole::Stop() {
    if (m_loop != nullptr) {
        g_main_loop_quit(m_loop);
    }
}

void PimRole::RunLoop(int waitSeconds) {
    // This may be null, which GLib takes as the global default context in all the calls below.
    GMainContext* context = g_main_context_get_thread_default();
    m_loop = g_main_loop_new(context, FALSE);
    if (waitSeconds > 0) {
        GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(waitSeconds));
        g_source_set_callback(
            timer,
            [](gpointer self) -> gboolean {
                auto* pim = static_cast<PimRole*>(self);
                pim->Fail("no session ended within the wait");
                // Returning G_SOURCE_REMOVE destroys the source, so the id is cleared to keep the
                // cleanup below from looking up a timer that has gone.
                pim->m_timer = 0;
                pim->Stop();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        m_timer = g_source_attach(timer, context);
        // The context holds its own reference after the attach, so ours can go.
        g_source_unref(timer);
    }
    // A service that leaves the bus ends the wait at once.
    guint watch = 0;
    // m_client is set only when the role attached by bus address. With an engine object passed in
    // directly there is no connection to watch.
    if (m_client) {
        watch = g_bus_watch_name_on_connection(
            m_client->Connection(), bus::kBusName, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
            [](GDBusConnection*, const gchar*, gpointer self) {
                // GLib also reports the name as vanished when nobody owns it at the start of the
                // watch, so serving ends promptly if the service is not running.
                auto* pim = static_cast<PimRole*>(self);
                pim->m_serviceLeft = true;
                pim->Fail("the engine service left the bus");
                pim->Stop();
            },
            this, nullptr);
    }
    g_main_loop_run(m_loop);
    // The watch and the timer both carry `this` as their data, so neither may outlive this call.
    if (watch != 0) {
        g_bus_unwatch_name(watch);
    }
    if (m_timer != 0) {
        GSource* timer = g_main_context_find_source_by_id(context, m_timer);
        if (timer != nullptr) {
            g_source_destroy(timer);
        }
        m_timer = 0;
    }
    g_main_loop_unref(m_loop);
    m_loop = nullptr;
}

void PimRole::EndSession() {
    if (!m_sessionOpen) {
        return;
    }
    m_sessionOpen = false;
    m_sessionEnded = true;
    // The store goes first because a refused Commit sets m_notKept, and the outcome passed to the
    // callback should reflect that.
    EndStoreSession(m_deviceId);
    if (m_onEnded) {
        m_onEnded(m_deviceId, Outcome());
    }
    if (m_once) {
        Stop();
    }
}

HRESULT PimRole::AddDeviceId(int32_t session, const Text& deviceId, int32_t* status) {
    if (!m_sessionSeen || session != m_session || deviceId != m_deviceId) {
        // The service numbers its sessions from 1 each time it starts: the device and the local
        // time tell one session from another.
        m_report.Line("session " + std::to_string(session) + " with device " + ToUtf8(deviceId) +
                      " at " + LocalTimeText());
    }
    // With session 4 open, another call for 4 changes nothing and a call for 5 replaces it. Once 4
    // has ended, a further call with 4 counts as new, since nothing is open.
    const bool newSession = !m_sessionOpen || session != m_session;
    if (m_sessionOpen && newSession) {
        // The previous session never reached SyncDone: nothing of it is kept.
        Fail("session " + std::to_string(m_session) + " ended without SyncDone");
        m_sessionOpen = false;
        // Here m_deviceId still names the previous device; it is overwritten only further down.
        m_store.Discard(m_deviceId);
        if (m_onEnded) {
            m_onEnded(m_deviceId, SessionOutcome::FAILED);
        }
    }
    m_session = session;
    m_sessionSeen = true;
    if (newSession) {
        m_deviceId = deviceId;
        // This clears m_failed, so it must come after the Fail for the previous session, or the
        // new session would start out as failed.
        ResetSession();
        m_slow.clear();
        m_report.ResetCounts();
        // On refusal m_sessionOpen stays false, so a later SyncDone for this session is treated as
        // one that never got here.
        if (!m_store.BeginSession(deviceId)) {
            Fail("the store cannot serve device " + ToUtf8(deviceId) + ": " + m_store.LastError());
            *status = SML_STATUS_FAILED;
            return S_OK;
        }
        m_sessionOpen = true;
    }
    *status = SML_STATUS_OK;
    return S_OK;
}

HRESULT PimRole::SyncReq(int32_t, int32_t* status, int32_t objectType, const Text& syncType,
                         const Text&, const Text&) {
    // A type that is not kept is refused without Fail, so the session's other types can still be
    // committed.
    if (!m_store.KeepsType(objectType)) {
        m_report.Line("SyncReq " + TypeName(objectType) + ": not kept here, refused (801)");
        *status = SML_STATUS_NO_SYNC;
        return S_OK;
    }
    if (!m_store.CheckType(m_deviceId, objectType)) {
        Fail("SyncReq " + TypeName(objectType) + " refused: " + m_store.LastError());
        *status = SML_STATUS_FAILED;
        return S_OK;
    }
    const bool slow = syncType == SML_SYNC_TYPE_SLOW;
    m_slow[objectType] = slow;
    m_report.Line("SyncReq " + TypeName(objectType) + ": " + (slow ? "SLOW" : "FAST") + " sync (" +
                  ToUtf8(syncType) + ")");
    *status = SML_STATUS_OK;
    return S_OK;
}

HRESULT PimRole::GetData(int32_t session, int32_t objectType, const Text& start, const Text& stop,
                         const Text&, const std::vector<Text>& luids, int32_t* status) {
    m_report.Line("GetData " + TypeName(objectType) + " window " +
                  (start.empty() ? "-" : ToUtf8(start)) + " .. " +
                  (stop.empty() ? "-" : ToUtf8(stop)) + ", " + std::to_string(luids.size()) +
                  " LUID(s) known to the engine");
    m_session = session;
    // Recorded so that EndStoreSession can tell Commit which types took part.
    m_sessionTypes.insert(objectType);
    *status = ReportChanges(objectType, luids) ? SML_STATUS_OK : SML_STATUS_FAILED;
    if (*status == SML_STATUS_OK) {
        int32_t doSyncStatus = SML_STATUS_OK;
        const HRESULT hr = m_engine->DoSync(m_session, objectType, &doSyncStatus);
        m_report.Line("DoSync " + TypeName(objectType) + " -> " + std::to_string(doSyncStatus));
        // A DoSync failure marks the session as failed, but the status given back for GetData
        // stays OK.
        if (FAILED(hr) || doSyncStatus != SML_STATUS_OK) {
            Fail("DoSync of " + TypeName(objectType) + " failed: " + HexText(hr) + ", status " +
                 std::to_string(doSyncStatus));
        }
    }
    return S_OK;
}

HRESULT PimRole::SyncDone(int32_t session, int32_t status) {
    if (!m_sessionOpen || session != m_session) {
        // A session of a device that the engine refused before it reached this PIM.
        m_report.Line("the engine ended session " + std::to_string(session) +
                      ", which did not reach this PIM, with status " + std::to_string(status));
        if (m_once) {
            Fail("the device's session failed before it reached this PIM");
            Stop();
        }
        return S_OK;
    }
    m_report.Line("the engine finished the session, status " + std::to_string(status));
    m_session = session;
    // Codes below 300, such as 200, count as success.
    if (status >= 300) {
        Fail("the session ended with status " + std::to_string(status));
    }
    // The result is not tested because a failure has already set m_failed, which makes EndSession
    // discard.
    MapAddedLuids(m_store.GetNameFor(m_deviceId), false);
    int32_t doneStatus = SML_STATUS_OK;
    const HRESULT hr = m_engine->SyncDone(m_session, &doneStatus);
    m_report.Line("SyncDone");
    if (FAILED(hr)) {
        Fail("SyncDone failed: " + HexText(hr));
    }
    EndSession();
    return S_OK;
}

// If the engine knows A, B and C, and the store has A unchanged, B changed and D new, a fast sync
// sends UPDATE B, ADD D and REMOVE C. A slow sync sends ADD for A, B and D, and still REMOVE C.
bool PimRole::ReportChanges(int32_t objectType, const std::vector<Text>& luids) {
    std::set<std::string> known;
    for (const Text& luid : luids) {
        known.insert(ToUtf8(luid));
    }
    std::vector<ItemEntry> entries;
    if (!m_store.ListItems(m_deviceId, {objectType}, entries)) {
        return Fail("the store cannot list its " + TypeName(objectType) + ": " +
                    m_store.LastError());
    }
    // A type without a preceding SyncReq reads as false here and is handled as a fast sync.
    const bool slow = m_slow[objectType];
    std::vector<OutgoingChange> changes;
    for (const ItemEntry& entry : entries) {
        // The erase answers whether the engine knows the item and also strikes it off, so what
        // remains in `known` after the loop is missing from the store.
        const bool isKnown = known.erase(ToUtf8(entry.luid)) > 0;
        if (entry.state == ItemState::DELETED) {
            // A deleted item that the engine never knew needs no message.
            if (isKnown) {
                changes.push_back(StoreChange(ChangeKind::REMOVE, objectType, entry.luid));
            }
        } else if (slow || !isKnown) {
            changes.push_back(StoreChange(ChangeKind::ADD, objectType, entry.luid));
        } else if (entry.state != ItemState::UNCHANGED) {
            changes.push_back(StoreChange(ChangeKind::UPDATE, objectType, entry.luid));
        }
    }
    // What the engine knows and the store no longer has was deleted here.
    for (const std::string& luid : known) {
        changes.push_back(StoreChange(ChangeKind::REMOVE, objectType, FromUtf8(luid)));
    }
    return Transfer(changes);
}

}  // namespace halyard::connect
