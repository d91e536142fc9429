#include "service/SyncDeviceWire.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "service/HalyardBus.h"
#include "service/NestedCall.h"
#include "service/WireValues.h"

namespace halyard::bus {

// Takes its own reference on the connection, so the caller keeps the one it passed. The single
// cancellable covers every waiting call of this proxy.
CDBusSyncDevice::CDBusSyncDevice(GDBusConnection* connection, std::string uniqueName,
                                 std::string path, int timeoutMs)
    : m_connection(G_DBUS_CONNECTION(g_object_ref(connection))),
      m_uniqueName(std::move(uniqueName)),
      m_path(std::move(path)),
      m_timeoutMs(timeoutMs),
      m_cancellable(g_cancellable_new()) {}

CDBusSyncDevice::~CDBusSyncDevice() = default;

// Cancelling ends the waits in progress and is also remembered: a cancelled GCancellable stays
// cancelled, so Call then refuses later calls without sending them.
void CDBusSyncDevice::Disconnect() {
    g_cancellable_cancel(m_cancellable.get());
}

// Sends one call and returns its reply, or null with *hr set to the failure. On success *hr is
// left alone, because the callee's own HRESULT is still packed in the reply and the caller unpacks
// it. `params` is consumed on every path, so callers can pass a fresh g_variant_new result and
// forget it. `replyType` has to describe the same tuple as the format string with which the caller
// unpacks the reply.
GVariantPtr CDBusSyncDevice::Call(const char* method, GVariant* params, const char* replyType,
                                  HRESULT* hr) {
    if (g_cancellable_is_cancelled(m_cancellable.get())) {
        RefSink(params);  // consumed like a sent one
        *hr = RPC_E_DISCONNECTED;
        return nullptr;
    }
    // Every method's first argument is the session id.
    GVariantPtr owned = RefSink(params);
    // Stays 0 when the first argument is missing or is not an int32, so such a call counts as one
    // of session 0.
    int32_t sessionId = 0;
    if (g_variant_n_children(owned.get()) > 0) {
        GVariantPtr first(g_variant_get_child_value(owned.get(), 0));
        if (g_variant_is_of_type(first.get(), G_VARIANT_TYPE_INT32)) {
            sessionId = g_variant_get_int32(first.get());
        }
    }
    // The separate flag is needed because 0 is a possible session id and could not stand for
    // "none". Example: GetData of session 4 times out; a following SyncDone of session 4 is posted
    // and returns RPC_E_TIMEOUT at once, while a call of session 5 still waits for its answer.
    if (m_silent && sessionId == m_silentSession) {
        // The client let a call of this session run out of time and has not called in since:
        // the call is still delivered, but nobody waits for its answer.
        g_dbus_connection_call(m_connection.get(), m_uniqueName.c_str(), m_path.c_str(),
                               kISyncDevice2, method, owned.get(), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
        *hr = RPC_E_TIMEOUT;
        return nullptr;
    }
    CallResult result =
        CallAndWait(m_connection.get(), m_uniqueName.c_str(), m_path.c_str(), kISyncDevice2, method,
                    owned.get(), G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                    m_timeoutMs, m_cancellable.get());
    if (!result.ok()) {
        *hr = HResultFromDBusError(result.error.get());
        // Only a timeout marks the session; other errors leave the next call free to wait again.
        // One session is remembered at a time, so a timeout in session 5 replaces session 4, whose
        // calls then wait again.
        if (*hr == RPC_E_TIMEOUT) {
            m_silent = true;
            m_silentSession = sessionId;
        }
        return nullptr;
    }
    return std::move(result.reply);
}

// Methods whose reply is (hr, status).
HRESULT CDBusSyncDevice::StatusCall(const char* method, GVariant* params, int32_t* status) {
    // The caller has already packed the current *status into `params`, so the value travels out
    // and back. If no reply arrives, *status keeps what the caller put there; if one arrives, it
    // is overwritten even when the returned hr is a failure.
    HRESULT hr = S_OK;
    GVariantPtr reply = Call(method, params, "(ii)", &hr);
    if (reply) {
        g_variant_get(reply.get(), "(ii)", &hr, status);
    }
    return hr;
}

// Example: session 7, object type 2 and status 0 go out as (7, 2, 0); a reply of (S_OK, "Phone",
// 5) sets the name to "Phone" and *status to 5. With a failed hr the name stays untouched, but
// *status is still 5.
HRESULT CDBusSyncDevice::GetDeviceName(int32_t sessionId, Text* deviceName, int32_t objectType,
                                       int32_t* status) {
    HRESULT hr = S_OK;
    GVariantPtr reply =
        Call("GetDeviceName", g_variant_new("(iii)", sessionId, objectType, *status), "(isi)", &hr);
    if (reply) {
        const char* name = nullptr;
        // "&s" borrows the string from the reply instead of copying it, so it has to be converted
        // while `reply` is alive.
        g_variant_get(reply.get(), "(i&si)", &hr, &name, status);
        if (SUCCEEDED(hr)) {
            *deviceName = FromUtf8(name);
        }
    }
    return hr;
}

HRESULT CDBusSyncDevice::Add(int32_t sessionId, int32_t objectType, const Blob& blob,
                             int32_t* status) {
    // Checked before packing: a blob that does not fit is refused locally, the client hears
    // nothing and *status is unchanged.
    if (!BlobFitsTheBus(blob)) {
        return E_INVALIDARG;
    }
    return StatusCall(
        "Add", g_variant_new("(ii@ayi)", sessionId, objectType, BlobToVariant(blob), *status),
        status);
}

HRESULT CDBusSyncDevice::Update(int32_t sessionId, int32_t objectType, const Blob& blob,
                                int32_t* status) {
    if (!BlobFitsTheBus(blob)) {
        return E_INVALIDARG;
    }
    return StatusCall(
        "Update", g_variant_new("(ii@ayi)", sessionId, objectType, BlobToVariant(blob), *status),
        status);
}

HRESULT CDBusSyncDevice::Remove(int32_t sessionId, int32_t objectType, const Text& luid,
                                int32_t* status) {
    // The temporary from ToUtf8 lives until the end of the full expression, and g_variant_new
    // copies the string, so passing c_str() is sound here and in the other methods.
    return StatusCall("Remove",
                      g_variant_new("(iisi)", sessionId, objectType, ToUtf8(luid).c_str(), *status),
                      status);
}

HRESULT CDBusSyncDevice::SyncReq(int32_t sessionId, int32_t* status, int32_t objectType,
                                 const Text& syncType, const Text& credentials,
                                 const Text& pimProgId) {
    // The wire order differs from the C++ order: status is the second parameter of the method but
    // the last member of the tuple, as in the other calls that carry it.
    return StatusCall(
        "SyncReq",
        g_variant_new("(iisssi)", sessionId, objectType, ToUtf8(syncType).c_str(),
                      ToUtf8(credentials).c_str(), ToUtf8(pimProgId).c_str(), *status),
        status);
}

HRESULT CDBusSyncDevice::GetData(int32_t sessionId, int32_t objectType, const Text& startTime,
                                 const Text& stopTime, const Text& filter,
                                 const std::vector<Text>& luids, int32_t* status) {
    // "@as" inserts the finished string array as one value; an empty list still has to be an array
    // for the tuple type to match.
    return StatusCall("GetData",
                      g_variant_new("(iisss@asi)", sessionId, objectType, ToUtf8(startTime).c_str(),
                                    ToUtf8(stopTime).c_str(), ToUtf8(filter).c_str(),
                                    TextsToVariant(luids), *status),
                      status);
}

HRESULT CDBusSyncDevice::SyncDone(int32_t sessionId, int32_t status) {
    HRESULT hr = S_OK;
    // Here status is input only, so the reply holds just the HRESULT.
    GVariantPtr reply = Call("SyncDone", g_variant_new("(ii)", sessionId, status), "(i)", &hr);
    if (reply) {
        g_variant_get(reply.get(), "(i)", &hr);
    }
    return hr;
}

HRESULT CDBusSyncDevice::Get(int32_t sessionId, const Text& luid, int32_t objectType, Blob* blob,
                             int32_t* status) {
    HRESULT hr = S_OK;
    GVariantPtr reply =
        Call("Get", g_variant_new("(isii)", sessionId, ToUtf8(luid).c_str(), objectType, *status),
             "(iayi)", &hr);
    if (reply) {
        // "@ay" hands out a new reference to the byte array, which is released below whether or
        // not hr succeeded. "@" belongs to the format string only, which is why the reply type
        // above is written "(iayi)".
        GVariant* bytes = nullptr;
        g_variant_get(reply.get(), "(i@ayi)", &hr, &bytes, status);
        if (SUCCEEDED(hr)) {
            *blob = BlobFromVariant(bytes);
        }
        g_variant_unref(bytes);
    }
    return hr;
}

HRESULT CDBusSyncDevice::RemoveAll(int32_t sessionId, int32_t objectType, int32_t* status) {
    return StatusCall("RemoveAll", g_variant_new("(iii)", sessionId, objectType, *status), status);
}

HRESULT CDBusSyncDevice::GetCapabilities(int32_t sessionId, int32_t objectType, Blob* blob,
                                         int32_t* status) {
    HRESULT hr = S_OK;
    GVariantPtr reply = Call("GetCapabilities",
                             g_variant_new("(iii)", sessionId, objectType, *status), "(iayi)", &hr);
    if (reply) {
        GVariant* bytes = nullptr;
        g_variant_get(reply.get(), "(i@ayi)", &hr, &bytes, status);
        // A failed call leaves the caller's blob as it was; the array in the reply is then
        // ignored.
        if (SUCCEEDED(hr)) {
            *blob = BlobFromVariant(bytes);
        }
        g_variant_unref(bytes);
    }
    return hr;
}

HRESULT CDBusSyncDevice::AddDeviceId(int32_t sessionId, const Text& deviceId, int32_t* status) {
    return StatusCall("AddDeviceId",
                      g_variant_new("(isi)", sessionId, ToUtf8(deviceId).c_str(), *status), status);
}

HRESULT CDBusSyncDevice::NotifyChanges(int32_t sessionId, int32_t objectType, int32_t changeKind,
                                       int32_t count) {
    HRESULT hr = S_OK;
    GVariantPtr reply =
        Call("NotifyChanges", g_variant_new("(iiii)", sessionId, objectType, changeKind, count),
             "(i)", &hr);
    if (reply) {
        g_variant_get(reply.get(), "(i)", &hr);
    }
    return hr;
}

namespace {

// What one call of a batch adds to a message: its blob and its LUID in UTF-8 (at most three
// bytes for one UTF-16 unit).
size_t CallBytes(const SinkItemCall& call) {
    return call.blob.size() + 3 * call.luid.size();
}

GVariant* ItemCallsToVariant(const std::vector<SinkItemCall>& calls, size_t begin, size_t end) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iisay)"));
    for (size_t i = begin; i < end; ++i) {
        const SinkItemCall& call = calls[i];
        g_variant_builder_add(&builder, "(iis@ay)", call.kind, call.objectType,
                              ToUtf8(call.luid).c_str(), BlobToVariant(call.blob));
    }
    return g_variant_builder_end(&builder);
}

}  // namespace

HRESULT CDBusSyncDevice::ItemBatch(int32_t sessionId, const std::vector<SinkItemCall>& calls,
                                   int32_t status, std::vector<SinkItemReply>& replies) {
    replies.clear();
    size_t begin = 0;
    while (begin < calls.size()) {
        if (!BlobFitsTheBus(calls[begin].blob)) {
            // As the per-item call: refused before it is sent.
            SinkItemReply refused;
            refused.hr = E_INVALIDARG;
            refused.status = status;
            replies.push_back(std::move(refused));
            return S_OK;
        }
        size_t end = begin;
        size_t bytes = 0;
        while (end < calls.size() && BlobFitsTheBus(calls[end].blob) &&
               (end == begin || bytes + CallBytes(calls[end]) <= kMaxBatchBytes)) {
            bytes += CallBytes(calls[end]);
            ++end;
        }
        HRESULT hr = S_OK;
        GVariantPtr reply = Call("ItemBatch",
                                 g_variant_new("(i@a(iisay)i)", sessionId,
                                               ItemCallsToVariant(calls, begin, end), status),
                                 "(ia(iiiay))", &hr);
        if (!reply) {
            return hr;
        }
        GVariant* list = nullptr;
        g_variant_get(reply.get(), "(i@a(iiiay))", &hr, &list);
        const size_t answered = std::min<size_t>(g_variant_n_children(list), end - begin);
        for (size_t i = 0; i < answered; ++i) {
            SinkItemReply item;
            GVariant* bytesValue = nullptr;
            g_variant_get_child(list, i, "(iii@ay)", &item.hr, &item.status, &item.getHr,
                                &bytesValue);
            item.current = BlobFromVariant(bytesValue);
            g_variant_unref(bytesValue);
            replies.push_back(std::move(item));
        }
        g_variant_unref(list);
        if (FAILED(hr)) {
            return hr;
        }
        // Stopped at a failing call, or answered nothing: the rest is not sent.
        if (answered == 0 || replies.back().hr != S_OK) {
            return S_OK;
        }
        status = replies.back().status;
        begin += answered;
    }
    return S_OK;
}

namespace {

using DeviceHandler = GVariant* (*)(ISyncDevice2&, GVariant*);

// The (hr, blob, status) reply; a blob the bus cannot carry makes it a failure without the blob.
GVariant* BlobReply(HRESULT hr, const Blob& blob, int32_t status) {
    // The sink's hr is replaced even if it was a success, since the caller would otherwise take
    // the empty array for the real data. The array itself cannot be left out, because the reply
    // type is fixed; status is passed on unchanged.
    if (!BlobFitsTheBus(blob)) {
        return g_variant_new("(i@ayi)", E_INVALIDARG, BlobToVariant({}), status);
    }
    return g_variant_new("(i@ayi)", hr, BlobToVariant(blob), status);
}

// The handlers start from the caller's status, so a sink that does not write it sends the same
// value back. If the sink fails, the name is normally still empty and goes out as an empty string,
// which keeps the reply type intact.
GVariant* ServeGetDeviceName(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, type = 0, status = 0;
    g_variant_get(p, "(iii)", &session, &type, &status);
    Text name;
    HRESULT hr = sink.GetDeviceName(session, &name, type, &status);
    return g_variant_new("(isi)", hr, ToUtf8(name).c_str(), status);
}

// Add and Update have the same signature and the same tuple, so one body serves both, with the
// member function chosen at compile time.
template <HRESULT (ISyncDevice2::*M)(int32_t, int32_t, const Blob&, int32_t*)>
GVariant* ServeBlobIn(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, type = 0, status = 0;
    GVariant* bytes = nullptr;
    g_variant_get(p, "(ii@ayi)", &session, &type, &bytes, &status);
    // Copied out before the array reference is dropped, so the sink works on a blob of its own.
    Blob blob = BlobFromVariant(bytes);
    g_variant_unref(bytes);
    HRESULT hr = (sink.*M)(session, type, blob, &status);
    return g_variant_new("(ii)", hr, status);
}

GVariant* ServeRemove(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, type = 0, status = 0;
    const char* luid = nullptr;
    // The borrowed string points into `p`, which has to outlive this conversion.
    g_variant_get(p, "(ii&si)", &session, &type, &luid, &status);
    HRESULT hr = sink.Remove(session, type, FromUtf8(luid), &status);
    return g_variant_new("(ii)", hr, status);
}

GVariant* ServeSyncReq(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, type = 0, status = 0;
    const char *syncType = nullptr, *cred = nullptr, *progId = nullptr;
    g_variant_get(p, "(ii&s&s&si)", &session, &type, &syncType, &cred, &progId, &status);
    HRESULT hr =
        sink.SyncReq(session, &status, type, FromUtf8(syncType), FromUtf8(cred), FromUtf8(progId));
    return g_variant_new("(ii)", hr, status);
}

GVariant* ServeGetData(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, type = 0, status = 0;
    const char *start = nullptr, *stop = nullptr, *filter = nullptr;
    GVariant* luids = nullptr;
    g_variant_get(p, "(ii&s&s&s@asi)", &session, &type, &start, &stop, &filter, &luids, &status);
    std::vector<Text> list = TextsFromVariant(luids);
    g_variant_unref(luids);
    HRESULT hr = sink.GetData(session, type, FromUtf8(start), FromUtf8(stop), FromUtf8(filter),
                              list, &status);
    return g_variant_new("(ii)", hr, status);
}

GVariant* ServeSyncDone(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, status = 0;
    g_variant_get(p, "(ii)", &session, &status);
    return g_variant_new("(i)", sink.SyncDone(session, status));
}

// The blob is packed whatever hr says; on a failure the calling proxy does not read it.
GVariant* ServeGet(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, type = 0, status = 0;
    const char* luid = nullptr;
    g_variant_get(p, "(i&sii)", &session, &luid, &type, &status);
    Blob blob;
    HRESULT hr = sink.Get(session, FromUtf8(luid), type, &blob, &status);
    return BlobReply(hr, blob, status);
}

GVariant* ServeRemoveAll(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, type = 0, status = 0;
    g_variant_get(p, "(iii)", &session, &type, &status);
    HRESULT hr = sink.RemoveAll(session, type, &status);
    return g_variant_new("(ii)", hr, status);
}

GVariant* ServeGetCapabilities(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, type = 0, status = 0;
    g_variant_get(p, "(iii)", &session, &type, &status);
    Blob blob;
    HRESULT hr = sink.GetCapabilities(session, type, &blob, &status);
    return BlobReply(hr, blob, status);
}

GVariant* ServeAddDeviceId(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, status = 0;
    const char* did = nullptr;
    g_variant_get(p, "(i&si)", &session, &did, &status);
    HRESULT hr = sink.AddDeviceId(session, FromUtf8(did), &status);
    return g_variant_new("(ii)", hr, status);
}

GVariant* ServeNotifyChanges(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, type = 0, kind = 0, count = 0;
    g_variant_get(p, "(iiii)", &session, &type, &kind, &count);
    return g_variant_new("(i)", sink.NotifyChanges(session, type, kind, count));
}

GVariant* ServeItemBatch(ISyncDevice2& sink, GVariant* p) {
    int32_t session = 0, status = 0;
    GVariant* list = nullptr;
    g_variant_get(p, "(i@a(iisay)i)", &session, &list, &status);
    std::vector<SinkItemCall> calls(g_variant_n_children(list));
    for (size_t i = 0; i < calls.size(); ++i) {
        const char* luid = nullptr;
        GVariant* bytes = nullptr;
        g_variant_get_child(list, i, "(ii&s@ay)", &calls[i].kind, &calls[i].objectType, &luid,
                            &bytes);
        calls[i].luid = FromUtf8(luid);
        calls[i].blob = BlobFromVariant(bytes);
        g_variant_unref(bytes);
    }
    g_variant_unref(list);

    std::vector<SinkItemReply> replies;
    size_t replyBytes = 0;
    HRESULT hr = S_OK;
    for (size_t begin = 0; begin < calls.size();) {
        // Calls that answer a blob go one at a time, while the reply has room for them.
        const auto answersBlob = [](const SinkItemCall& call) {
            return call.kind == SinkItemCall::REMOVE || call.kind == SinkItemCall::GET;
        };
        const bool blob = answersBlob(calls[begin]);
        if (blob && replyBytes >= kMaxBatchBytes) {
            break;  // the rest comes again in a new call
        }
        size_t end = begin + 1;
        while (!blob && end < calls.size() && !answersBlob(calls[end])) {
            ++end;
        }
        const std::vector<SinkItemCall> part(calls.begin() + static_cast<std::ptrdiff_t>(begin),
                                             calls.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<SinkItemReply> partReplies;
        hr = sink.ItemBatch(session, part, status, partReplies);
        if (partReplies.size() > part.size()) {
            partReplies.resize(part.size());
        }
        for (SinkItemReply& reply : partReplies) {
            // The whole reply stays one array the bus carries.
            constexpr size_t kReplyOverhead = 24;  // hr, status, getHr, length, alignment
            if (!reply.current.empty() &&
                replyBytes + reply.current.size() + kReplyOverhead > kMaxBlobSize) {
                reply.getHr = E_INVALIDARG;
                reply.current.clear();
            }
            replyBytes += reply.current.size() + kReplyOverhead;
            replies.push_back(std::move(reply));
        }
        if (FAILED(hr) || partReplies.size() < part.size() || replies.back().hr != S_OK) {
            break;
        }
        status = replies.back().status;
        begin = end;
    }

    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiiay)"));
    for (const SinkItemReply& reply : replies) {
        g_variant_builder_add(&builder, "(iii@ay)", reply.hr, reply.status, reply.getHr,
                              BlobToVariant(reply.current));
    }
    return g_variant_new("(i@a(iiiay))", hr, g_variant_builder_end(&builder));
}

struct DeviceMethod {
    const char* name;
    DeviceHandler handler;
};
constexpr DeviceMethod kDeviceMethods[] = {
    {"GetDeviceName", ServeGetDeviceName},
    {"Add", ServeBlobIn<&ISyncDevice2::Add>},
    {"Update", ServeBlobIn<&ISyncDevice2::Update>},
    {"Remove", ServeRemove},
    {"SyncReq", ServeSyncReq},
    {"GetData", ServeGetData},
    {"SyncDone", ServeSyncDone},
    {"Get", ServeGet},
    {"RemoveAll", ServeRemoveAll},
    {"GetCapabilities", ServeGetCapabilities},
    {"AddDeviceId", ServeAddDeviceId},
    {"NotifyChanges", ServeNotifyChanges},
    {"ItemBatch", ServeItemBatch},
};

}  // namespace

// Returns the reply tuple as a floating reference for the caller to consume, or null when no entry
// has that name. `params` has to have the method's argument type already, because the handlers
// unpack it without checking. The sink runs synchronously, so the reply exists only once it has
// returned.
GVariant* DispatchSyncDeviceCall(ISyncDevice2& sink, const char* method, GVariant* params) {
    for (const DeviceMethod& m : kDeviceMethods) {
        if (std::strcmp(m.name, method) == 0) {
            return m.handler(sink, params);
        }
    }
    return nullptr;
}

}  // namespace halyard::bus
