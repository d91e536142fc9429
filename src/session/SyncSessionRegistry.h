// CSyncSessionRegistry: the process's table of open sessions and of the sink points of all live
// SyncEngine objects. It exists while at least one SyncEngine object lives: the first attach
// creates it, the last detach destroys it together with every session it still holds.
//
// Sessions and the registry are shared objects so that re-entrant calls never free what is in
// use: a client may abort a session (or release its last SyncEngine object) from inside a
// call-out of an operation of that same session; the operation holds its own references, and the
// session (or registry) is destroyed once that outer operation has returned.
//
// The PIM sink point is the connection point that got its first sink earliest among those that
// have a sink and belong to no device client (an object that asked to open a session): an object
// that merely exists, or advised its sink after the PIM connector, never takes the PIM's place
// while the PIM connector is attached. A kept sink point whose object detaches is never used
// again: the device sink point is then none until the next session is created, and the PIM sink
// point is resolved anew, at its next use, among the sink points attached after the detach (so
// that a device client reconnecting first is not taken for the PIM).
//
// A session whose client is gone ends at once: the registry reports a detaching sink point and a
// call-out that ran out of its time limit through its session events, and the engine's session
// layer ends the sessions concerned (see CSyncEngine).
//
// REQUIRES: used on the engine's main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace halyard {

class CSyncDeviceProxy;
class CSyncSession;

class CSyncSessionRegistry : public std::enable_shared_from_this<CSyncSessionRegistry> {
public:
    // The registry, created on first use. It lives as long as someone holds it (every SyncEngine
    // object does): a caller that only asks for it and drops the pointer keeps nothing alive.
    static std::shared_ptr<CSyncSessionRegistry> Get();
    // The registry when it exists, else null.
    static std::shared_ptr<CSyncSessionRegistry> Peek();
    // Process end: empties the registry's session map (each session is destroyed once no running
    // operation uses it) and forgets the registry; the next Get creates a new one.
    static void Destroy();
    // Test seam: the session counter starts again at 0.
    static void ResetSessionCounterForTests();

    ~CSyncSessionRegistry();
    CSyncSessionRegistry(const CSyncSessionRegistry&) = delete;
    CSyncSessionRegistry& operator=(const CSyncSessionRegistry&) = delete;

    // Appends the sink point to the sink list.
    void AttachSyncDevice(const std::shared_ptr<CSyncDeviceProxy>& sinkPoint);
    // Removes it from the sink list. The registry is held by every SyncEngine object, so the last
    // detach (the last object) ends it, together with the sessions it still holds.
    void DetachSyncDevice(const CSyncDeviceProxy* sinkPoint);

    // Creates the session of the next id: `make(id, registry)` builds it (the engine's session
    // class lives above this layer). Increments the session counter and enters the session with
    // that id. Null when the session cannot be created.
    using SessionFactory = std::function<std::shared_ptr<CSyncSession>(
        int32_t sessionId, std::weak_ptr<CSyncSessionRegistry> registry)>;
    std::shared_ptr<CSyncSession> CreateSession(const SessionFactory& make);
    // The open session of that id, or null.
    std::shared_ptr<CSyncSession> FindSession(int32_t sessionId) const;
    // Takes the session out of the map; it is destroyed when no running operation holds it.
    void RemoveSession(int32_t sessionId);
    int32_t GetSessionCount() const { return static_cast<int32_t>(m_sessions.size()); }
    // The open session, or null. The engine serves one session at a time.
    std::shared_ptr<CSyncSession> GetOpenSession() const;
    // Whether `sessionId` is one this process run issued (it may have ended since): ids count up
    // from 1, so it is one from 1 to the latest.
    static bool WasIssued(int32_t sessionId);

    // A session being opened or ended: from the moment the engine decides to open one until it
    // is in the map, and from the moment an ending session leaves the map until its clients
    // were told. Both may call out to clients (the sync controller's lookup, the SyncDone of
    // the end), and those waits let other clients' calls in: while a change is under way the
    // engine is busy as if a session were open, so that no second session starts beside it.
    class ChangeScope {
    public:
        explicit ChangeScope(CSyncSessionRegistry& registry);
        ~ChangeScope();
        ChangeScope(const ChangeScope&) = delete;
        ChangeScope& operator=(const ChangeScope&) = delete;

    private:
        std::shared_ptr<CSyncSessionRegistry> m_registry;
    };
    // Whether a session is being opened or ended now (a ChangeScope lives).
    bool IsChangingSessions() const { return m_changes > 0; }
    // Every session in the map, in id order.
    std::vector<std::shared_ptr<CSyncSession>> GetSessions() const;

    // What the layer that knows the sessions does when a client is gone: `clientGone` runs after
    // a sink point detached (its own bookkeeping done; `wasPim` when it was the PIM sink point),
    // `callOutTimedOut` when a call-out of a session ran out of its time limit. Both may call
    // out to the clients; the registry stays alive meanwhile.
    struct SessionEvents {
        std::function<void(CSyncSessionRegistry&, const CSyncDeviceProxy* sinkPoint, bool wasPim)>
            clientGone;
        std::function<void(CSyncSessionRegistry&, int32_t sessionId)> callOutTimedOut;
    };
    void SetSessionEvents(SessionEvents events);
    // Called by a sink point whose call-out for the session ran out of its time limit.
    void OnCallOutTimedOut(int32_t sessionId);
    // Records the sink point of an object that asked to open a session: it is a device client's
    // and never becomes the PIM sink point.
    void MarkDeviceClient(const CSyncDeviceProxy* sinkPoint);

    void SetDeviceProxy(const std::shared_ptr<CSyncDeviceProxy>& sinkPoint);
    // The device sink point, or null.
    std::shared_ptr<CSyncDeviceProxy> GetDeviceProxy() const;
    // The PIM sink point: resolved on first use by the rule above, then kept while its object
    // lives. Null when there is none.
    std::shared_ptr<CSyncDeviceProxy> GetPimProxy();
    int32_t GetSinkPointCount() const { return static_cast<int32_t>(m_sinkPoints.size()); }

private:
    CSyncSessionRegistry() = default;

    std::vector<std::weak_ptr<CSyncDeviceProxy>> m_sinkPoints;
    std::vector<const CSyncDeviceProxy*> m_sinkPointIds;
    // Attach order number of each entry of the sink list.
    std::vector<uint64_t> m_sinkPointOrder;
    uint64_t m_nextAttachOrder = 0;
    std::weak_ptr<CSyncDeviceProxy> m_deviceProxy;
    const CSyncDeviceProxy* m_deviceProxyId = nullptr;
    std::weak_ptr<CSyncDeviceProxy> m_pimProxy;
    const CSyncDeviceProxy* m_pimProxyId = nullptr;
    // Set when the PIM sink point detached: only sink points attached from then on (order number
    // m_vacantFrom and above) may take its place.
    bool m_pimProxyVacant = false;
    uint64_t m_vacantFrom = 0;
    std::map<int32_t, std::shared_ptr<CSyncSession>> m_sessions;
    std::set<const CSyncDeviceProxy*> m_deviceClients;
    SessionEvents m_events;
    int32_t m_changes = 0;
};

}  // namespace halyard
