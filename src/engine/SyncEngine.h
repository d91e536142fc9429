// CSyncEngine: the SyncEngine object through which one client reaches the engine. It holds no
// synchronisation state: it knows its caller's role (PIM role until its first SyncReq that names
// no open session, device role from then on), finds the session a call names, turns item blobs
// into items and hands each call to the session operation of its role. Its connection point is
// the client's sink point in the session registry.
//
// A session answers only the two objects that take part in it: the device client's (the object
// that opened it) and the PIM client's (whose sink point is the PIM sink point).
//
// Errors: E_FAIL for an unknown session id and for an item blob that cannot be read (the session
// is not touched and the status is left as the caller set it); E_ACCESSDENIED for a session in
// which the calling object takes no part (likewise untouched, with a warning line); E_POINTER for
// a missing out parameter; otherwise the session's result.
//
// REQUIRES: used on the engine's main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "session/SyncInterfaces.h"

namespace halyard {

class CSyncDeviceProxy;
class CSyncSession;
class CSyncSessionRegistry;

class CSyncEngine : public ISyncEngine, public std::enable_shared_from_this<CSyncEngine> {
public:
    // A new object, attached to the session registry (which it creates on first use), in the
    // PIM role. Logs "Attaching ISyncDevice2".
    static std::shared_ptr<CSyncEngine> Create();
    // Logs "Detaching ISyncDevice2" and detaches; the last detach destroys the registry.
    ~CSyncEngine() override;
    CSyncEngine(const CSyncEngine&) = delete;
    CSyncEngine& operator=(const CSyncEngine&) = delete;

    HRESULT Add(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) override;
    HRESULT Update(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) override;
    HRESULT Remove(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) override;
    HRESULT SyncReq(int32_t* dSessionId, const Text& bstrDID, const Text& bstrLastAnchor,
                    const Text& bstrNextAnchor, int32_t dObjectType, Text* bstrSyncType,
                    const Text& bstrCred, int32_t* smlStatus) override;
    HRESULT AbortSync(int32_t dSessionId, int32_t smlStatus) override;
    HRESULT DoSync(int32_t dSessionId, int32_t dObjectType, int32_t* smlStatus) override;
    HRESULT MapLUID(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                    const Text& bstrLUIDOld, const Text& bstrLUIDNew, int32_t* smlStatus) override;
    HRESULT SyncDone(int32_t dSessionId, int32_t* smlStatus) override;
    HRESULT FailedItem(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) override;

    HRESULT Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie) override;
    // The pairs in order as MapLUID; their mapping rows share one transaction (each row
    // still on its own), as MapLUID calls no client.
    HRESULT MapLUIDBatch(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                         const std::vector<Text>& oldLuids, const std::vector<Text>& newLuids,
                         std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) override;
    HRESULT Advise2(std::shared_ptr<ISyncDevice2> sink, uint32_t options,
                    uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;
    // Ends the sessions this object's client takes part in (EndSessionsOf).
    void OnClientGone() override;

    // Ends the session as AbortSync does: it leaves the registry at once, and unless its
    // SyncDone had ended well the sides asked for that took part and are still there are sent
    // SyncDone with status 500. `reason` is logged. Nothing for an unknown session or one
    // already being aborted.
    static void EndSession(CSyncSessionRegistry& registry, int32_t sessionId, const char* reason,
                           bool tellDevice, bool tellPim);
    // Ends, as AbortSync does, every session whose clients made no call for `limit`: none of
    // their calls (with the call-outs it makes) runs, and the last one ended `limit` ago or
    // longer. The PIM is told (SyncDone with status 500); the anchors stay as they were. The
    // device client, which is the one that went silent, is not called: its next call finds no
    // session. A session that had ended well is only freed. Logged as "Session N is aborted:
    // its clients made no call within the idle limit of M ms (SessionIdleTimeout)."
    static void EndIdleSessions(CSyncSessionRegistry& registry, std::chrono::milliseconds limit);
    // A client is gone: ends every session whose device client has this sink point (the PIM is
    // told), and every session that has not ended well whose PIM connector has it, or every
    // such session when `wasPim` (the device is told). A session that ended well stays until
    // its device client is gone or aborts it, for the device's MapLUID calls.
    static void EndSessionsOf(CSyncSessionRegistry& registry, const CSyncDeviceProxy* sinkPoint,
                              bool wasPim);
    HRESULT GetErrorInfo(Text* description) override;

    bool IsDeviceRole() const { return m_deviceRole; }
    const std::shared_ptr<CSyncDeviceProxy>& GetSinkPoint() const { return m_sinkPoint; }

private:
    enum class ItemCall { Add, Update, Remove, FailedItem };
    CSyncEngine();
    HRESULT ItemMethod(ItemCall call, int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus);
    // The open session of `dSessionId` into *session when this object takes part in it: it is
    // the object that opened the session (device role), or its sink point is the PIM sink point
    // (PIM role). E_FAIL when no such session is open; E_ACCESSDENIED, with a warning line
    // naming `method`, for a session of other clients, which goes on untouched.
    HRESULT FindOwnSession(int32_t dSessionId, const char* method,
                           std::shared_ptr<CSyncSession>* session);

    std::shared_ptr<CSyncDeviceProxy> m_sinkPoint;
    // The registry this object is attached to; it lives as long as any object holds it.
    std::shared_ptr<CSyncSessionRegistry> m_registry;
    bool m_deviceRole = false;
    std::string m_errorInfo;
};

}  // namespace halyard
