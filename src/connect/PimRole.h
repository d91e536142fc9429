// PimRole: the PIM side of a synchronisation over an ItemStore. It attaches to the engine first
// and serves the sessions that devices start: AddDeviceId (which opens the store's session for
// that device), SyncReq (801 for a type the store does not keep), GetDeviceName,
// GetCapabilities, GetData (the store's changes relative to the engine's LUID list, deletions
// included, then DoSync), Get, Add, Update, Remove, RemoveAll, and SyncDone (MapLUID for what it
// was given, SyncDone to the engine, then Commit of the store's session, or Discard when
// anything failed).
//
// ServeOne serves one session and returns; Serve stays attached and serves session after
// session until Stop or until the service leaves the bus. Both run the thread-default GLib main
// context, on which the engine's calls arrive.
//
// REQUIRES: used on the thread whose main context the engine's calls are dispatched on.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

#include "connect/RoleCore.h"

namespace halyard::connect {

class PimRole final : public RoleCore {
public:
    PimRole(ItemStore& store, SessionReport& report);
    ~PimRole() override;

    // Serves until one session has ended (True when it ended well and the store kept it), or
    // fails (reported) after `waitSeconds` without an ended session, when the service leaves the
    // bus, or when no session took place.
    bool ServeOne(int waitSeconds);

    // Called after each session with the device's id and how the session ended.
    using SessionEnded = std::function<void(const Text& deviceId, SessionOutcome outcome)>;
    // Serves sessions until Stop (from a callback or another source of the main context) or
    // until the service leaves the bus (reported; then false).
    bool Serve(SessionEnded onEnded);
    // Ends Serve or ServeOne after the call that is running.
    void Stop();

    // The device of the session being served (or last served).
    const Text& GetDeviceId() const { return m_deviceId; }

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
    // Runs the main loop until Stop; `waitSeconds` > 0 ends it with a failure after that time.
    void RunLoop(int waitSeconds);
    // Ends the store's session (Commit or Discard) and tells the caller.
    void EndSession();
    // Adds for what the engine does not know, updates for what changed, removes for what is
    // gone.
    bool ReportChanges(int32_t objectType, const std::vector<Text>& luids);

    GMainLoop* m_loop = nullptr;
    guint m_timer = 0;
    bool m_serviceLeft = false;
    bool m_once = false;
    bool m_sessionSeen = false;
    bool m_sessionOpen = false;
    bool m_sessionEnded = false;
    Text m_deviceId;
    std::map<int32_t, bool> m_slow;
    SessionEnded m_onEnded;
};

}  // namespace halyard::connect
