#include "client/HalyardClient.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "infra/Logger.h"
#include "platform/Registry.h"
#include "service/NestedCall.h"
#include "service/SyncDeviceWire.h"
#include "service/WireValues.h"

namespace halyard::client {

// Shared owner of the bus connection. It must hold a connection by the time it is destroyed,
// because the destructor flushes it without a check; Connect therefore builds a link only after
// the connection is open.
struct ClientLink {
    GObjectPtr<GDBusConnection> connection;

    // Runs when the last holder lets go. A remote object's destructor only queues its Release on
    // GDBus's worker thread, so without the blocking flush a process that exits right afterwards
    // could drop the message and leave the object alive in the service.
    ~ClientLink() {
        // Releases sent without waiting must reach the service.
        g_dbus_connection_flush_sync(connection.get(), nullptr, nullptr);
    }
};

namespace {

constexpr char kCategory[] = "client.halyard";
constexpr char kSinkPathPrefix[] = "/Norvane/Tidewell/HalyardClient/Sink/";
// Upper limit on how often CreateObject starts or finds the service and asks it for an object
// before it gives up.
constexpr int kCreateAttempts = 3;

// Numbers the sink paths of the whole process. It is shared by all engines because several of them
// may export on one connection, where two sinks at the same path would collide, and it is atomic
// because engines may be used from different threads.
std::atomic<uint64_t> g_nextSink{0};

bus::CallResult CallObject(ClientLink& link, const std::string& service, const std::string& path,
                           const char* interfaceName, const char* method, GVariant* params,
                           const char* replyType) {
    // NO_AUTO_START keeps the bus from launching a service on behalf of this call. An object path
    // means something only to the process that handed it out, so a call to a service that has gone
    // has to fail instead of waking a new one.
    return bus::CallAndWait(link.connection.get(), service.c_str(), path.c_str(), interfaceName,
                            method, params, G_VARIANT_TYPE(replyType),
                            G_DBUS_CALL_FLAGS_NO_AUTO_START, bus::kNoTimeout);
}

// Calls the bus daemon itself, which EnsureService uses to start the service and to learn who owns
// its name.
bus::CallResult CallBus(ClientLink& link, const char* method, GVariant* params,
                        const char* replyType) {
    return bus::CallAndWait(link.connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", method, params, G_VARIANT_TYPE(replyType),
                            G_DBUS_CALL_FLAGS_NONE, bus::kNoTimeout);
}

// Sends a call and runs `done` with the transport's HRESULT and the reply (null on failure) when
// the reply arrives on the thread-default context.
void CallObjectAsync(const std::shared_ptr<ClientLink>& link, const std::string& service,
                     const std::string& path, const char* interfaceName, const char* method,
                     GVariant* params, const char* replyType,
                     std::function<void(HRESULT, GVariant*)> done) {
    // State of one call in flight. It is allocated here, passed through GLib as a plain pointer,
    // and freed by the reply callback.
    struct Pending {
        std::shared_ptr<ClientLink> link;  // keeps the connection for the callback
        std::function<void(HRESULT, GVariant*)> done;
    };
    // The captures hold no remote object, only the link, so a caller may destroy the engine or
    // configuration object while its call is still running and will still get the callback.
    g_dbus_connection_call(
        link->connection.get(), service.c_str(), path.c_str(), interfaceName, method, params,
        G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, bus::kNoTimeout, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes the allocation back first, so that it is freed however the callback ends.
            // GDBus runs this function once per call, for failures as well as replies.
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariantPtr reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
            // Owns the error until the end of the callback; the plain pointer stays readable for
            // the HRESULT conversion below.
            GErrorPtr owned(error);
            if (pending->done) {
                // The reply is only lent to `done` and is released when this callback returns, so
                // `done` has to copy whatever text it wants to keep.
                pending->done(bus::HResultFromDBusError(error), reply.get());
            }
        },
        new Pending{link, std::move(done)});
}

// Runs `done` with E_INVALIDARG and the status sent in from the thread-default context, as for a
// reply: the answer to a call whose blob the bus cannot carry, which is not sent.
void FailFromTheLoop(StatusCallback done, int32_t smlStatus) {
    // Carries the callback and the status through the idle source, as Pending does for a real
    // call.
    struct Failed {
        StatusCallback done;
        int32_t status;
    };
    // Queuing the answer keeps one rule for every asynchronous method: `done` does not run before
    // the method has returned. A caller may therefore finish setting up its own state after the
    // call, even when the blob is refused at once.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* failed = static_cast<Failed*>(data);
            if (failed->done) {
                failed->done(E_INVALIDARG, failed->status);
            }
            // Removing the source makes the answer come once. Removal also triggers the destroy
            // function below, which frees Failed; the same function frees it if the context goes
            // away before the source has run, in which case `done` is not called.
            return G_SOURCE_REMOVE;
        },
        new Failed{std::move(done), smlStatus},
        [](gpointer data) { delete static_cast<Failed*>(data); });
    // The thread-default context of the calling thread is also where GDBus would deliver the
    // reply, so refused and sent calls call back in the same place.
    GMainContextPtr context(g_main_context_ref_thread_default());
    g_source_attach(source, context.get());
    // The context took its own reference when the source was attached; this drops the one from
    // g_idle_source_new.
    g_source_unref(source);
}

// Sends Release without waiting for the reply: a destructor must not re-enter its caller.
void SendRelease(ClientLink& link, const std::string& service, const std::string& path,
                 const char* interfaceName) {
    // With no callback given, GDBus marks the message as expecting no reply, so a failed Release
    // goes unnoticed here. The call returns once the message is queued; ~ClientLink sees to it
    // that it is sent.
    g_dbus_connection_call(link.connection.get(), service.c_str(), path.c_str(), interfaceName,
                           "Release", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
}

// --- the exported sink ---

struct SinkExport {
    // What GDBus hands back to OnSinkCall as user data. GDBus gets only a plain pointer, so the
    // entry in m_sinks has to keep this object alive as long as the registration exists.
    std::shared_ptr<ISyncDevice2> sink;
    std::string service;  // the only connection allowed to call it
};

// Answers one incoming call on an exported sink. Each way out answers the invocation exactly once,
// since GDBus passes its ownership to this function and the answering call uses it up.
void OnSinkCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                const gchar* methodName, GVariant* parameters, GDBusMethodInvocation* invocation,
                gpointer userData) {
    auto* exported = static_cast<SinkExport*>(userData);
    // On a message bus the daemon fills in the sender, and it is the caller's unique name. The
    // comparison works because EnsureService returns the unique name of the service and not its
    // well-known one; with the well-known name every call would be refused here.
    if (sender == nullptr || exported->service != sender) {
        g_dbus_method_invocation_return_dbus_error(invocation, bus::kErrorAccessDenied,
                                                   "The sink answers only the engine service");
        return;
    }
    bus::DispatchScope scope;
    std::shared_ptr<ISyncDevice2> sink = exported->sink;  // alive even if unadvised meanwhile
    GVariant* reply = nullptr;
    // The caller of this function is GLib's C code, which exceptions must not unwind through. Both
    // handlers leave `reply` null, and that leads to the error answer below.
    try {
        reply = bus::DispatchSyncDeviceCall(*sink, methodName, parameters);
    } catch (const std::exception& e) {
        log::Error(kCategory, "The sink's %s failed: %s", methodName, e.what());
    } catch (...) {
        log::Error(kCategory, "The sink's %s failed with an unknown exception", methodName);
    }
    // Reached after an exception and also when the dispatcher itself returns null. Without an
    // answer the service would be left waiting for its reply.
    if (reply == nullptr) {
        g_dbus_method_invocation_return_dbus_error(invocation, bus::kErrorUnexpected,
                                                   "The sink failed to complete the call");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, reply);
}

const GDBusInterfaceVTable kSinkVTable = {&OnSinkCall, nullptr, nullptr, {nullptr}};

}  // namespace

// ---------------------------------------------------------------------------------------------
// CRemoteSyncEngine

CRemoteSyncEngine::CRemoteSyncEngine(std::shared_ptr<ClientLink> link, std::string service,
                                     std::string path)
    : m_link(std::move(link)), m_service(std::move(service)), m_path(std::move(path)) {}

// Withdraws the sinks before the members are destroyed, because the registrations hold plain
// pointers to the SinkExport objects that m_sinks owns. No Unadvise is sent for them; the service
// learns only of the Release.
CRemoteSyncEngine::~CRemoteSyncEngine() {
    for (auto& [cookie, sink] : m_sinks) {
        g_dbus_connection_unregister_object(m_link->connection.get(), sink.registration);
    }
    SendRelease(*m_link, m_service, m_path, bus::kISyncEngine);
}

// Common path of the four single-item methods, which differ only in the method name. *smlStatus is
// both input and output: its value goes out with the call and is replaced only when a reply
// arrives, so after E_INVALIDARG or a transport failure it still holds what the caller put in.
HRESULT CRemoteSyncEngine::BlobCall(const char* method, int32_t dSessionId, const Blob& pBuf,
                                    int32_t* smlStatus) {
    if (!bus::BlobFitsTheBus(pBuf)) {
        return E_INVALIDARG;  // the bus would drop this connection for it
    }
    // The `@` in the format inserts the byte array as a finished variant, and the new tuple takes
    // over its floating reference, so nothing has to be released here. The same holds for the
    // other `@` formats in these calls.
    bus::CallResult r = CallObject(
        *m_link, m_service, m_path, bus::kISyncEngine, method,
        g_variant_new("(i@ayi)", dSessionId, bus::BlobToVariant(pBuf), *smlStatus), "(ii)");
    if (!r.ok()) {
        return bus::HResultFromDBusError(r.error.get());
    }
    // The transport worked, so the result is now the engine's own HRESULT, which may still be a
    // failure. The int32 in the reply is written straight into `hr`.
    HRESULT hr = S_OK;
    g_variant_get(r.reply.get(), "(ii)", &hr, smlStatus);
    return hr;
}

HRESULT CRemoteSyncEngine::Add(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) {
    return BlobCall("Add", dSessionId, pBuf, smlStatus);
}

HRESULT CRemoteSyncEngine::Update(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) {
    return BlobCall("Update", dSessionId, pBuf, smlStatus);
}

HRESULT CRemoteSyncEngine::Remove(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) {
    return BlobCall("Remove", dSessionId, pBuf, smlStatus);
}

HRESULT CRemoteSyncEngine::FailedItem(int32_t dSessionId, const Blob& pBuf, int32_t* smlStatus) {
    return BlobCall("FailedItem", dSessionId, pBuf, smlStatus);
}

// Sends items [begin, end) of a batch and spreads the answer over the caller's full-length
// vectors. It returns S_OK only if every item of the part got its own result; any other value
// tells the batch loops to stop.
HRESULT CRemoteSyncEngine::SendBatchPart(const char* method, GVariant* params, size_t begin,
                                         size_t end, std::vector<int32_t>& smlStatus,
                                         std::vector<HRESULT>& results) {
    bus::CallResult r =
        CallObject(*m_link, m_service, m_path, bus::kISyncEngine, method, params, "(iaiai)");
    HRESULT hr = E_FAIL;
    if (!r.ok()) {
        hr = bus::HResultFromDBusError(r.error.get());
    } else {
        GVariant* partResults = nullptr;
        GVariant* partStatuses = nullptr;
        // The `@ai` fields come out as new references, hence the two unrefs after the arrays are
        // copied.
        g_variant_get(r.reply.get(), "(i@ai@ai)", &hr, &partResults, &partStatuses);
        const std::vector<int32_t> hrs = bus::IntsFromVariant(partResults);
        const std::vector<int32_t> statuses = bus::IntsFromVariant(partStatuses);
        g_variant_unref(partResults);
        g_variant_unref(partStatuses);
        // The copy below indexes both arrays by the size of the part, so a shorter array would be
        // read past its end. If 5 items went out and 4 results came back, none of the 4 is used
        // and the part fails as a whole.
        if (hr == S_OK && (hrs.size() != end - begin || statuses.size() != end - begin)) {
            hr = E_UNEXPECTED;  // an answer that does not fit the question
        }
        if (hr == S_OK) {
            // The reply counts from the start of the part, the caller's vectors from the start of
            // the batch. For a part [3, 5), reply entry 0 belongs to item 3 and entry 1 to item 4.
            for (size_t i = begin; i < end; ++i) {
                results[i] = hrs[i - begin];
                smlStatus[i] = statuses[i - begin];
            }
            return S_OK;
        }
    }
    // Runs to the end of the batch and not just of the part, because the callers send nothing
    // after a failed part. With 10 items and a failure in part [4, 7), results 4 to 9 all get
    // `hr`, while 0 to 3 keep the answers they already have. The statuses from 4 on stay as the
    // caller passed them.
    for (size_t i = begin; i < results.size(); ++i) {
        results[i] = hr;
    }
    return hr;
}

// Splits a batch into calls of limited size. S_OK means that no part failed as a whole, not that
// every item succeeded, so the caller must still look through `results`. An empty batch gives S_OK
// without a call.
HRESULT CRemoteSyncEngine::BatchCall(const char* method, int32_t dSessionId,
                                     const std::vector<Blob>& items,
                                     std::vector<int32_t>& smlStatus,
                                     std::vector<HRESULT>& results) {
    // Cleared before the size check, so results left over from an earlier batch cannot be taken
    // for answers to a refused one.
    results.clear();
    if (items.size() != smlStatus.size()) {
        return E_INVALIDARG;
    }
    // E_INVALIDARG is the result an item keeps if it is skipped below as too large for the bus;
    // items that are sent have it overwritten by SendBatchPart.
    results.assign(items.size(), E_INVALIDARG);
    size_t begin = 0;
    while (begin < items.size()) {
        // An item that cannot travel is left out without failing its neighbours. If only item 2 of
        // 5 is too large, the parts are [0, 2) and [3, 5), and results[2] stays E_INVALIDARG.
        if (!bus::BlobFitsTheBus(items[begin])) {
            ++begin;  // the bus would drop this connection for it
            continue;
        }
        size_t end = begin;
        size_t bytes = 0;
        // Takes items while they fit the bus and their sum stays within kMaxBatchBytes. Blobs of
        // 60, 50 and 30 percent of that limit go out as two calls: 60 alone, since 110 would be
        // too much, then 50 and 30 together. The first item is taken whatever its size, so `end`
        // moves past `begin` and the outer loop makes progress.
        while (end < items.size() && bus::BlobFitsTheBus(items[end]) &&
               (end == begin || bytes + items[end].size() <= kMaxBatchBytes)) {
            bytes += items[end].size();
            ++end;
        }
        const std::vector<Blob> part(items.begin() + static_cast<std::ptrdiff_t>(begin),
                                     items.begin() + static_cast<std::ptrdiff_t>(end));
        const std::vector<int32_t> statuses(smlStatus.begin() + static_cast<std::ptrdiff_t>(begin),
                                            smlStatus.begin() + static_cast<std::ptrdiff_t>(end));
        const HRESULT hr =
            SendBatchPart(method,
                          g_variant_new("(i@aay@ai)", dSessionId, bus::BlobsToVariant(part),
                                        bus::IntsToVariant(statuses)),
                          begin, end, smlStatus, results);
        // Earlier parts have already been carried out by the service and are not undone. Their
        // results and statuses are in the vectors, so the caller can tell which items were dealt
        // with.
        if (hr != S_OK) {
            return hr;
        }
        begin = end;
    }
    return S_OK;
}

HRESULT CRemoteSyncEngine::AddBatch(int32_t dSessionId, const std::vector<Blob>& items,
                                    std::vector<int32_t>& smlStatus,
                                    std::vector<HRESULT>& results) {
    return BatchCall("AddBatch", dSessionId, items, smlStatus, results);
}

HRESULT CRemoteSyncEngine::UpdateBatch(int32_t dSessionId, const std::vector<Blob>& items,
                                       std::vector<int32_t>& smlStatus,
                                       std::vector<HRESULT>& results) {
    return BatchCall("UpdateBatch", dSessionId, items, smlStatus, results);
}

HRESULT CRemoteSyncEngine::RemoveBatch(int32_t dSessionId, const std::vector<Blob>& items,
                                       std::vector<int32_t>& smlStatus,
                                       std::vector<HRESULT>& results) {
    return BatchCall("RemoveBatch", dSessionId, items, smlStatus, results);
}

HRESULT CRemoteSyncEngine::FailedItemBatch(int32_t dSessionId, const std::vector<Blob>& items,
                                           std::vector<int32_t>& smlStatus,
                                           std::vector<HRESULT>& results) {
    return BatchCall("FailedItemBatch", dSessionId, items, smlStatus, results);
}

// Works like BatchCall, but with two parallel lists of texts in place of blobs. All three input
// vectors must have the same length, and entry i of each describes the same mapping.
HRESULT CRemoteSyncEngine::MapLUIDBatch(int32_t dSessionId, const Text& bstrDID,
                                        int32_t nObjectType, const std::vector<Text>& oldLuids,
                                        const std::vector<Text>& newLuids,
                                        std::vector<int32_t>& smlStatus,
                                        std::vector<HRESULT>& results) {
    results.clear();
    if (oldLuids.size() != newLuids.size() || oldLuids.size() != smlStatus.size()) {
        return E_INVALIDARG;
    }
    results.assign(oldLuids.size(), E_INVALIDARG);
    size_t begin = 0;
    while (begin < oldLuids.size()) {
        size_t end = begin;
        size_t bytes = 0;
        // Sizes are estimated from the UTF-16 lengths, without converting the texts first. An old
        // ID of 10 units and a new one of 12 count as 3 * 22 = 66 bytes; plain ASCII needs only
        // 22, so parts may come out smaller than the limit allows but the IDs in them do not
        // exceed it. As in BatchCall, the first pair is taken regardless of size.
        while (end < oldLuids.size() &&
               (end == begin ||
                bytes + 3 * (oldLuids[end].size() + newLuids[end].size()) <= kMaxBatchBytes)) {
            // UTF-8 takes at most three bytes for one UTF-16 unit.
            bytes += 3 * (oldLuids[end].size() + newLuids[end].size());
            ++end;
        }
        const auto first = static_cast<std::ptrdiff_t>(begin);
        const auto last = static_cast<std::ptrdiff_t>(end);
        const std::vector<Text> olds(oldLuids.begin() + first, oldLuids.begin() + last);
        const std::vector<Text> news(newLuids.begin() + first, newLuids.begin() + last);
        const std::vector<int32_t> statuses(smlStatus.begin() + first, smlStatus.begin() + last);
        // The temporary from ToUtf8 lives until the end of this full expression, and g_variant_new
        // copies the string before that, so passing c_str() is enough.
        const HRESULT hr =
            SendBatchPart("MapLUIDBatch",
                          g_variant_new("(isi@as@as@ai)", dSessionId, ToUtf8(bstrDID).c_str(),
                                        nObjectType, bus::TextsToVariant(olds),
                                        bus::TextsToVariant(news), bus::IntsToVariant(statuses)),
                          begin, end, smlStatus, results);
        if (hr != S_OK) {
            return hr;
        }
        begin = end;
    }
    return S_OK;
}

// The session ID, the sync type and the status are all in-out: they are sent with their current
// values and overwritten by the reply. All three pointers must therefore point to initialised
// values.
HRESULT CRemoteSyncEngine::SyncReq(int32_t* dSessionId, const Text& bstrDID,
                                   const Text& bstrLastAnchor, const Text& bstrNextAnchor,
                                   int32_t dObjectType, Text* bstrSyncType, const Text& bstrCred,
                                   int32_t* smlStatus) {
    bus::CallResult r = CallObject(
        *m_link, m_service, m_path, bus::kISyncEngine, "SyncReq",
        g_variant_new("(isssissi)", *dSessionId, ToUtf8(bstrDID).c_str(),
                      ToUtf8(bstrLastAnchor).c_str(), ToUtf8(bstrNextAnchor).c_str(), dObjectType,
                      ToUtf8(*bstrSyncType).c_str(), ToUtf8(bstrCred).c_str(), *smlStatus),
        "(iisi)");
    // Returns before touching the in-out values, so a call that failed on the way leaves them as
    // they were.
    if (!r.ok()) {
        return bus::HResultFromDBusError(r.error.get());
    }
    HRESULT hr = S_OK;
    const char* syncType = nullptr;
    // `&s` lends a pointer into the reply instead of copying, so the text has to be converted
    // while `r` still holds the reply.
    g_variant_get(r.reply.get(), "(ii&si)", &hr, dSessionId, &syncType, smlStatus);
    *bstrSyncType = FromUtf8(syncType);
    return hr;
}

// The status goes one way here: the reply carries only an HRESULT.
HRESULT CRemoteSyncEngine::AbortSync(int32_t dSessionId, int32_t smlStatus) {
    bus::CallResult r = CallObject(*m_link, m_service, m_path, bus::kISyncEngine, "AbortSync",
                                   g_variant_new("(ii)", dSessionId, smlStatus), "(i)");
    if (!r.ok()) {
        return bus::HResultFromDBusError(r.error.get());
    }
    HRESULT hr = S_OK;
    g_variant_get(r.reply.get(), "(i)", &hr);
    return hr;
}

HRESULT CRemoteSyncEngine::DoSync(int32_t dSessionId, int32_t dObjectType, int32_t* smlStatus) {
    bus::CallResult r =
        CallObject(*m_link, m_service, m_path, bus::kISyncEngine, "DoSync",
                   g_variant_new("(iii)", dSessionId, dObjectType, *smlStatus), "(ii)");
    if (!r.ok()) {
        return bus::HResultFromDBusError(r.error.get());
    }
    HRESULT hr = S_OK;
    g_variant_get(r.reply.get(), "(ii)", &hr, smlStatus);
    return hr;
}

HRESULT CRemoteSyncEngine::MapLUID(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                                   const Text& bstrLUIDOld, const Text& bstrLUIDNew,
                                   int32_t* smlStatus) {
    bus::CallResult r = CallObject(
        *m_link, m_service, m_path, bus::kISyncEngine, "MapLUID",
        g_variant_new("(isissi)", dSessionId, ToUtf8(bstrDID).c_str(), nObjectType,
                      ToUtf8(bstrLUIDOld).c_str(), ToUtf8(bstrLUIDNew).c_str(), *smlStatus),
        "(ii)");
    if (!r.ok()) {
        return bus::HResultFromDBusError(r.error.get());
    }
    HRESULT hr = S_OK;
    g_variant_get(r.reply.get(), "(ii)", &hr, smlStatus);
    return hr;
}

HRESULT CRemoteSyncEngine::SyncDone(int32_t dSessionId, int32_t* smlStatus) {
    bus::CallResult r = CallObject(*m_link, m_service, m_path, bus::kISyncEngine, "SyncDone",
                                   g_variant_new("(ii)", dSessionId, *smlStatus), "(ii)");
    if (!r.ok()) {
        return bus::HResultFromDBusError(r.error.get());
    }
    HRESULT hr = S_OK;
    g_variant_get(r.reply.get(), "(ii)", &hr, smlStatus);
    return hr;
}

HRESULT CRemoteSyncEngine::Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie) {
    return AdviseSink(std::move(sink), false, 0, cookie);
}

HRESULT CRemoteSyncEngine::Advise2(std::shared_ptr<ISyncDevice2> sink, uint32_t options,
                                   uint32_t* cookie) {
    return AdviseSink(std::move(sink), true, options, cookie);
}

// Exports the sink first and only then tells the service its path, so that the object can already
// be found when the service learns of it. The cookie handed to the caller is the one the service
// chose, and it is also the key in m_sinks.
HRESULT CRemoteSyncEngine::AdviseSink(std::shared_ptr<ISyncDevice2> sink, bool withOptions,
                                      uint32_t options, uint32_t* cookie) {
    if (!sink || cookie == nullptr) {
        return E_POINTER;
    }
    // The counter is raised before use, so the first sink of the process gets a path ending in /1.
    const std::string sinkPath = kSinkPathPrefix + std::to_string(++g_nextSink);
    GError* error = nullptr;
    // GDBus does not call a registration's methods once it is unregistered, so the export may
    // go with the registration.
    auto exported = std::make_shared<SinkExport>(SinkExport{std::move(sink), m_service});
    // Calls on the sink arrive in the thread-default main context of the thread that registers it,
    // so that context has to be run for the service to reach the sink. A return of 0 means that
    // the registration failed and `error` is set.
    guint registration = g_dbus_connection_register_object(
        m_link->connection.get(), sinkPath.c_str(), bus::InterfaceInfo(bus::kISyncDevice2),
        &kSinkVTable, exported.get(), nullptr, &error);
    if (registration == 0) {
        log::Error(kCategory, "Could not export the sink %s: %s", sinkPath, error->message);
        g_error_free(error);
        return E_FAIL;
    }
    bus::CallResult r = withOptions
                            ? CallObject(*m_link, m_service, m_path, bus::kISyncEngine, "Advise2",
                                         g_variant_new("(ou)", sinkPath.c_str(), options), "(iu)")
                            : CallObject(*m_link, m_service, m_path, bus::kISyncEngine, "Advise",
                                         g_variant_new("(o)", sinkPath.c_str()), "(iu)");
    // Starts out as the transport's result; if a reply came, the engine's own HRESULT replaces it.
    // One check below then covers both a lost call and a refusal.
    HRESULT hr = bus::HResultFromDBusError(r.error.get());
    uint32_t engineCookie = 0;
    if (r.ok()) {
        g_variant_get(r.reply.get(), "(iu)", &hr, &engineCookie);
    }
    // The service does not hold the sink, so the export is withdrawn and *cookie is left alone.
    // `exported` is freed on return, which is why the registration has to go first.
    if (FAILED(hr)) {
        g_dbus_connection_unregister_object(m_link->connection.get(), registration);
        return hr;
    }
    // From here on the map entry keeps the SinkExport alive for GDBus, until Unadvise or the
    // destructor takes the registration away.
    m_sinks[engineCookie] = ExportedSink{registration, sinkPath, std::move(exported)};
    *cookie = engineCookie;
    return hr;
}

// The description is written only if the engine reports success; otherwise the caller's text stays
// as it was.
HRESULT CRemoteSyncEngine::GetErrorInfo(Text* description) {
    if (!description) {
        return E_POINTER;
    }
    bus::CallResult r =
        CallObject(*m_link, m_service, m_path, bus::kISyncEngine, "GetErrorInfo", nullptr, "(is)");
    if (!r.ok()) {
        return bus::HResultFromDBusError(r.error.get());
    }
    HRESULT hr = S_OK;
    const char* text = nullptr;
    g_variant_get(r.reply.get(), "(i&s)", &hr, &text);
    if (SUCCEEDED(hr)) {
        *description = FromUtf8(text);
    }
    return hr;
}

// The service is asked first and the export goes only if it agrees. After a failure it may still
// hold the sink, and its calls must go on finding an object at that path. The cookie is not
// checked locally, so an unknown one is still sent and the service's answer is returned.
HRESULT CRemoteSyncEngine::Unadvise(uint32_t cookie) {
    bus::CallResult r = CallObject(*m_link, m_service, m_path, bus::kISyncEngine, "Unadvise",
                                   g_variant_new("(u)", cookie), "(i)");
    if (!r.ok()) {
        return bus::HResultFromDBusError(r.error.get());
    }
    HRESULT hr = S_OK;
    g_variant_get(r.reply.get(), "(i)", &hr);
    // Looked up after the call has returned, so the iterator does not have to survive whatever
    // happens to m_sinks during the wait.
    auto it = m_sinks.find(cookie);
    if (SUCCEEDED(hr) && it != m_sinks.end()) {
        // Unregisters before erasing, because erasing the entry drops the SinkExport that the
        // registration points to.
        g_dbus_connection_unregister_object(m_link->connection.get(), it->second.registration);
        m_sinks.erase(it);
    }
    return hr;
}

// Gives the object path under which a sink is exported, or an empty string for a cookie this
// engine does not hold.
std::string CRemoteSyncEngine::SinkPath(uint32_t cookie) const {
    auto it = m_sinks.find(cookie);
    return it == m_sinks.end() ? std::string() : it->second.path;
}

// Common path of the asynchronous methods whose reply is an HRESULT and a status. The parameters
// must end in an int32 status, because that value is what `done` gets back if no reply arrives,
// just as the waiting methods leave the status unchanged.
void CRemoteSyncEngine::StatusCallAsync(const char* method, GVariant* params, StatusCallback done) {
    int32_t sent = 0;
    // The status sent in is the last member of every status method's parameters.
    g_variant_get_child(params, g_variant_n_children(params) - 1, "i", &sent);
    // The status has to be read before this line, since the call takes over the floating
    // parameters. For MapLUID's six members it is child 5. The lambda captures `sent` by value and
    // not `this`, so it does not depend on the engine still existing.
    CallObjectAsync(m_link, m_service, m_path, bus::kISyncEngine, method, params, "(ii)",
                    [done = std::move(done), sent](HRESULT hr, GVariant* reply) {
                        int32_t status = sent;
                        if (reply != nullptr) {
                            g_variant_get(reply, "(ii)", &hr, &status);
                        }
                        if (done) {
                            done(hr, status);
                        }
                    });
}

// The blob is copied into the message before this returns, so the caller need not keep it for the
// callback. Success here means nothing more than that the call was queued; the outcome comes
// through `done`.
void CRemoteSyncEngine::AddAsync(int32_t dSessionId, const Blob& pBuf, int32_t smlStatus,
                                 StatusCallback done) {
    if (!bus::BlobFitsTheBus(pBuf)) {
        FailFromTheLoop(std::move(done), smlStatus);
        return;
    }
    StatusCallAsync("Add",
                    g_variant_new("(i@ayi)", dSessionId, bus::BlobToVariant(pBuf), smlStatus),
                    std::move(done));
}

void CRemoteSyncEngine::UpdateAsync(int32_t dSessionId, const Blob& pBuf, int32_t smlStatus,
                                    StatusCallback done) {
    if (!bus::BlobFitsTheBus(pBuf)) {
        FailFromTheLoop(std::move(done), smlStatus);
        return;
    }
    StatusCallAsync("Update",
                    g_variant_new("(i@ayi)", dSessionId, bus::BlobToVariant(pBuf), smlStatus),
                    std::move(done));
}

void CRemoteSyncEngine::RemoveAsync(int32_t dSessionId, const Blob& pBuf, int32_t smlStatus,
                                    StatusCallback done) {
    if (!bus::BlobFitsTheBus(pBuf)) {
        FailFromTheLoop(std::move(done), smlStatus);
        return;
    }
    StatusCallAsync("Remove",
                    g_variant_new("(i@ayi)", dSessionId, bus::BlobToVariant(pBuf), smlStatus),
                    std::move(done));
}

void CRemoteSyncEngine::FailedItemAsync(int32_t dSessionId, const Blob& pBuf, int32_t smlStatus,
                                        StatusCallback done) {
    if (!bus::BlobFitsTheBus(pBuf)) {
        FailFromTheLoop(std::move(done), smlStatus);
        return;
    }
    StatusCallAsync("FailedItem",
                    g_variant_new("(i@ayi)", dSessionId, bus::BlobToVariant(pBuf), smlStatus),
                    std::move(done));
}

void CRemoteSyncEngine::SyncReqAsync(int32_t dSessionId, const Text& bstrDID,
                                     const Text& bstrLastAnchor, const Text& bstrNextAnchor,
                                     int32_t dObjectType, const Text& bstrSyncType,
                                     const Text& bstrCred, int32_t smlStatus,
                                     std::function<void(const SyncReqResult&)> done) {
    // Keeps the values that SyncReq would have left in its in-out parameters, so that after a
    // transport failure `done` sees the session ID, sync type and status that were sent, together
    // with the error.
    SyncReqResult sent{S_OK, dSessionId, bstrSyncType, smlStatus};
    CallObjectAsync(
        m_link, m_service, m_path, bus::kISyncEngine, "SyncReq",
        g_variant_new("(isssissi)", dSessionId, ToUtf8(bstrDID).c_str(),
                      ToUtf8(bstrLastAnchor).c_str(), ToUtf8(bstrNextAnchor).c_str(), dObjectType,
                      ToUtf8(bstrSyncType).c_str(), ToUtf8(bstrCred).c_str(), smlStatus),
        "(iisi)", [done = std::move(done), sent](HRESULT hr, GVariant* reply) {
            SyncReqResult result = sent;
            result.hr = hr;
            if (reply != nullptr) {
                const char* syncType = nullptr;
                // Overwrites the transport's result with the engine's own, along with the other
                // three fields. The borrowed sync type is copied at once, because the reply is
                // gone after this callback.
                g_variant_get(reply, "(ii&si)", &result.hr, &result.dSessionId, &syncType,
                              &result.smlStatus);
                result.bstrSyncType = FromUtf8(syncType);
            }
            if (done) {
                done(result);
            }
        });
}

void CRemoteSyncEngine::AbortSyncAsync(int32_t dSessionId, int32_t smlStatus,
                                       HResultCallback done) {
    // Goes to CallObjectAsync directly, because StatusCallAsync expects two integers in the reply
    // and AbortSync answers with the HRESULT alone.
    CallObjectAsync(m_link, m_service, m_path, bus::kISyncEngine, "AbortSync",
                    g_variant_new("(ii)", dSessionId, smlStatus), "(i)",
                    [done = std::move(done)](HRESULT hr, GVariant* reply) {
                        if (reply != nullptr) {
                            g_variant_get(reply, "(i)", &hr);
                        }
                        if (done) {
                            done(hr);
                        }
                    });
}

void CRemoteSyncEngine::DoSyncAsync(int32_t dSessionId, int32_t dObjectType, int32_t smlStatus,
                                    StatusCallback done) {
    StatusCallAsync("DoSync", g_variant_new("(iii)", dSessionId, dObjectType, smlStatus),
                    std::move(done));
}

void CRemoteSyncEngine::MapLUIDAsync(int32_t dSessionId, const Text& bstrDID, int32_t nObjectType,
                                     const Text& bstrLUIDOld, const Text& bstrLUIDNew,
                                     int32_t smlStatus, StatusCallback done) {
    StatusCallAsync(
        "MapLUID",
        g_variant_new("(isissi)", dSessionId, ToUtf8(bstrDID).c_str(), nObjectType,
                      ToUtf8(bstrLUIDOld).c_str(), ToUtf8(bstrLUIDNew).c_str(), smlStatus),
        std::move(done));
}

void CRemoteSyncEngine::SyncDoneAsync(int32_t dSessionId, int32_t smlStatus, StatusCallback done) {
    StatusCallAsync("SyncDone", g_variant_new("(ii)", dSessionId, smlStatus), std::move(done));
}

// ---------------------------------------------------------------------------------------------
// CRemoteDeviceConfig

CRemoteDeviceConfig::CRemoteDeviceConfig(std::shared_ptr<ClientLink> link, std::string service,
                                         std::string path)
    : m_link(std::move(link)), m_service(std::move(service)), m_path(std::move(path)) {}

// Tells the service that its object is no longer needed. Only the message is queued here, so
// destruction does not wait for the service.
CRemoteDeviceConfig::~CRemoteDeviceConfig() {
    SendRelease(*m_link, m_service, m_path, bus::kIDeviceConfig);
}

namespace {

// Turns a reply, or the lack of one, into a result for both the waiting and the asynchronous form.
// Without a reply the transport's HRESULT stands; with one the service's does. The texts are
// filled in only on success, so a failed result carries none of what the service sent.
DeviceInfoResult ParseDeviceInfo(HRESULT transport, GVariant* reply) {
    DeviceInfoResult result;
    result.hr = transport;
    if (reply != nullptr) {
        const char *name = nullptr, *user = nullptr, *password = nullptr, *nonce = nullptr;
        g_variant_get(reply, "(i&s&s&s&s)", &result.hr, &name, &user, &password, &nonce);
        if (SUCCEEDED(result.hr)) {
            result.bstrDeviceName = FromUtf8(name);
            result.bstrUser = FromUtf8(user);
            result.bstrPassword = FromUtf8(password);
            result.bstrNounce = FromUtf8(nonce);
        }
    }
    return result;
}

}  // namespace

HRESULT CRemoteDeviceConfig::GetDeviceInfo(int32_t nSessionId, const Text& bstrDID,
                                           Text* bstrDeviceName, Text* bstrUser, Text* bstrPassword,
                                           Text* bstrNounce) {
    bus::CallResult r =
        CallObject(*m_link, m_service, m_path, bus::kIDeviceConfig, "GetDeviceInfo",
                   g_variant_new("(is)", nSessionId, ToUtf8(bstrDID).c_str()), "(issss)");
    DeviceInfoResult result =
        ParseDeviceInfo(bus::HResultFromDBusError(r.error.get()), r.reply.get());
    // The four outputs are written together or not at all, so a caller never sees a new user name
    // beside an old password.
    if (SUCCEEDED(result.hr)) {
        *bstrDeviceName = std::move(result.bstrDeviceName);
        *bstrUser = std::move(result.bstrUser);
        *bstrPassword = std::move(result.bstrPassword);
        *bstrNounce = std::move(result.bstrNounce);
    }
    return result.hr;
}

void CRemoteDeviceConfig::GetDeviceInfoAsync(int32_t nSessionId, const Text& bstrDID,
                                             std::function<void(const DeviceInfoResult&)> done) {
    CallObjectAsync(m_link, m_service, m_path, bus::kIDeviceConfig, "GetDeviceInfo",
                    g_variant_new("(is)", nSessionId, ToUtf8(bstrDID).c_str()), "(issss)",
                    [done = std::move(done)](HRESULT hr, GVariant* reply) {
                        if (done) {
                            done(ParseDeviceInfo(hr, reply));
                        }
                    });
}

// ---------------------------------------------------------------------------------------------
// CHalyardClient

CHalyardClient::CHalyardClient(std::shared_ptr<ClientLink> link) : m_link(std::move(link)) {}

CHalyardClient::~CHalyardClient() = default;

// Opens a connection to the given bus, or to the session bus if the address is empty. *client is
// set only on success.
HRESULT CHalyardClient::Connect(const std::string& busAddress,
                                std::unique_ptr<CHalyardClient>* client) {
    GError* error = nullptr;
    std::string address = busAddress;
    if (address.empty()) {
        GCharPtr session(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
        if (!session) {
            log::Error(kCategory, "No session bus: %s", error->message);
            g_error_free(error);
            return RPC_E_DISCONNECTED;
        }
        address = session.get();
    }
    // This is a connection of the client's own, not the process-wide one from g_bus_get_sync.
    // MESSAGE_BUS_CONNECTION makes GDBus say Hello to the daemon, which assigns the unique name
    // needed for calls through the bus; AUTHENTICATION_CLIENT picks the client side of the
    // handshake.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr) {
        log::Error(kCategory, "Could not connect to the bus at %s: %s", address, error->message);
        // The HRESULT is worked out before the error is freed, since the conversion reads it.
        HRESULT hr = bus::HResultFromDBusError(error);
        g_error_free(error);
        return hr;
    }
    auto link = std::make_shared<ClientLink>();
    // The link takes over the reference that the constructor function returned, so no unref is
    // needed here.
    link->connection.reset(connection);
    client->reset(new CHalyardClient(std::move(link)));
    return S_OK;
}

// Accepts a CLSID or a ProgID and gives the matching entry of the built-in classes. A class has to
// be known to the code and also registered; if either is lacking, or the name is empty, the result
// is REGDB_E_CLASSNOTREG and *cls is not touched.
HRESULT CHalyardClient::ResolveClass(const std::string& progIdOrClsid,
                                     const bus::ClassIdentity** cls) {
    // The registry is loaded anew for each lookup, so a registration changed since the last call
    // is seen.
    RegistryStore store = RegistryStore::Load(RegistryStore::DefaultPath());
    // Gives nullopt for a missing value and for one that is not a string, so the lookups below
    // treat both as not registered.
    auto readDefault = [&store](const std::string& key) -> std::optional<std::string> {
        const RegistryValue* v = store.FindValue("HKEY_CLASSES_ROOT\\" + key, "");
        if (v == nullptr || !v->AsString()) {
            return std::nullopt;
        }
        return ToUtf8(*v->AsString());
    };
    std::optional<std::string> clsid;
    // A leading brace marks a CLSID, and an ID that FindClassById already recognises is taken as
    // it stands. Anything else is tried as a ProgID, unless it contains a backslash: it becomes
    // part of a key path, and a backslash would make it name some deeper key.
    if (!progIdOrClsid.empty() &&
        (progIdOrClsid.front() == '{' || bus::FindClassById(progIdOrClsid))) {
        clsid = progIdOrClsid;
    } else if (!progIdOrClsid.empty() && progIdOrClsid.find('\\') == std::string::npos) {
        // Reads the ProgID's own CLSID first. Failing that, CurVer names another ProgID whose
        // CLSID is used: if A has no CLSID and its CurVer is B, B\CLSID decides. Only this one
        // step is followed, so a CurVer chain that loops cannot hang the lookup.
        clsid = readDefault(progIdOrClsid + "\\CLSID");
        if (!clsid) {
            if (std::optional<std::string> curVer = readDefault(progIdOrClsid + "\\CurVer")) {
                clsid = readDefault(*curVer + "\\CLSID");
            }
        }
    }
    const bus::ClassIdentity* found = clsid ? bus::FindClassById(*clsid) : nullptr;
    // The key is looked up with the class entry's own spelling of the CLSID, not with the text
    // that came from the caller or the registry.
    if (found == nullptr ||
        !store.KeyExists(std::string("HKEY_CLASSES_ROOT\\CLSID\\") + found->clsid)) {
        return bus::REGDB_E_CLASSNOTREG;
    }
    *cls = found;
    return S_OK;
}

// Makes sure the service is running and returns the unique name of its current owner. Later calls
// go to that name and so reach this very process: if it ends they fail, instead of landing in a
// successor that does not know the object paths.
HRESULT CHalyardClient::EnsureService(std::string* service) {
    // The bus also answers this call with success when the service is already running, so no check
    // is needed beforehand.
    bus::CallResult started =
        CallBus(*m_link, "StartServiceByName", g_variant_new("(su)", bus::kBusName, 0u), "(u)");
    if (!started.ok()) {
        // A bus without activation still reaches a service that was started by hand.
        bus::CallResult running =
            CallBus(*m_link, "GetNameOwner", g_variant_new("(s)", bus::kBusName), "(s)");
        if (running.ok()) {
            const char* unique = nullptr;
            g_variant_get(running.reply.get(), "(&s)", &unique);
            *service = unique;
            return S_OK;
        }
        // Takes the error name from the failed start, not from the name lookup after it, because
        // the start tells why there is no service.
        GCharPtr name(g_dbus_error_get_remote_error(started.error.get()));
        log::Error(kCategory, "Could not start %s: %s", bus::kBusName, started.error->message);
        if (g_error_matches(started.error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
            return bus::REGDB_E_CLASSNOTREG;
        }
        // Compares the first 32 characters, the full length of this prefix, so the whole family of
        // spawn errors matches, such as Spawn.ExecFailed and Spawn.ChildExited. They mean that the
        // service is installed but could not be launched.
        if (name && std::strncmp(name.get(), "org.freedesktop.DBus.Error.Spawn", 32) == 0) {
            return CO_E_SERVER_EXEC_FAILURE;
        }
        return bus::HResultFromDBusError(started.error.get());
    }
    // Starting a service does not return its unique name, so the owner is asked for separately.
    bus::CallResult owner =
        CallBus(*m_link, "GetNameOwner", g_variant_new("(s)", bus::kBusName), "(s)");
    if (!owner.ok()) {
        return CO_E_SERVER_EXEC_FAILURE;  // started, but already gone again
    }
    const char* unique = nullptr;
    g_variant_get(owner.reply.get(), "(&s)", &unique);
    *service = unique;
    return S_OK;
}

// On success *service and *path belong together: the path is valid only in the process with that
// unique name. After a failure *service may already have been overwritten.
HRESULT CHalyardClient::CreateObject(const bus::ClassIdentity& cls, std::string* service,
                                     std::string* path) {
    HRESULT hr = E_FAIL;
    // A service that is ending by itself may take the call and leave; a new one is started.
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // Repeated on every attempt, because a service started anew has a different unique name.
        hr = EnsureService(service);
        if (FAILED(hr)) {
            return hr;
        }
        bus::CallResult r = CallObject(*m_link, *service, cls.classPath, bus::kIClassFactory,
                                       "CreateInstance", nullptr, "(o)");
        if (r.ok()) {
            const char* objectPath = nullptr;
            g_variant_get(r.reply.get(), "(&o)", &objectPath);
            *path = objectPath;
            return S_OK;
        }
        hr = bus::HResultFromDBusError(r.error.get());
        // Only a lost service is worth another try; any other error would come back the same way.
        // If all three attempts end in RPC_E_DISCONNECTED, that is the value returned after the
        // loop.
        if (hr != RPC_E_DISCONNECTED) {
            return hr;
        }
    }
    return hr;
}

// Resolves the name, checks the class, has the service create the object and wraps its path.
// *engine is set only on success, and from then on the wrapper's destructor is what releases the
// object in the service.
HRESULT CHalyardClient::CreateSyncEngine(std::shared_ptr<CRemoteSyncEngine>* engine,
                                         const std::string& progIdOrClsid) {
    const bus::ClassIdentity* cls = nullptr;
    HRESULT hr = ResolveClass(progIdOrClsid, &cls);
    if (FAILED(hr)) {
        return hr;
    }
    // Compares addresses, so it relies on FindClassById returning pointers to the shared class
    // entries themselves and not to copies. Doing it here means that a name of the wrong class is
    // refused without starting the service.
    if (cls != &bus::kSyncEngineClass) {
        return E_NOINTERFACE;
    }
    std::string service, path;
    hr = CreateObject(*cls, &service, &path);
    if (SUCCEEDED(hr)) {
        *engine = std::make_shared<CRemoteSyncEngine>(m_link, service, path);
    }
    return hr;
}

// Takes the same steps as CreateSyncEngine for the other class, so a sync engine's ProgID gives
// E_NOINTERFACE here.
HRESULT CHalyardClient::CreateDeviceConfig(std::shared_ptr<CRemoteDeviceConfig>* config,
                                           const std::string& progIdOrClsid) {
    const bus::ClassIdentity* cls = nullptr;
    HRESULT hr = ResolveClass(progIdOrClsid, &cls);
    if (FAILED(hr)) {
        return hr;
    }
    if (cls != &bus::kDeviceConfigClass) {
        return E_NOINTERFACE;
    }
    std::string service, path;
    hr = CreateObject(*cls, &service, &path);
    if (SUCCEEDED(hr)) {
        *config = std::make_shared<CRemoteDeviceConfig>(m_link, service, path);
    }
    return hr;
}

// Looks up the service afresh, starting it if need be, even when `lock` is false. The lock
// therefore applies to whichever process owns the name now, which may not be the one that made
// earlier objects.
HRESULT CHalyardClient::LockServer(bool lock) {
    std::string service;
    HRESULT hr = EnsureService(&service);
    if (FAILED(hr)) {
        return hr;
    }
    bus::CallResult r = CallObject(*m_link, service, bus::kSyncEngineClassPath, bus::kIClassFactory,
                                   "LockServer", g_variant_new("(b)", lock ? TRUE : FALSE), "()");
    // The reply is an empty tuple, so the transport's outcome is the whole answer.
    return bus::HResultFromDBusError(r.error.get());
}

// Lends the connection without adding a reference. The caller must not unref it, and must take a
// reference of its own to keep it longer than the client and its remote objects.
GDBusConnection* CHalyardClient::Connection() const {
    return m_link->connection.get();
}

}  // namespace halyard::client
