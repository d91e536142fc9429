// CSyncDeviceProxy: the connection point of one SyncEngine object. It holds the sinks that the
// object's client advised (in advise order) and offers one call-out per sink method: each calls
// that method on every advised sink in order, logs each failing sink without stopping, and hands
// back the last sink's result (S_OK when no sink is advised). With several sinks the last one's
// HRESULT and status win; for Get and GetCapabilities only the last sink's blob is used.
//
// Call-outs are synchronous; a sink may call back into the engine during one, also to advise or
// unadvise on this same connection point. A slot whose sink was unadvised while a call-out runs
// stays empty until the call-out has returned ("Invalid ISyncDevice2" is logged for it).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/HResult.h"
#include "platform/Text.h"
#include "session/SyncInterfaces.h"

namespace halyard {

class CXObject;
class CXObjectCapabilities;

class CSyncDeviceProxy {
public:
    CSyncDeviceProxy() = default;
    CSyncDeviceProxy(const CSyncDeviceProxy&) = delete;
    CSyncDeviceProxy& operator=(const CSyncDeviceProxy&) = delete;

    // Connection point. Advise appends the sink and gives its cookie (from 1, never reused);
    // E_POINTER for a null sink or cookie. Unadvise of an unknown cookie: E_INVALIDARG
    // (CONNECT_E_NOCONNECTION on the original platform).
    // `options` are the sink's AdviseOption bits (E_INVALIDARG, nothing advised, for others).
    HRESULT Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie, uint32_t options = 0);
    HRESULT Unadvise(uint32_t cookie);
    // The advised sinks, in advise order.
    std::vector<std::shared_ptr<ISyncDevice2>> EnumConnections() const;
    int32_t GetConnectionCount() const;
    // When this connection point got its first sink, as a process-wide order number (a later
    // first advise has a larger one); 0 while no sink was ever advised.
    uint64_t GetAdviseOrder() const { return m_adviseOrder; }

    HRESULT Fire_GetDeviceName(int32_t sessionId, Text* deviceName, int32_t objectType,
                               int32_t* status);
    // Serialise the item and pass its object type; E_FAIL without any call when the item
    // cannot be serialised. REQUIRES: item present.
    HRESULT Fire_Add(int32_t sessionId, const CXObject& item, int32_t* status);
    HRESULT Fire_Update(int32_t sessionId, const CXObject& item, int32_t* status);
    HRESULT Fire_Remove(int32_t sessionId, int32_t objectType, const Text& luid, int32_t* status);
    HRESULT Fire_SyncReq(int32_t sessionId, int32_t* status, int32_t objectType,
                         const Text& syncType, const Text& credentials, const Text& pimProgId);
    HRESULT Fire_GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                         const Text& stopTime, const Text& filter, const std::vector<Text>& luids,
                         int32_t* status);
    HRESULT Fire_SyncDone(int32_t sessionId, int32_t status);
    // The item of the last sink's blob in `item` (left empty on failure). A negative result of
    // the last sink is returned as it is; a blob that cannot be read gives E_FAIL after
    // "Unserializsation failed". With no sink advised the empty blob gives E_FAIL.
    HRESULT Fire_Get(int32_t sessionId, const Text& luid, int32_t objectType,
                     std::unique_ptr<CXObject>* item, int32_t* status);
    // As Fire_Get, for the capability record.
    HRESULT Fire_GetCapabilities(int32_t sessionId, int32_t objectType,
                                 std::unique_ptr<CXObjectCapabilities>* capabilities,
                                 int32_t* status);
    HRESULT Fire_AddDeviceId(int32_t sessionId, const Text& deviceId, int32_t* status);
    HRESULT Fire_NotifyChanges(int32_t sessionId, int32_t objectType, int32_t changeKind,
                               int32_t count);

    // True when the engine's item calls (those of the send phase, the Gets of the last
    // synchronised copies of updates) may go to this connection point as batches (CItemBatch):
    // exactly one sink is advised, and it takes them (ADVISE_ITEM_BATCHES).
    bool TakesItemBatches() const;

    // A batch of item calls (Fire_Add, Fire_Update, Fire_Get followed by Fire_Remove, and
    // Fire_Get alone) to the one sink of a connection point that takes batches. The calls are
    // queued, sent in one ItemBatch call (Send), and then taken back one by one in their order:
    // each Take gives the result and status its per-item call-out would have given, and writes that
    // call-out's lines at the moment it is taken, so that the engine's log reads as with per-item
    // calls. A call the sink did not answer (it stopped after a failing call, or the batch failed)
    // gives the batch's failure, or E_UNEXPECTED when the batch succeeded, and leaves the
    // status as it was.
    class CItemBatch {
    public:
        // REQUIRES: proxy.TakesItemBatches().
        CItemBatch(CSyncDeviceProxy& proxy, int32_t sessionId);
        CItemBatch(const CItemBatch&) = delete;
        CItemBatch& operator=(const CItemBatch&) = delete;

        // Queue an Add or Update of the item; false (nothing queued) when the item cannot be
        // serialised, as its per-item call-out then makes no call.
        bool QueueAdd(const CXObject& item) { return QueueItem(SinkItemCall::ADD, item); }
        bool QueueUpdate(const CXObject& item) { return QueueItem(SinkItemCall::UPDATE, item); }
        // Queue the Get and the Remove of one item.
        void QueueRemove(int32_t objectType, const Text& luid) {
            QueueLuid(SinkItemCall::REMOVE, objectType, luid);
        }
        // Queue a Get alone.
        void QueueGet(int32_t objectType, const Text& luid) {
            QueueLuid(SinkItemCall::GET, objectType, luid);
        }
        size_t Size() const { return m_calls.size(); }
        // True when the batch holds as many calls or bytes as one batch should.
        bool IsFull() const { return m_calls.size() >= s_maxCalls || m_bytes >= kMaxBytes; }
        // The most calls of one batch, 250 unless a test sets fewer (0 restores it).
        static void SetMaxCallsForTests(size_t calls) { s_maxCalls = calls ? calls : kMaxCalls; }
        // The bytes of the queued blobs and LUIDs.
        size_t Bytes() const { return m_bytes; }

        // Sends the queued calls with `status` as the status sent in. REQUIRES: Size() > 0.
        void Send(int32_t status);

        // True when the sink answered every call and none of them ran out of its time limit:
        // taking the answers then calls nobody (no session is ended for a timeout).
        bool IsAnsweredInTime() const;
        // True when every answer was taken.
        bool IsTaken() const { return m_next >= m_calls.size(); }
        // The answers, in queue order (a Get and Remove gives TakeGet, then TakeRemove; a Get
        // alone TakeGet).
        HRESULT TakeAdd(int32_t* status) { return TakeItem("Fire_Add", status); }
        HRESULT TakeUpdate(int32_t* status) { return TakeItem("Fire_Update", status); }
        HRESULT TakeGet(std::unique_ptr<CXObject>* item);
        HRESULT TakeRemove(int32_t* status);

    private:
        // Enough to make the bus's cost per item small, few enough to bound the memory that
        // the serialised items take.
        static constexpr size_t kMaxCalls = 250;
        static constexpr size_t kMaxBytes = size_t{8} << 20;
        static inline size_t s_maxCalls = kMaxCalls;

        bool QueueItem(int32_t kind, const CXObject& item);
        void QueueLuid(int32_t kind, int32_t objectType, const Text& luid);
        HRESULT TakeItem(const char* name, int32_t* status);
        // The reply of the call being taken, or nullptr when the sink gave none.
        const SinkItemReply* Current() const;
        HRESULT Unanswered() const;
    // The lines CallSinks writes for the one sink's call, and its timeout handling, for an
    // answer that the batch brought.
    void Replay(const char* name, HRESULT hr) const;

        CSyncDeviceProxy& m_proxy;
        int32_t m_sessionId;
        std::vector<SinkItemCall> m_calls;
        std::vector<SinkItemReply> m_replies;
        size_t m_bytes = 0;
        HRESULT m_batchHr = S_OK;
        int32_t m_sinkCount = 0;
        size_t m_next = 0;
    };

private:
    struct Connection {
        uint32_t cookie = 0;
        std::shared_ptr<ISyncDevice2> sink;  // null once unadvised during a call-out
        uint32_t options = 0;
    };
    // The lines and the timeout handling that follow one sink's answer.
    static void AfterSinkCall(const char* name, size_t index, HRESULT result, bool* timedOut);
    static void AfterTimeout(const char* name, int32_t sessionId);
    class FireScope;
    // A call that one sink lets run out of its time limit (RPC_E_TIMEOUT) ends the session
    // `sessionId` (CSyncSessionRegistry::OnCallOutTimedOut) once every sink was called.
    template <class Call>
    HRESULT CallSinks(const char* name, const char* invalidText, int32_t sessionId, Call&& call);
    static HRESULT Done(const char* name, HRESULT result);
    HRESULT SendItem(const char* name, bool update, int32_t sessionId, const CXObject& item,
                     int32_t* status);

    std::vector<Connection> m_connections;
    uint32_t m_nextCookie = 1;
    uint64_t m_adviseOrder = 0;
    int32_t m_firing = 0;
};

}  // namespace halyard
