/*
 * Calls out to the advised sinks of one connection point, either one method at a time over every
 * slot or as a single queued batch. A per-item call-out runs through CallSinks, which holds a
 * FireScope, copies each sink's pointer, hands every answer to AfterSinkCall and reports a timeout
 * after the loop. Objects cross to a sink as blobs: serialised once before the calls, read back
 * once after them. A batch goes queue, Send, Take; the Takes must follow the queue order, because
 * a single position in the replies moves forward with them. Both routes share the slot list, the
 * firing depth and the logging helpers, so their log lines match.
 */
#include "session/SyncDeviceProxy.h"

#include <algorithm>
#include <utility>

#include "infra/Logger.h"
#include "session/SyncSessionRegistry.h"
#include "session/SyncSettings.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XSerialization.h"

namespace halyard {

namespace {
constexpr const char* kCategory = "vkx.syncdeviceproxy";
// Used by Fire_GetData alone; the other call-outs log their name under kCategory.
constexpr const char* kGetDataCategory = "syncengine.syncdeviceproxy";
// Handed to the logger as the format itself, with no arguments, so this text and the next must
// stay free of percent signs.
constexpr const char* kInvalidSink2 = "Invalid ISyncDevice2";
constexpr const char* kInvalidSink = "Invalid ISyncDevice";

// Counts first advises across all connection points of the process, from 1.
uint64_t g_adviseCounter = 0;

// HRESULT is signed, while %08X expects an unsigned value; E_FAIL thus prints as 0x80004005.
uint32_t Hex(HRESULT hr) {
    return static_cast<uint32_t>(hr);
}
}  // namespace

// Keeps the slots in place while call-outs run (a sink may unadvise re-entrantly); the outermost
// scope drops the slots emptied meanwhile.
class CSyncDeviceProxy::FireScope {
public:
    // A depth count and not a flag, because a sink can start another call-out from inside one:
    // depth goes 1, 2, 1, 0, and only the step to 0 may remove slots.
    explicit FireScope(CSyncDeviceProxy& proxy) : m_proxy(proxy) { ++m_proxy.m_firing; }
    ~FireScope() {
        if (--m_proxy.m_firing == 0) {
            // Erasing shifts later slots down, which would make an outer loop still counting by
            // index skip a sink. At depth 0 no such loop is left.
            std::erase_if(m_proxy.m_connections, [](const Connection& c) { return !c.sink; });
        }
    }
    // A copy would lower the depth a second time without having raised it.
    FireScope(const FireScope&) = delete;
    FireScope& operator=(const FireScope&) = delete;

private:
    CSyncDeviceProxy& m_proxy;
};

HRESULT CSyncDeviceProxy::Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie,
                                 uint32_t options) {
    if (!sink || !cookie) {
        return E_POINTER;
    }
    // Checked before a cookie is drawn, so a refused advise uses up no number and leaves *cookie
    // unwritten.
    if ((options & ~static_cast<uint32_t>(ADVISE_ITEM_BATCHES)) != 0) {
        return E_INVALIDARG;
    }
    *cookie = m_nextCookie++;
    // Set by the first advise only and kept when all sinks leave, so a later advise on the same
    // object does not change its place in the order.
    if (m_adviseOrder == 0) {
        m_adviseOrder = ++g_adviseCounter;
    }
    m_connections.push_back(Connection{*cookie, std::move(sink), options});
    return S_OK;
}

bool CSyncDeviceProxy::TakesItemBatches() const {
    // Counts slots, not live sinks: while a call-out runs, one live sink beside an emptied slot
    // still gives false. Send relies on this by using the front slot only.
    return m_connections.size() == 1 && m_connections.front().sink &&
           (m_connections.front().options & ADVISE_ITEM_BATCHES) != 0;
}

HRESULT CSyncDeviceProxy::Unadvise(uint32_t cookie) {
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        // An emptied slot keeps its cookie until it is dropped; testing the sink too makes a
        // second Unadvise of that cookie return E_INVALIDARG.
        if (it->cookie == cookie && it->sink) {
            if (m_firing > 0) {
                // Only the slot's reference goes. CallSinks and Send hold their own, so a sink
                // that unadvises itself stays alive until its method returns.
                it->sink.reset();
            } else {
                m_connections.erase(it);
            }
            return S_OK;
        }
    }
    return E_INVALIDARG;
}

// The copies share ownership, so the caller's sinks outlive an Unadvise that comes later.
std::vector<std::shared_ptr<ISyncDevice2>> CSyncDeviceProxy::EnumConnections() const {
    std::vector<std::shared_ptr<ISyncDevice2>> sinks;
    for (const Connection& c : m_connections) {
        if (c.sink) {
            sinks.push_back(c.sink);
        }
    }
    return sinks;
}

// Leaves out emptied slots, so during a call-out it can be lower than the number of devices that
// CallSinks logs.
int32_t CSyncDeviceProxy::GetConnectionCount() const {
    return static_cast<int32_t>(EnumConnections().size());
}

// Steps 2 and 3 of every call-out: call each advised sink in order, keep the last result, log
// the failing ones. The slot count is taken once: sinks advised during the loop are not called.
template <class Call>
HRESULT CSyncDeviceProxy::CallSinks(const char* name, const char* invalidText, int32_t sessionId,
                                    Call&& call) {
    FireScope scope(*this);
    const size_t count = m_connections.size();
    log::Debug(kCategory, "%d sync devices attached", static_cast<int32_t>(count));
    // Starts as the answer for no sinks. An emptied slot leaves it alone: results E_FAIL, then an
    // empty slot, give E_FAIL, whereas E_FAIL, then S_OK, give S_OK.
    HRESULT result = S_OK;
    bool timedOut = false;
    for (size_t i = 0; i < count; ++i) {
        // Looked up by index on each pass, since an Advise made by a sink can reallocate the
        // vector and invalidate iterators and references. The local copy keeps the sink alive for
        // the call.
        std::shared_ptr<ISyncDevice2> sink =
            i < m_connections.size() ? m_connections[i].sink : nullptr;
        if (!sink) {
            log::Debug(kCategory, invalidText);
            continue;
        }
        result = call(*sink);
        AfterSinkCall(name, i, result, &timedOut);
    }
    // The flag outlasts later successes: a timeout from the first of two sinks is reported even
    // when the second returns S_OK. It is reported once per call-out, however many sinks timed
    // out.
    if (timedOut) {
        AfterTimeout(name, sessionId);
    }
    return result;
}

void CSyncDeviceProxy::AfterSinkCall(const char* name, size_t index, HRESULT result,
                                     bool* timedOut) {
    // RPC_E_TIMEOUT is itself a failure code, so a timeout gets this line as well as setting the
    // flag, which is never cleared here.
    if (FAILED(result)) {
        log::Debug(kCategory, "%s failed for CP %d returned 0x%08X", name,
                   static_cast<int32_t>(index), Hex(result));
    }
    if (result == RPC_E_TIMEOUT) {
        *timedOut = true;
    }
}

// A client that let a call run out of its time limit ends the session the call was for.
void CSyncDeviceProxy::AfterTimeout(const char* name, int32_t sessionId) {
    log::Error(kCategory, "%s: the client did not answer within the call time limit", name);
    // With no registry to be had, the timeout is only logged.
    if (std::shared_ptr<CSyncSessionRegistry> registry = CSyncSessionRegistry::Peek()) {
        registry->OnCallOutTimedOut(sessionId);
    }
}

// Passes the result through unchanged, success codes other than S_OK included.
HRESULT CSyncDeviceProxy::Done(const char* name, HRESULT result) {
    log::Debug(kCategory, "%s done", name);
    return result;
}

HRESULT CSyncDeviceProxy::Fire_GetDeviceName(int32_t sessionId, Text* deviceName,
                                             int32_t objectType, int32_t* status) {
    constexpr const char* kName = "Fire_GetDeviceName";
    log::Debug(kCategory, kName);
    // The sinks run one after another on the same output pointers, so what a later sink writes
    // replaces what an earlier one wrote.
    const HRESULT hr = CallSinks(kName, kInvalidSink2, sessionId, [&](ISyncDevice2& sink) {
        return sink.GetDeviceName(sessionId, deviceName, objectType, status);
    });
    return Done(kName, hr);
}

HRESULT CSyncDeviceProxy::SendItem(const char* name, bool update, int32_t sessionId,
                                   const CXObject& item, int32_t* status) {
    Blob blob;
    // Done ahead of the first log line, so an item that cannot be serialised leaves no trace of a
    // call-out here. All sinks then receive the same blob.
    if (!DoSerialize(item, blob)) {
        return E_FAIL;
    }
    log::Debug(kCategory, name);
    const int32_t objectType = item.GetType();
    const HRESULT hr = CallSinks(name, kInvalidSink2, sessionId, [&](ISyncDevice2& sink) {
        return update ? sink.Update(sessionId, objectType, blob, status)
                      : sink.Add(sessionId, objectType, blob, status);
    });
    return Done(name, hr);
}

HRESULT CSyncDeviceProxy::Fire_Add(int32_t sessionId, const CXObject& item, int32_t* status) {
    return SendItem("Fire_Add", false, sessionId, item, status);
}

HRESULT CSyncDeviceProxy::Fire_Update(int32_t sessionId, const CXObject& item, int32_t* status) {
    return SendItem("Fire_Update", true, sessionId, item, status);
}

HRESULT CSyncDeviceProxy::Fire_Remove(int32_t sessionId, int32_t objectType, const Text& luid,
                                      int32_t* status) {
    constexpr const char* kName = "Fire_Remove";
    log::Debug(kCategory, kName);
    const HRESULT hr = CallSinks(kName, kInvalidSink2, sessionId, [&](ISyncDevice2& sink) {
        return sink.Remove(sessionId, objectType, luid, status);
    });
    return Done(kName, hr);
}

HRESULT CSyncDeviceProxy::Fire_SyncReq(int32_t sessionId, int32_t* status, int32_t objectType,
                                       const Text& syncType, const Text& credentials,
                                       const Text& pimProgId) {
    constexpr const char* kName = "Fire_SyncReq";
    log::Debug(kCategory, kName);
    const HRESULT hr = CallSinks(kName, kInvalidSink2, sessionId, [&](ISyncDevice2& sink) {
        return sink.SyncReq(sessionId, status, objectType, syncType, credentials, pimProgId);
    });
    return Done(kName, hr);
}

HRESULT CSyncDeviceProxy::Fire_GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                                       const Text& stopTime, const Text& filter,
                                       const std::vector<Text>& luids, int32_t* status) {
    constexpr const char* kName = "Fire_GetData";
    FunctionTracer trace(kGetDataCategory, kName);
    // The LUID list is passed on but only hinted at by the dots in the log text.
    log::Info(kGetDataCategory,
              "Fire_GetData(SessionId=%d, XObjectType=%s, StartTime=%s, StopTime=%s, "
              "Filter=%s,...)",
              sessionId, GetSyncTypeName(objectType), startTime, stopTime, filter);
    // Returns directly, without Done, so no "done" line is written under kCategory.
    return CallSinks(kName, kInvalidSink, sessionId, [&](ISyncDevice2& sink) {
        return sink.GetData(sessionId, objectType, startTime, stopTime, filter, luids, status);
    });
}

HRESULT CSyncDeviceProxy::Fire_SyncDone(int32_t sessionId, int32_t status) {
    constexpr const char* kName = "Fire_SyncDone";
    log::Debug(kCategory, kName);
    const HRESULT hr = CallSinks(kName, kInvalidSink2, sessionId, [&](ISyncDevice2& sink) {
        return sink.SyncDone(sessionId, status);
    });
    return Done(kName, hr);
}

HRESULT CSyncDeviceProxy::Fire_Get(int32_t sessionId, const Text& luid, int32_t objectType,
                                   std::unique_ptr<CXObject>* item, int32_t* status) {
    constexpr const char* kName = "Fire_Get";
    log::Debug(kCategory, kName);
    Blob blob;
    const HRESULT hr = CallSinks(kName, kInvalidSink2, sessionId, [&](ISyncDevice2& sink) {
        return sink.Get(sessionId, luid, objectType, &blob, status);
    });
    // Tested before the blob is read: if an earlier sink filled the blob and the last one failed,
    // its content is not used. This exit and the next write no "done" line.
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<CXObject> read;
    if (!UndoSerialize(read, blob)) {
        log::Debug(kCategory, "Unserializsation failed");
        return E_FAIL;
    }
    // A null `item` still has the blob read, so an unreadable one is reported as E_FAIL either
    // way.
    if (item) {
        *item = std::move(read);
    }
    return Done(kName, hr);
}

HRESULT CSyncDeviceProxy::Fire_GetCapabilities(int32_t sessionId, int32_t objectType,
                                               std::unique_ptr<CXObjectCapabilities>* capabilities,
                                               int32_t* status) {
    constexpr const char* kName = "Fire_GetCapabilities";
    log::Debug(kCategory, kName);
    Blob blob;
    const HRESULT hr = CallSinks(kName, kInvalidSink2, sessionId, [&](ISyncDevice2& sink) {
        return sink.GetCapabilities(sessionId, objectType, &blob, status);
    });
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<CXObjectCapabilities> read;
    // The record is read into a local first, so the caller's pointer keeps its old value on
    // failure.
    if (!UndoSerialize(read, blob)) {
        log::Debug(kCategory, "Unserializsation failed");
        return E_FAIL;
    }
    if (capabilities) {
        *capabilities = std::move(read);
    }
    return Done(kName, hr);
}

HRESULT CSyncDeviceProxy::Fire_AddDeviceId(int32_t sessionId, const Text& deviceId,
                                           int32_t* status) {
    constexpr const char* kName = "Fire_AddDeviceId";
    log::Debug(kCategory, kName);
    const HRESULT hr = CallSinks(kName, kInvalidSink, sessionId, [&](ISyncDevice2& sink) {
        return sink.AddDeviceId(sessionId, deviceId, status);
    });
    return Done(kName, hr);
}

HRESULT CSyncDeviceProxy::Fire_NotifyChanges(int32_t sessionId, int32_t objectType,
                                             int32_t changeKind, int32_t count) {
    constexpr const char* kName = "Fire_NotifyChanges";
    log::Debug(kCategory, kName);
    const HRESULT hr = CallSinks(kName, kInvalidSink2, sessionId, [&](ISyncDevice2& sink) {
        return sink.NotifyChanges(sessionId, objectType, changeKind, count);
    });
    return Done(kName, hr);
}

// --- Item batches ---

CSyncDeviceProxy::CItemBatch::CItemBatch(CSyncDeviceProxy& proxy, int32_t sessionId)
    : m_proxy(proxy), m_sessionId(sessionId) {}

bool CSyncDeviceProxy::CItemBatch::QueueItem(int32_t kind, const CXObject& item) {
    SinkItemCall call;
    // On failure the local call is dropped before the byte count or the queue has changed, so the
    // queue holds no gap and the caller must not Take an answer for this item.
    if (!DoSerialize(item, call.blob)) {
        return false;
    }
    call.kind = kind;
    call.objectType = item.GetType();
    // Must come before the move on the next line, which takes the blob out of `call`.
    m_bytes += call.blob.size();
    m_calls.push_back(std::move(call));
    return true;
}

void CSyncDeviceProxy::CItemBatch::QueueLuid(int32_t kind, int32_t objectType, const Text& luid) {
    SinkItemCall call;
    call.kind = kind;
    call.objectType = objectType;
    call.luid = luid;
    // Text length is in UTF-16 units of two bytes, so a LUID of 36 units adds 72 to the total that
    // IsFull compares.
    m_bytes += luid.size() * sizeof(char16_t);
    m_calls.push_back(std::move(call));
}

void CSyncDeviceProxy::CItemBatch::Send(int32_t status) {
    // Keeps the front slot in place if the sink unadvises itself inside ItemBatch. The queue is
    // left as it is, since the Takes still need its size and kinds, and the reply position is not
    // rewound, so one batch object serves one Send.
    FireScope scope(m_proxy);
    m_sinkCount = static_cast<int32_t>(m_proxy.m_connections.size());
    std::shared_ptr<ISyncDevice2> sink =
        m_proxy.m_connections.empty() ? nullptr : m_proxy.m_connections.front().sink;
    m_replies.clear();
    // A sink that has gone since the calls were queued is treated as a failed batch, and every
    // Take then yields E_UNEXPECTED.
    m_batchHr = sink ? sink->ItemBatch(m_sessionId, m_calls, status, m_replies) : E_UNEXPECTED;
    if (m_replies.size() > m_calls.size()) {
        m_replies.resize(m_calls.size());  // answers to calls never made are not the sink's
    }
}

bool CSyncDeviceProxy::CItemBatch::IsAnsweredInTime() const {
    // Fewer replies than calls count as unanswered even when the batch itself succeeded. Other
    // failure codes inside a reply do not matter here.
    if (FAILED(m_batchHr) || m_replies.size() != m_calls.size()) {
        return false;
    }
    return std::none_of(m_replies.begin(), m_replies.end(), [](const SinkItemReply& reply) {
        // Both results are looked at because the reply to a REMOVE carries the Get's result in
        // getHr and the Remove's in hr.
        return reply.hr == RPC_E_TIMEOUT || reply.getHr == RPC_E_TIMEOUT;
    });
}

const SinkItemReply* CSyncDeviceProxy::CItemBatch::Current() const {
    // The pointer refers into m_replies and is valid until the next Send refills it.
    return m_next < m_replies.size() ? &m_replies[m_next] : nullptr;
}

HRESULT CSyncDeviceProxy::CItemBatch::Unanswered() const {
    // Always a failure code, which TakeGet depends on. With five calls, three replies and a batch
    // result of S_OK, the fourth and fifth Takes give E_UNEXPECTED.
    return FAILED(m_batchHr) ? m_batchHr : E_UNEXPECTED;
}

void CSyncDeviceProxy::CItemBatch::Replay(const char* name, HRESULT hr) const {
    log::Debug(kCategory, name);
    log::Debug(kCategory, "%d sync devices attached", m_sinkCount);
    bool timedOut = false;
    // Index 0 because a batch has just one sink. If the whole batch failed with RPC_E_TIMEOUT,
    // each Take without a reply passes through here and reports the timeout again.
    AfterSinkCall(name, 0, hr, &timedOut);
    if (timedOut) {
        AfterTimeout(name, m_sessionId);
    }
}

HRESULT CSyncDeviceProxy::CItemBatch::TakeItem(const char* name, int32_t* status) {
    const SinkItemReply* reply = Current();
    // Moves on even without a reply, so IsTaken becomes true once every call was taken, answered
    // or not.
    ++m_next;
    const HRESULT hr = reply != nullptr ? reply->hr : Unanswered();
    if (reply != nullptr && status != nullptr) {
        *status = reply->status;
    }
    Replay(name, hr);
    return Done(name, hr);
}

HRESULT CSyncDeviceProxy::CItemBatch::TakeGet(std::unique_ptr<CXObject>* item) {
    constexpr const char* kName = "Fire_Get";
    // The Get and the Remove of one call share its reply: TakeRemove moves on.
    const SinkItemReply* reply = Current();
    // For a queue of REMOVE a, GET b the position goes 0 after TakeGet, 1 after TakeRemove, 2
    // after the second TakeGet. A REMOVE therefore needs its TakeRemove even when its Get failed,
    // or the next Take would read the wrong reply.
    if (m_next < m_calls.size() && m_calls[m_next].kind == SinkItemCall::GET) {
        ++m_next;
    }
    const HRESULT hr = reply != nullptr ? reply->getHr : Unanswered();
    Replay(kName, hr);
    // Also guards the use of `reply` below: a missing reply gives a failure code and leaves here.
    if (FAILED(hr)) {
        return hr;
    }
    std::unique_ptr<CXObject> read;
    if (!UndoSerialize(read, reply->current)) {
        log::Debug(kCategory, "Unserializsation failed");
        return E_FAIL;
    }
    if (item) {
        *item = std::move(read);
    }
    return Done(kName, hr);
}

HRESULT CSyncDeviceProxy::CItemBatch::TakeRemove(int32_t* status) {
    // Reads the hr and status of the reply whose getHr TakeGet has already used, then steps past
    // it.
    return TakeItem("Fire_Remove", status);
}

}  // namespace halyard
