/*
 * Answers the calls of a sync client and passes them on to the session they name, as a device call
 * or as a PIM call according to the role of the object called. SyncReq opens a session or rejoins
 * one, and opening one gives the object the device role. The other session calls look the session
 * up by id in the shared registry, check that the caller takes part in it and hold a CallScope
 * while the session works. The static functions at the end close sessions from outside such a
 * call: for a lost client, a timeout or idleness. The sink point made in the constructor is the
 * client's identity throughout, compared by pointer.
 */
#include "engine/SyncEngine.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "engine/SyncSession.h"
#include "infra/Logger.h"
#include "infra/WdxException.h"
#include "platform/Clock.h"
#include "session/SyncDeviceProxy.h"
#include "session/SyncSessionRegistry.h"
#include "toolbox/SyncMLStatus.h"
#include "toolbox/XObject.h"
#include "toolbox/XSerialization.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "engine.syncengine";

// No exception leaves a client-facing method: whatever a sink or the engine raises below is
// logged and answered with E_UNEXPECTED, and the engine goes on serving.
template <class F>
HRESULT Guarded(const char* method, F&& body) noexcept {
    try {
        return body();
    } catch (const CWdxException& e) {
        // The function is noexcept, so an exception thrown by the logging itself would end the
        // process. The inner try drops it, and control falls through to the common return below
        // the handlers.
        try {
            log::Error(kCategory, "%s: Exception: %s", method, e.GetText());
        } catch (...) {
        }
    } catch (const std::exception& e) {
        try {
            log::Error(kCategory, "%s: Exception: %s", method, e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            log::Error(kCategory, "%s: Unknown exception", method);
        } catch (...) {
        }
    }
    return E_UNEXPECTED;
}
}  // namespace

std::shared_ptr<ISyncEngine> CreateSyncEngineObject() {
    return CSyncEngine::Create();
}

// The methods call shared_from_this, which works only while a shared_ptr owns the object, so
// objects have to be made here and not on the stack or as plain members.
std::shared_ptr<CSyncEngine> CSyncEngine::Create() {
    return std::shared_ptr<CSyncEngine>(new CSyncEngine());
}

// Registers this client's sink point and installs the handlers by which the registry ends sessions
// on its own account. The handlers capture nothing and get the registry as an argument, so they
// stay valid after this object is destroyed, and a later engine object installs equal ones.
CSyncEngine::CSyncEngine()
    : m_sinkPoint(std::make_shared<CSyncDeviceProxy>()), m_registry(CSyncSessionRegistry::Get()) {
    log::Debug(kCategory, "Attaching ISyncDevice2");
    m_registry->AttachSyncDevice(m_sinkPoint);
    CSyncSessionRegistry::SessionEvents events;
    events.clientGone = [](CSyncSessionRegistry& registry, const CSyncDeviceProxy* sinkPoint,
                           bool wasPim) { EndSessionsOf(registry, sinkPoint, wasPim); };
    // Neither side is making the call that ends the session here, so both are told, unlike in the
    // other uses of EndSession, which leave out the side that left or started over.
    events.callOutTimedOut = [](CSyncSessionRegistry& registry, int32_t sessionId) {
        EndSession(registry, sessionId, "a client did not answer within the call time limit", true,
                   true);
    };
    m_registry->SetSessionEvents(std::move(events));
}

CSyncEngine::~CSyncEngine() {
    log::Debug(kCategory, "Detaching ISyncDevice2");
    m_registry->DetachSyncDevice(m_sinkPoint.get());
}

// Common path of the four item calls: rebuild the object from the buffer, find the session, stamp
// the origin, then choose one of eight session methods by call and role. A null status pointer
// gives E_POINTER and an unreadable buffer E_FAIL, both before the session is looked up and with
// the status untouched.
HRESULT CSyncEngine::ItemMethod(ItemCall call, int32_t dSessionId, const Blob& pBuf,
                                int32_t* smlStatus) {
    // A client may release this object from inside a call-out of the operation below.
    const std::shared_ptr<CSyncEngine> self = shared_from_this();
    if (!smlStatus) {
        return E_POINTER;
    }
    std::unique_ptr<CXObject> item;
    if (!UndoSerialize(item, pBuf) || !item) {
        return E_FAIL;
    }
    // Indexed by the value of ItemCall, so the order has to follow the enumerators. The name is
    // used just for the log line of a denied call.
    static constexpr const char* kNames[] = {"Add", "Update", "Remove", "FailedItem"};
    std::shared_ptr<CSyncSession> session;
    if (const HRESULT found = FindOwnSession(dSessionId, kNames[static_cast<int>(call)], &session);
        FAILED(found)) {
        return found;
    }
    // Taken only once the caller is known to belong to the session, and held until the return, so
    // that it spans the whole session call.
    const CSyncSession::CallScope inUse(session);
    // The origin follows the role of the calling object and is set after deserialising, so an
    // origin carried in the client's buffer does not count.
    item->SetOrigin(m_deviceRole ? XORIGIN_DEVICE : XORIGIN_PIM);
    switch (call) {
        case ItemCall::Add:
            return m_deviceRole ? session->AddFromDevice(smlStatus, std::move(item))
                                : session->AddFromPim(smlStatus, std::move(item));
        case ItemCall::Update:
            return m_deviceRole ? session->UpdateFromDevice(smlStatus, std::move(item))
                                : session->UpdateFromPim(smlStatus, std::move(item));
        case ItemCall::Remove:
            return m_deviceRole ? session->RemoveFromDevice(smlStatus, std::move(item))
                                : session->RemoveFromPim(smlStatus, std::move(item));
        case ItemCall::FailedItem:
            return m_deviceRole ? session->FailedItemFromDevice(smlStatus, std::move(item))
                                : session->FailedItemFromPim(smlStatus, std::move(item));
    }
    // Each case above returns, so this is reached only by a value that is none of the four
    // enumerators.
    return E_FAIL;
}

// Looks up a session and checks that this object takes part in it. An unknown id gives E_FAIL and
// a session of other clients E_ACCESSDENIED; the out pointer is empty after both, so a caller
// cannot go on with a session it was refused.
HRESULT CSyncEngine::FindOwnSession(int32_t dSessionId, const char* method,
                                    std::shared_ptr<CSyncSession>* session) {
    std::shared_ptr<CSyncSession> found = m_registry->FindSession(dSessionId);
    if (!found) {
        session->reset();
        return E_FAIL;
    }
    // A device object must be the very one that opened the session, while a PIM object is compared
    // with the registry's one PIM proxy, whatever the session. A device object whose own session
    // has gone is therefore refused in a session opened by another device.
    const bool takesPart = m_deviceRole ? found->GetDeviceSinkPoint() == m_sinkPoint
                                        : m_registry->GetPimProxy() == m_sinkPoint;
    if (!takesPart) {
        log::Warning(kCategory,
                     "%s: the calling object takes no part in session %d. Access denied.", method,
                     dSessionId);
        session->reset();
        return E_ACCESSDENIED;
    }
    *session = std::move(found);
    return S_OK;
}

HRESULT CSyncEngine::Add(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) {
    return Guarded("Add", [&]() -> HRESULT {
        log::Debug(kCategory, "Add");
        return ItemMethod(ItemCall::Add, dSessionId, pBuf, smlStatus);
    });
}

HRESULT CSyncEngine::Update(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) {
    return Guarded("Update", [&]() -> HRESULT {
        log::Debug(kCategory, "Update");
        return ItemMethod(ItemCall::Update, dSessionId, pBuf, smlStatus);
    });
}

HRESULT CSyncEngine::Remove(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) {
    // The tracer sits in braces of its own, so it is destroyed before ItemMethod starts and does
    // not span the item's processing.
    return Guarded("Remove", [&]() -> HRESULT {
        { FunctionTracer trace(kCategory, "Remove"); }
        return ItemMethod(ItemCall::Remove, dSessionId, pBuf, smlStatus);
    });
}

HRESULT CSyncEngine::FailedItem(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) {
    return Guarded("FailedItem", [&]() -> HRESULT {
        { FunctionTracer trace(kCategory, "FailedItem"); }
        return ItemMethod(ItemCall::FailedItem, dSessionId, pBuf, smlStatus);
    });
}

// Handles one object type of a session. An id that names a live session continues it, in either
// role, provided the caller belongs to it; an id that names none leads to a new session with the
// caller as its device, unless one of the refusals below applies.
HRESULT CSyncEngine::SyncReq(int32_t* dSessionId, const Text& bstrDID, const Text& bstrLastAnchor,
                             const Text& bstrNextAnchor, int32_t dObjectType, Text* bstrSyncType,
                             const Text& bstrCred, int32_t* smlStatus) {
    return Guarded("SyncReq", [&]() -> HRESULT {
        log::Debug(kCategory, "SyncReq");
        const std::shared_ptr<CSyncEngine> self = shared_from_this();
        if (!dSessionId || !bstrSyncType || !smlStatus) {
            return E_POINTER;
        }
        // The parameters are references that may point into the caller's storage, and other calls
        // can come in before they are used, so the request works on copies. The sync type goes in
        // and out: it is read here, may be changed by the session and is written back at the end.
        const Text did = bstrDID;
        const Text lastAnchor = bstrLastAnchor;
        const Text nextAnchor = bstrNextAnchor;
        const Text credentials = bstrCred;
        Text syncType = *bstrSyncType;
        // Cleared so that GetErrorInfo does not report the hint of an earlier request. Busy and
        // denied requests leave it empty.
        m_errorInfo.clear();

        std::shared_ptr<CSyncSession> session = m_registry->FindSession(*dSessionId);
        if (session && FAILED(FindOwnSession(*dSessionId, "SyncReq", &session))) {
            return E_ACCESSDENIED;
        }
        // Concerns only an object that already has the device role; one without it goes on to the
        // block below even when its id has been issued before.
        if (!session && m_deviceRole && CSyncSessionRegistry::WasIssued(*dSessionId)) {
            // The device client goes on with a session that has ended meanwhile (aborted by the
            // engine, or its PIM gone): a new session for this one database would take the
            // device's changes of it alone, while the device holds the whole exchange for done.
            log::Error(kCategory,
                       "SyncReq of device %s names session %d, which has ended: refused with "
                       "status %d (a new session starts with session id 0)",
                       did, *dSessionId, SML_STATUS_FAILED);
            *smlStatus = SML_STATUS_FAILED;
            return E_FAIL;
        }
        if (!session) {
            // One session at a time: another client's open session, or one being opened or
            // ended right now, refuses the request, which changes nothing; the client retries
            // later. The open session's own device client starting over ends that session first.
            m_registry->MarkDeviceClient(m_sinkPoint.get());
            const std::shared_ptr<CSyncSession> open = m_registry->GetOpenSession();
            // With no session open the request goes on; with one opened by this same client it
            // goes on and ends that one first; with one of another client it is refused. While
            // sessions are changing it is refused in each of these cases, which also stops a
            // client that calls back in during the change from opening a second session.
            if (m_registry->IsChangingSessions() ||
                (open && open->GetDeviceSinkPointId() != m_sinkPoint.get())) {
                if (open) {
                    log::Warning(kCategory,
                                 "SyncReq of device %s refused with status %d (busy, retry "
                                 "later): session %d is open",
                                 did, SML_STATUS_BUSY, open->GetSessionId());
                } else {
                    log::Warning(kCategory,
                                 "SyncReq of device %s refused with status %d (busy, retry "
                                 "later): a session is being opened or ended",
                                 did, SML_STATUS_BUSY);
                }
                *smlStatus = SML_STATUS_BUSY;
                // The refusal is in the status, not in the HRESULT: a caller that tests only for
                // failure would take it for an accepted request. Session id and sync type keep the
                // values passed in.
                return S_OK;
            }
            // Ending the open session and creating the new one may wait for clients (the PIM's
            // SyncDone, the sync controller's lookup of the device), which lets other calls in.
            const CSyncSessionRegistry::ChangeScope opening(*m_registry);
            if (open) {
                // The device client is the one calling, so only the PIM is told. EndSession opens
                // a ChangeScope inside the one held here, so these scopes have to nest.
                EndSession(*m_registry, open->GetSessionId(),
                           "its device client opens a new session", false, true);
            }
            // The registry supplies the id. The session gets only a weak reference to the registry
            // that holds it, so this link makes no ownership cycle.
            session = m_registry->CreateSession(
                [](int32_t id, std::weak_ptr<CSyncSessionRegistry> registry) {
                    return std::make_shared<CSyncSession>(id, std::move(registry));
                });
            if (!session) {
                return E_FAIL;
            }
            // These three steps make the caller the session's device and must come before the
            // session is used: FindOwnSession compares exactly this sink point in later calls, and
            // the role chooses SyncReqFromDevice below. Nothing here takes the role back if the
            // session then refuses the request.
            m_registry->SetDeviceProxy(m_sinkPoint);
            session->SetDeviceSinkPoint(m_sinkPoint);
            m_deviceRole = true;
        }
        // From here on the caller receives the session id and the sync type even when the session
        // refuses the request, since both are written whatever the result is.
        const CSyncSession::CallScope inUse(session);
        *dSessionId = session->GetSessionId();
        const HRESULT hr =
            m_deviceRole ? session->SyncReqFromDevice(did, lastAnchor, nextAnchor, dObjectType,
                                                      syncType, credentials, smlStatus)
                         : session->SyncReqFromPim(did, lastAnchor, nextAnchor, dObjectType,
                                                   syncType, credentials, smlStatus);
        *bstrSyncType = syncType;
        // Only a failed HRESULT brings a hint; a request answered with S_OK and an error status
        // leaves the text empty.
        if (FAILED(hr)) {
            m_errorInfo = session->GetRefusalHint();
        }
        return hr;
    });
}

// Gives the hint kept by the latest SyncReq, or an empty text when it left none. The other calls
// neither set nor clear it.
HRESULT CSyncEngine::GetErrorInfo(Text* description) {
    if (!description) {
        return E_POINTER;
    }
    *description = FromUtf8(m_errorInfo);
    return S_OK;
}

HRESULT CSyncEngine::AbortSync(int32_t dSessionId, int32_t smlStatus) {
    return Guarded("AbortSync", [&]() -> HRESULT {
        log::Debug(kCategory, "AbortSync");
        const std::shared_ptr<CSyncEngine> self = shared_from_this();
        std::shared_ptr<CSyncSession> session;
        if (const HRESULT found = FindOwnSession(dSessionId, "AbortSync", &session);
            FAILED(found)) {
            return found;
        }
        // A session already being aborted counts as gone: a client that answers the abort's
        // SyncDone with another AbortSync must not start the abort over and over.
        if (session->IsAborting()) {
            return E_FAIL;
        }
        const CSyncSession::CallScope inUse(session);
        // Set before the session is told to abort, because the clients can call back in during the
        // abort and the check above relies on this flag.
        session->SetAborting();
        const HRESULT hr = m_deviceRole ? session->AbortSyncFromDevice(smlStatus)
                                        : session->AbortSyncFromPim(smlStatus);
        // The session leaves the registry only after the abort has run, the reverse of EndSession.
        // The local reference keeps it alive until the CallScope, declared later and so destroyed
        // first, has ended.
        m_registry->RemoveSession(dSessionId);
        return hr;
    });
}

HRESULT CSyncEngine::DoSync(int32_t dSessionId, int32_t dObjectType, int32_t* smlStatus) {
    return Guarded("DoSync", [&]() -> HRESULT {
        log::Debug(kCategory, "DoSync");
        const std::shared_ptr<CSyncEngine> self = shared_from_this();
        if (!smlStatus) {
            return E_POINTER;
        }
        std::shared_ptr<CSyncSession> session;
        if (const HRESULT found = FindOwnSession(dSessionId, "DoSync", &session); FAILED(found)) {
            return found;
        }
        const CSyncSession::CallScope inUse(session);
        return m_deviceRole ? session->DoSyncFromDevice(dObjectType, smlStatus)
                            : session->DoSyncFromPim(dObjectType, smlStatus);
    });
}

HRESULT CSyncEngine::MapLUID(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                             const Text& bstrLUIDOld, const Text& bstrLUIDNew, int32_t* smlStatus) {
    return Guarded("MapLUID", [&]() -> HRESULT {
        log::Debug(kCategory, "MapLUID");
        const std::shared_ptr<CSyncEngine> self = shared_from_this();
        if (!smlStatus) {
            return E_POINTER;
        }
        std::shared_ptr<CSyncSession> session;
        if (const HRESULT found = FindOwnSession(dSessionId, "MapLUID", &session); FAILED(found)) {
            return found;
        }
        const CSyncSession::CallScope inUse(session);
        return m_deviceRole ? session->MapLUIDFromDevice(bstrDID, nObjectType, smlStatus,
                                                         bstrLUIDOld, bstrLUIDNew)
                            : session->MapLuidFromPim(bstrDID, nObjectType, smlStatus, bstrLUIDOld,
                                                      bstrLUIDNew);
    });
}

// Puts one database transaction around the base class's handling of the list, so that the row
// changes share a single commit. The database mutex is held all that time, so nothing reached from
// the base call may call a client.
HRESULT CSyncEngine::MapLUIDBatch(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                                  const std::vector<Text>& oldLuids,
                                  const std::vector<Text>& newLuids,
                                  std::vector<int32_t>& smlStatus, std::vector<HRESULT>& results) {
    // Stays empty when the id names no session, as there is then no database handle to batch on;
    // the base call runs all the same and reports the result. Being a local, the batch commits
    // after the base call has filled the result lists.
    std::optional<CSyncDatabaseMgr::CBatch> rows;
    if (std::shared_ptr<CSyncSession> session =
            m_registry ? m_registry->FindSession(dSessionId) : nullptr) {
        rows.emplace(session->GetContext().GetDatabase());
    }
    return ISyncEngine::MapLUIDBatch(dSessionId, bstrDID, nObjectType, oldLuids, newLuids,
                                     smlStatus, results);
}

// Does not itself take the session out of the registry, since the device may still send MapLUID
// calls after a good end. EndSession later tells the two cases apart by HasEndedWell.
HRESULT CSyncEngine::SyncDone(int32_t dSessionId, int32_t* smlStatus) {
    return Guarded("SyncDone", [&]() -> HRESULT {
        log::Debug(kCategory, "SyncDone");
        const std::shared_ptr<CSyncEngine> self = shared_from_this();
        if (!smlStatus) {
            return E_POINTER;
        }
        std::shared_ptr<CSyncSession> session;
        if (const HRESULT found = FindOwnSession(dSessionId, "SyncDone", &session); FAILED(found)) {
            return found;
        }
        const CSyncSession::CallScope inUse(session);
        return m_deviceRole ? session->SyncDoneFromDevice(smlStatus)
                            : session->SyncDoneFromPim(smlStatus);
    });
}

// Both forms of Advise attach the sink to the one sink point by which FindOwnSession also
// recognises this client.
HRESULT CSyncEngine::Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie) {
    return m_sinkPoint->Advise(std::move(sink), cookie);
}

HRESULT CSyncEngine::Advise2(std::shared_ptr<ISyncDevice2> sink, uint32_t options,
                             uint32_t* cookie) {
    return m_sinkPoint->Advise(std::move(sink), cookie, options);
}

HRESULT CSyncEngine::Unadvise(uint32_t cookie) {
    return m_sinkPoint->Unadvise(cookie);
}

// Passes false for the PIM flag, so a session ends only if this object's own sink point is its
// device or its PIM.
void CSyncEngine::OnClientGone() {
    const std::shared_ptr<CSyncEngine> self = shared_from_this();
    EndSessionsOf(*m_registry, m_sinkPoint.get(), false);
}

// Ends a session outside a client's AbortSync. It may be called more than once for the same id: an
// unknown session or one already being aborted is left alone. The two flags say which sides still
// have to hear of it.
void CSyncEngine::EndSession(CSyncSessionRegistry& registry, int32_t sessionId, const char* reason,
                             bool tellDevice, bool tellPim) {
    const std::shared_ptr<CSyncSession> session = registry.FindSession(sessionId);
    if (!session || session->IsAborting()) {
        return;
    }
    // Kept alive by these references while the sides are told (they may call back in). Until
    // they have been told no other session opens: its calls would reach a client still ending
    // this one.
    const std::shared_ptr<CSyncSessionRegistry> keep = registry.shared_from_this();
    const CSyncSessionRegistry::ChangeScope ending(registry);
    // Flag and removal both come before the clients are told. If the PIM answers SyncDone for
    // session 5 with AbortSync for 5, FindOwnSession no longer finds it and returns E_FAIL, so no
    // second abort starts.
    session->SetAborting();
    registry.RemoveSession(sessionId);
    // A session that ended well has nothing left to report; a failed SyncDone now would contradict
    // its result, so it is dropped silently.
    if (session->HasEndedWell()) {
        log::Info(kCategory, "Session %d is freed: %s.", sessionId, reason);
        return;
    }
    log::Error(kCategory, "Session %d is aborted: %s.", sessionId, reason);
    // Exceptions stop here because the callers end several sessions in a loop, and one client that
    // fails must not keep the remaining sessions open.
    try {
        if (tellPim) {
            if (std::shared_ptr<CSyncDeviceProxy> pim = session->GetPimSinkPoint()) {
                pim->Fire_SyncDone(sessionId, SML_STATUS_FAILED);
            }
        }
        if (tellDevice) {
            if (std::shared_ptr<CSyncDeviceProxy> device = session->GetDeviceSinkPoint()) {
                device->Fire_SyncDone(sessionId, SML_STATUS_FAILED);
            }
        }
    } catch (const std::exception& e) {
        log::Error(kCategory, "Telling the clients that session %d ended failed: %s", sessionId,
                   e.what());
    } catch (...) {
        log::Error(kCategory, "Telling the clients that session %d ended failed", sessionId);
    }
}

// Ends the sessions whose clients have been silent for the limit or longer: with a limit of 60000
// ms, a session idle for exactly 60000 ms is ended and one idle for 59999 ms stays. One clock
// reading serves them all.
void CSyncEngine::EndIdleSessions(CSyncSessionRegistry& registry, std::chrono::milliseconds limit) {
    const auto now = Clock().Steady();
    std::vector<int32_t> idle;
    for (const std::shared_ptr<CSyncSession>& session : registry.GetSessions()) {
        if (!session->IsAborting() && session->IdleTime(now) >= limit) {
            idle.push_back(session->GetSessionId());
        }
    }
    const std::string reason = Format(
        "its clients made no call within the idle limit of %lld ms (SessionIdleTimeout)",
        static_cast<long long>(limit.count()));
    // Ending is kept apart from collecting because EndSession alters the registry and calls
    // clients. It looks each id up again, so a session that has gone in the meantime is skipped.
    for (const int32_t id : idle) {
        EndSession(registry, id, reason.c_str(), false, true);
    }
}

// Ends the sessions that a departed client took part in and tells the side that remains. With
// wasPim set, every session counts as the PIM's without comparing sink points.
void CSyncEngine::EndSessionsOf(CSyncSessionRegistry& registry, const CSyncDeviceProxy* sinkPoint,
                                bool wasPim) {
    std::vector<std::pair<int32_t, bool>> ended;  // id, whether the device client left
    for (const std::shared_ptr<CSyncSession>& session : registry.GetSessions()) {
        // Tested first, so a sink point that is both device and PIM of a session is listed once,
        // as the device. A session that ended well is listed too when its device leaves, as no
        // further MapLUID can come; EndSession then frees it without telling anyone.
        if (session->GetDeviceSinkPointId() == sinkPoint) {
            ended.emplace_back(session->GetSessionId(), true);
        } else if ((wasPim || session->GetPimSinkPointId() == sinkPoint) &&
                   !session->HasEndedWell()) {
            // A session that ended well stays for its device client's MapLUID calls.
            ended.emplace_back(session->GetSessionId(), false);
        }
    }
    for (const auto& [id, deviceLeft] : ended) {
        // The flag is used both ways round: when the device left, tellDevice is false and tellPim
        // true; when the PIM left, the reverse.
        EndSession(registry, id,
                   deviceLeft ? "the device client is gone" : "the PIM client is gone", !deviceLeft,
                   deviceLeft);
    }
}

}  // namespace halyard
