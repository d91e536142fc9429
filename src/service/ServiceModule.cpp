#include "service/ServiceModule.h"

#include <climits>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "infra/Logger.h"
#include "infra/WdxException.h"
#include "platform/Registry.h"
#include "service/NestedCall.h"
#include "service/SyncDeviceWire.h"
#include "service/WireValues.h"

namespace halyard {

namespace {

constexpr char kCategory[] = "engine.service";
constexpr char kServiceKey[] =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-"
    "F493BD5A91C3\\Service";

}  // namespace

// What a handler answers: a reply body, or a D-Bus error.
struct CServiceModule::Reply {
    GVariant* value = nullptr;  // floating or owned; nullptr with no error means "()"
    const char* errorName = nullptr;
    std::string message;

    static Reply Error(const char* name, std::string text) {
        Reply r;
        r.errorName = name;
        r.message = std::move(text);
        return r;
    }
};

namespace {

// Answers the call exactly once. Either GDBus return function takes over the invocation, so it
// must not be used after this.
void Send(GDBusMethodInvocation* invocation, CServiceModule::Reply reply) {
    if (reply.errorName != nullptr) {
        if (reply.value != nullptr) {
            // An error reply carries no body. Sinking first turns a floating value into an owned
            // one, so the unref releases it properly.
            g_variant_unref(g_variant_ref_sink(reply.value));
        }
        g_dbus_method_invocation_return_dbus_error(invocation, reply.errorName,
                                                   reply.message.c_str());
        return;
    }
    g_dbus_method_invocation_return_value(invocation, reply.value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CIdleMonitor

CIdleMonitor::CIdleMonitor(std::function<int32_t()> lockCount, std::function<void()> onIdle,
                           std::chrono::milliseconds quietPeriod)
    : m_lockCount(std::move(lockCount)), m_onIdle(std::move(onIdle)), m_quietPeriod(quietPeriod) {}

CIdleMonitor::~CIdleMonitor() {
    // A std::thread that is destroyed while joinable terminates the process, so the thread has to
    // be joined before the members go.
    Stop();
}

void CIdleMonitor::Start() {
    // Makes a second Start harmless. After Stop, m_stop stays set, so a thread started then would
    // end at once: the monitor is meant for one run.
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { Run(); });
    }
}

void CIdleMonitor::Signal() {
    {
        // The flags are set under the mutex that the waits use, so a signal cannot slip in between
        // their check and their sleep. A signal given while the thread is not waiting is kept in
        // m_signalled and found at the next check.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_activity = true;
        m_signalled = true;
    }
    m_event.notify_all();
}

void CIdleMonitor::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_event.notify_all();
    if (m_thread.joinable()) {
        // Waits for a running m_onIdle to return, so Stop must not be called from that callback:
        // the thread would be joining itself.
        m_thread.join();
    }
}

void CIdleMonitor::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        // The thread sleeps here without a time limit until the first signal; no countdown runs
        // before that.
        m_event.wait(lock, [this] { return m_signalled || m_stop; });
        // Wait until one whole quiet period passes without a further signal.
        bool signalled = true;
        while (signalled && !m_stop) {
            m_signalled = false;
            m_activity = false;
            // True means that a signal or a stop cut the period short, and the loop starts a full
            // period again. With a quiet period of 5 s and signals at 0 s and 3 s, the check below
            // comes at 8 s.
            signalled =
                m_event.wait_for(lock, m_quietPeriod, [this] { return m_signalled || m_stop; });
        }
        if (m_stop) {
            break;
        }
        // If something is in use again, the thread goes back to waiting for a signal, which
        // RemoveLock gives when the count next reaches 0. m_lockCount is called with the mutex
        // held and must not call Signal or Stop.
        if (!m_activity && m_lockCount() == 0) {
            // Released during the callback, so that other threads can call Signal without blocking
            // and the callback itself may do so without a deadlock.
            lock.unlock();
            m_onIdle();
            lock.lock();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// CServiceModule

struct CServiceModule::Instance {
    // The address of an entry of bus::kClasses, which lives as long as the program.
    const bus::ClassIdentity* cls = nullptr;
    std::string path;
    // The bus name of the connection that created the object; HandleCall refuses calls from any
    // other.
    std::string owner;
    guint registration = 0;
    // CreateInstance sets one of engine and config, according to the class. HandleCall picks the
    // handler by testing engine, so config must be set whenever engine is null.
    std::shared_ptr<ISyncEngine> engine;
    std::shared_ptr<IDeviceConfig> config;
    // Holds the sinks that Advise accepted, so that the module can reach them to clear their
    // silent state or to disconnect them.
    std::map<uint32_t, std::shared_ptr<bus::CDBusSyncDevice>> sinks;  // by cookie
};

// Has to run on the thread that serves the connection: it records that thread's default context
// for OnIdle, and the hook it sets is thread-local.
CServiceModule::CServiceModule(GDBusConnection* connection, Options options)
    : m_connection(G_DBUS_CONNECTION(g_object_ref(connection))),
      m_options(std::move(options)),
      m_alive(std::make_shared<bool>(true)),
      m_context(g_main_context_get_thread_default()) {
    std::weak_ptr<bool> alive = m_alive;
    bus::SetOutermostWaitEndedHook([this, alive] {
        // OnIdle sets m_quitWhenWaitsEnd when it finds the service unused but still inside a wait.
        // The flag is used up here, and a new quiet period starts only if nothing has come into
        // use since.
        if (!alive.expired() && m_quitWhenWaitsEnd) {
            m_quitWhenWaitsEnd = false;
            if (m_lockCount.load() == 0 && m_monitor) {
                m_monitor->Signal();
            }
        }
    });
}

// The order matters. The alive flag is cleared first, so that callbacks still queued in the main
// context do nothing. The monitor thread is joined before the members it reads disappear, and the
// exported objects are unregistered before their instances are dropped, since GDBus holds a plain
// pointer to this module for them.
CServiceModule::~CServiceModule() {
    *m_alive = false;
    bus::SetOutermostWaitEndedHook(nullptr);
    if (m_monitor) {
        m_monitor->Stop();
    }
    RevokeClassObjects();
    for (auto& [path, instance] : m_instances) {
        g_dbus_connection_unregister_object(m_connection.get(), instance->registration);
    }
    m_instances.clear();
    for (auto& [owner, id] : m_ownerWatches) {
        g_dbus_connection_signal_unsubscribe(m_connection.get(), id);
    }
}

void CServiceModule::StartMonitor() {
    if (m_monitor) {
        return;
    }
    GMainContext* context = m_context;
    std::weak_ptr<bool> alive = m_alive;
    m_monitor = std::make_unique<CIdleMonitor>(
        [this] { return m_lockCount.load(); },
        [this, alive, context] {
            // Runs on the monitor thread: hand the decision to the main thread.
            struct Payload {
                // The posted callback may run after the module has been destroyed, so the raw
                // pointer is followed only when this flag still exists and is true. GLib deletes
                // the payload through the destroy function given below.
                std::weak_ptr<bool> alive;
                CServiceModule* module;
            };
            g_main_context_invoke_full(
                context, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* p = static_cast<Payload*>(data);
                    if (auto a = p->alive.lock(); a && *a) {
                        p->module->OnIdle();
                    }
                    return G_SOURCE_REMOVE;
                },
                new Payload{alive, this},
                [](gpointer data) { delete static_cast<Payload*>(data); });
        },
        m_options.quietPeriod);
    m_monitor->Start();
    // Needs the monitor to exist. RegisterClassObjects makes the same call, so whichever of the
    // two comes second starts the first countdown.
    StartIdleCountdownIfUnused();
}

void CServiceModule::StartIdleCountdownIfUnused() {
    // A service that nobody uses (started by activation, no object ever created) ends after the
    // quiet period like one whose last object was released.
    if (m_monitor && !m_classRegistrations.empty() && m_lockCount.load() == 0) {
        log::Debug(kCategory, "No objects and no locks yet: the idle countdown starts");
        m_monitor->Signal();
    }
}

void CServiceModule::OnIdle() {
    // The monitor read the count on its own thread and this runs later, so the count has to be
    // checked again here, where calls are dispatched.
    if (m_lockCount.load() != 0) {
        return;  // an object or lock arrived meanwhile; its release signals again
    }
    // This may be running from a nested main-context iteration, with the handler of an unfinished
    // call further up the stack. Quitting now would end the service before that call is answered.
    if (bus::NestedWaitDepth() > 0 || bus::DispatchDepth() > 0) {
        m_quitWhenWaitsEnd = true;  // start a new quiet period once the waits have ended
        return;
    }
    log::Debug(kCategory, "No objects and no locks left: ending the service");
    // A CreateInstance or LockServer dispatched after this point (even in this same main-loop
    // iteration) would hand out an object of a process that is about to end: the class objects
    // go first, and such a caller is told they are gone.
    RevokeClassObjects();
    if (m_options.quit) {
        m_options.quit();
    }
}

void CServiceModule::AddLock() {
    ++m_lockCount;
}

void CServiceModule::RemoveLock() {
    // Decrement and test are one step, so just the caller that brings the count to 0 signals. Each
    // call must match an earlier AddLock; a surplus one would push the count past 0 and keep
    // OnIdle from quitting.
    if (--m_lockCount == 0 && m_monitor) {
        m_monitor->Signal();
    }
}

namespace {
// A time limit in ms from the service key: `fallback` when the value is absent, or (with a
// warning naming what it limits) when it is not a DWORD from 1 to INT_MAX.
int TimeLimitFromRegistry(const char* name, int fallback, const char* limits) {
    RegistryStore store = RegistryStore::Load(RegistryStore::DefaultPath());
    const RegistryValue* value = store.FindValue(kServiceKey, name);
    if (value == nullptr) {
        return fallback;
    }
    std::optional<uint32_t> ms = value->AsDword();
    if (!ms || *ms == 0 || *ms > static_cast<uint32_t>(INT_MAX)) {
        log::Warning(kCategory,
                     "The registry value %s is not a time limit in milliseconds (a DWORD from 1 "
                     "to %d): %s limited to %d ms",
                     name, INT_MAX, limits, fallback);
        return fallback;
    }
    return static_cast<int>(*ms);
}
}  // namespace

int CServiceModule::CallTimeoutFromRegistry() {
    return TimeLimitFromRegistry("CallTimeout", kDefaultCallTimeoutMs, "calls to clients are");
}

int CServiceModule::SessionIdleTimeoutFromRegistry() {
    return TimeLimitFromRegistry("SessionIdleTimeout", kDefaultSessionIdleTimeoutMs,
                                 "sessions without a call from their clients are");
}

// One table serves class objects and instances alike, since HandleCall tells them apart by path.
// Only the method handler is set; there are no property handlers.
const GDBusInterfaceVTable* CServiceModule::MethodTable() {
    static const GDBusInterfaceVTable table = {
        &CServiceModule::OnMethodCall, nullptr, nullptr, {nullptr}};
    return &table;
}

bool CServiceModule::RegisterClassObjects(GError** error) {
    for (const bus::ClassIdentity* cls : bus::kClasses) {
        // Skips what is already exported, so the method can be called again, for example after
        // RevokeClassObjects.
        if (m_classRegistrations.count(cls->classPath) != 0) {
            continue;
        }
        guint id = g_dbus_connection_register_object(m_connection.get(), cls->classPath,
                                                     bus::InterfaceInfo(bus::kIClassFactory),
                                                     MethodTable(), this, nullptr, error);
        if (id == 0) {
            // All or nothing: on a failure the class objects exported so far go too, including
            // those from an earlier call. GDBus has filled in error for the caller.
            RevokeClassObjects();
            return false;
        }
        m_classRegistrations[cls->classPath] = id;
    }
    StartIdleCountdownIfUnused();
    return true;
}

void CServiceModule::RevokeClassObjects() {
    for (auto& [path, id] : m_classRegistrations) {
        g_dbus_connection_unregister_object(m_connection.get(), id);
    }
    // Emptied so that no id is unregistered twice. An empty map also stops
    // StartIdleCountdownIfUnused from starting a countdown.
    m_classRegistrations.clear();
}

void CServiceModule::DisconnectSinks() {
    for (auto& [path, instance] : m_instances) {
        for (auto& [cookie, sink] : instance->sinks) {
            // The sinks are only disconnected; they stay in their instances until Unadvise or the
            // release of the object.
            sink->Disconnect();
        }
    }
}

void CServiceModule::OnMethodCall(GDBusConnection*, const gchar* sender, const gchar* objectPath,
                                  const gchar*, const gchar* methodName, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, gpointer userData) {
    auto* self = static_cast<CServiceModule*>(userData);
    // Declared before the reply is sent and ended after it, so an object released by this call, or
    // by one nested in it, is destroyed only once the answer has been handed to GDBus.
    bus::DispatchScope scope;
    Reply reply;
    try {
        // GDBus passes a null sender for a message that carries none. No exception may leave this
        // function, because its caller is C code in GLib; hence the catch-all below. The details
        // go to the log and the client gets a general text.
        reply = self->HandleCall(sender ? sender : "", objectPath, methodName, parameters);
    } catch (const CWdxException& e) {
        log::Error(kCategory, "%s on %s failed: %s", methodName, objectPath, e.GetText());
        reply = Reply::Error(bus::kErrorUnexpected, "The engine failed to complete the call");
    } catch (const std::exception& e) {
        log::Error(kCategory, "%s on %s failed: %s", methodName, objectPath, e.what());
        reply = Reply::Error(bus::kErrorUnexpected, "The engine failed to complete the call");
    } catch (...) {
        log::Error(kCategory, "%s on %s failed with an unknown exception", methodName, objectPath);
        reply = Reply::Error(bus::kErrorUnexpected, "The engine failed to complete the call");
    }
    Send(invocation, std::move(reply));
}

CServiceModule::Reply CServiceModule::HandleCall(const char* sender, const char* path,
                                                 const char* method, GVariant* params) {
    // Class objects are matched first and have no owner: any connection may create objects or take
    // server locks.
    for (const bus::ClassIdentity* cls : bus::kClasses) {
        if (std::strcmp(path, cls->classPath) == 0) {
            return HandleClassCall(*cls, sender, method, params);
        }
    }
    auto it = m_instances.find(path);
    if (it == m_instances.end()) {
        // Released, but GDBus had already queued the call.
        return Reply::Error("org.freedesktop.DBus.Error.UnknownObject",
                            std::string("No object at ") + path);
    }
    std::shared_ptr<Instance> instance = it->second;  // alive until this call returns
    // Unique connection names are compared, so an object answers only the connection that created
    // it, even if another one guesses its path.
    if (instance->owner != sender) {
        log::Warning(kCategory, "%s on %s refused: the caller %s does not own the object", method,
                     path, sender);
        return Reply::Error(bus::kErrorAccessDenied, "The object belongs to another connection");
    }
    // A client that calls in is not silent.
    for (const auto& [otherPath, other] : m_instances) {
        // Covers all objects of the calling connection, not just the one called, since the same
        // client may have advised sinks on several of them.
        if (other->owner == instance->owner) {
            for (auto& [cookie, sink] : other->sinks) {
                sink->ClearSilent();
            }
        }
    }
    // Handled here because both kinds of instance have it. The local shared_ptr keeps the object
    // valid even though ReleaseInstance takes it out of the map.
    if (std::strcmp(method, "Release") == 0) {
        ReleaseInstance(path);
        return {};
    }
    return instance->engine ? HandleEngineCall(*instance, method, params)
                            : HandleDeviceConfigCall(*instance, method, params);
}

CServiceModule::Reply CServiceModule::HandleClassCall(const bus::ClassIdentity& cls,
                                                      const char* sender, const char* method,
                                                      GVariant* params) {
    if (std::strcmp(method, "CreateInstance") == 0) {
        // An empty path stands for failure; CreateInstance has then logged the reason and counted
        // nothing.
        std::string path = CreateInstance(cls, sender);
        if (path.empty()) {
            return Reply::Error(bus::kErrorUnexpected,
                                std::string("Could not create a ") + cls.name + " object");
        }
        Reply r;
        r.value = g_variant_new("(o)", path.c_str());
        return r;
    }
    // LockServer
    gboolean lock = FALSE;
    g_variant_get(params, "(b)", &lock);
    if (lock) {
        // The watch comes with the lock, so that a client that disappears without unlocking does
        // not keep the service alive for good. Locks are counted per caller and not per class.
        WatchOwner(sender);
        ++m_serverLocks[sender];
        AddLock();
    } else {
        // Only the caller's own locks can be dropped.
        auto it = m_serverLocks.find(sender);
        if (it != m_serverLocks.end()) {
            // A caller with two locks goes from 2 to 1 to erased. The entry must be gone before
            // UnwatchOwnerIfUnused runs, because an entry found there means that the owner is
            // still in use. An unlock without a lock changes nothing and still succeeds.
            if (--it->second == 0) {
                m_serverLocks.erase(it);
            }
            RemoveLock();
            UnwatchOwnerIfUnused(sender);
        }
    }
    return {};
}

namespace {

using BlobMethod = HRESULT (ISyncEngine::*)(int32_t, const Blob&, int32_t*);

// The methods listed share one C++ signature and one wire format, so HandleEngineCall needs a
// single branch for them. A method may join the table only if both match; nullptr sends the caller
// on to the next branch.
BlobMethod FindBlobMethod(const char* method) {
    static constexpr std::pair<const char*, BlobMethod> kMethods[] = {
        {"Add", &ISyncEngine::Add},
        {"Update", &ISyncEngine::Update},
        {"Remove", &ISyncEngine::Remove},
        {"FailedItem", &ISyncEngine::FailedItem},
    };
    for (const auto& [name, m] : kMethods) {
        if (std::strcmp(name, method) == 0) {
            return m;
        }
    }
    return nullptr;
}

using BatchMethod = HRESULT (ISyncEngine::*)(int32_t, const std::vector<Blob>&,
                                             std::vector<int32_t>&, std::vector<HRESULT>&);

// Does the same for the batch methods, which take a list of blobs and one of statuses.
BatchMethod FindBatchMethod(const char* method) {
    static constexpr std::pair<const char*, BatchMethod> kMethods[] = {
        {"AddBatch", &ISyncEngine::AddBatch},
        {"UpdateBatch", &ISyncEngine::UpdateBatch},
        {"RemoveBatch", &ISyncEngine::RemoveBatch},
        {"FailedItemBatch", &ISyncEngine::FailedItemBatch},
    };
    for (const auto& [name, m] : kMethods) {
        if (std::strcmp(name, method) == 0) {
            return m;
        }
    }
    return nullptr;
}

GVariant* BatchReply(HRESULT hr, const std::vector<HRESULT>& results,
                     const std::vector<int32_t>& statuses) {
    // Compares with S_OK rather than using FAILED, so a success code such as S_FALSE also sends
    // empty lists. The client can rely on filled lists only when hr is S_OK.
    if (hr != S_OK) {
        return g_variant_new("(i@ai@ai)", hr, bus::IntsToVariant(std::vector<int32_t>()),
                             bus::IntsToVariant(std::vector<int32_t>()));
    }
    return g_variant_new("(i@ai@ai)", hr, bus::IntsToVariant(results),
                         bus::IntsToVariant(statuses));
}

}  // namespace

CServiceModule::Reply CServiceModule::HandleEngineCall(Instance& instance, const char* method,
                                                       GVariant* params) {
    ISyncEngine& engine = *instance.engine;
    Reply r;
    if (BlobMethod m = FindBlobMethod(method)) {
        int32_t session = 0, status = 0;
        GVariant* bytes = nullptr;
        g_variant_get(params, "(i@ayi)", &session, &bytes, &status);
        Blob blob = bus::BlobFromVariant(bytes);
        g_variant_unref(bytes);
        HRESULT hr = (engine.*m)(session, blob, &status);
        r.value = g_variant_new("(ii)", hr, status);
    } else if (BatchMethod m = FindBatchMethod(method)) {
        int32_t session = 0;
        GVariant* items = nullptr;
        GVariant* statusesIn = nullptr;
        g_variant_get(params, "(i@aay@ai)", &session, &items, &statusesIn);
        const std::vector<Blob> blobs = bus::BlobsFromVariant(items);
        std::vector<int32_t> statuses = bus::IntsFromVariant(statusesIn);
        g_variant_unref(items);
        g_variant_unref(statusesIn);
        std::vector<HRESULT> results;
        const HRESULT hr = (engine.*m)(session, blobs, statuses, results);
        r.value = BatchReply(hr, results, statuses);
    } else if (std::strcmp(method, "MapLUIDBatch") == 0) {
        int32_t session = 0, type = 0;
        const char* did = nullptr;
        GVariant* oldLuids = nullptr;
        GVariant* newLuids = nullptr;
        GVariant* statusesIn = nullptr;
        g_variant_get(params, "(i&si@as@as@ai)", &session, &did, &type, &oldLuids, &newLuids,
                      &statusesIn);
        const std::vector<Text> olds = bus::TextsFromVariant(oldLuids);
        const std::vector<Text> news = bus::TextsFromVariant(newLuids);
        std::vector<int32_t> statuses = bus::IntsFromVariant(statusesIn);
        g_variant_unref(oldLuids);
        g_variant_unref(newLuids);
        g_variant_unref(statusesIn);
        std::vector<HRESULT> results;
        const HRESULT hr =
            engine.MapLUIDBatch(session, FromUtf8(did), type, olds, news, statuses, results);
        r.value = BatchReply(hr, results, statuses);
    } else if (std::strcmp(method, "SyncReq") == 0) {
        int32_t session = 0, type = 0, status = 0;
        const char *did = nullptr, *last = nullptr, *next = nullptr, *syncType = nullptr,
                   *cred = nullptr;
        g_variant_get(params, "(i&s&s&si&s&si)", &session, &did, &last, &next, &type, &syncType,
                      &cred, &status);
        Text syncTypeText = FromUtf8(syncType);
        HRESULT hr = engine.SyncReq(&session, FromUtf8(did), FromUtf8(last), FromUtf8(next), type,
                                    &syncTypeText, FromUtf8(cred), &status);
        r.value = g_variant_new("(iisi)", hr, session, ToUtf8(syncTypeText).c_str(), status);
    } else if (std::strcmp(method, "AbortSync") == 0) {
        int32_t session = 0, status = 0;
        g_variant_get(params, "(ii)", &session, &status);
        r.value = g_variant_new("(i)", engine.AbortSync(session, status));
    } else if (std::strcmp(method, "DoSync") == 0) {
        int32_t session = 0, type = 0, status = 0;
        g_variant_get(params, "(iii)", &session, &type, &status);
        HRESULT hr = engine.DoSync(session, type, &status);
        r.value = g_variant_new("(ii)", hr, status);
    } else if (std::strcmp(method, "MapLUID") == 0) {
        int32_t session = 0, type = 0, status = 0;
        const char *did = nullptr, *oldLuid = nullptr, *newLuid = nullptr;
        g_variant_get(params, "(i&si&s&si)", &session, &did, &type, &oldLuid, &newLuid, &status);
        HRESULT hr = engine.MapLUID(session, FromUtf8(did), type, FromUtf8(oldLuid),
                                    FromUtf8(newLuid), &status);
        r.value = g_variant_new("(ii)", hr, status);
    } else if (std::strcmp(method, "SyncDone") == 0) {
        int32_t session = 0, status = 0;
        g_variant_get(params, "(ii)", &session, &status);
        HRESULT hr = engine.SyncDone(session, &status);
        r.value = g_variant_new("(ii)", hr, status);
    } else if (std::strcmp(method, "Advise") == 0 || std::strcmp(method, "Advise2") == 0) {
        const char* sinkPath = nullptr;
        uint32_t options = 0;
        const bool withOptions = std::strcmp(method, "Advise2") == 0;
        if (withOptions) {
            g_variant_get(params, "(&ou)", &sinkPath, &options);
        } else {
            g_variant_get(params, "(&o)", &sinkPath);
        }
        // The sink lives on the caller's own connection, which owns this object.
        auto sink = std::make_shared<bus::CDBusSyncDevice>(m_connection.get(), instance.owner,
                                                           sinkPath, m_options.callOutTimeoutMs);
        uint32_t cookie = 0;
        HRESULT hr =
            withOptions ? engine.Advise2(sink, options, &cookie) : engine.Advise(sink, &cookie);
        if (SUCCEEDED(hr)) {
            instance.sinks[cookie] = sink;
            log::Debug(kCategory, "Advised %s%s on %s as cookie %u", instance.owner, sinkPath,
                       instance.path, cookie);
        }
        r.value = g_variant_new("(iu)", hr, cookie);
    } else if (std::strcmp(method, "GetErrorInfo") == 0) {
        Text description;
        HRESULT hr = engine.GetErrorInfo(&description);
        r.value = g_variant_new("(is)", hr, ToUtf8(description).c_str());
    } else if (std::strcmp(method, "Unadvise") == 0) {
        uint32_t cookie = 0;
        g_variant_get(params, "(u)", &cookie);
        HRESULT hr = engine.Unadvise(cookie);
        if (SUCCEEDED(hr)) {
            auto it = instance.sinks.find(cookie);
            if (it != instance.sinks.end()) {
                bus::DeferRelease(std::move(it->second));
                instance.sinks.erase(it);
            }
        }
        r.value = g_variant_new("(i)", hr);
    } else {
        // GDBus checks methods and signatures against the interface before dispatching.
        return Reply::Error("org.freedesktop.DBus.Error.UnknownMethod",
                            std::string("No method ") + method);
    }
    return r;
}

CServiceModule::Reply CServiceModule::HandleDeviceConfigCall(Instance& instance, const char* method,
                                                             GVariant* params) {
    if (std::strcmp(method, "GetDeviceInfo") != 0) {
        return Reply::Error("org.freedesktop.DBus.Error.UnknownMethod",
                            std::string("No method ") + method);
    }
    int32_t session = 0;
    const char* did = nullptr;
    g_variant_get(params, "(i&s)", &session, &did);
    Text name, user, password, nonce;
    HRESULT hr =
        instance.config->GetDeviceInfo(session, FromUtf8(did), &name, &user, &password, &nonce);
    // Whatever was filled in before the failure is dropped, so a failed call returns the HRESULT
    // with four empty strings and no partial account data.
    if (FAILED(hr)) {
        name.clear();
        user.clear();
        password.clear();
        nonce.clear();
    }
    Reply r;
    r.value = g_variant_new("(issss)", hr, ToUtf8(name).c_str(), ToUtf8(user).c_str(),
                            ToUtf8(password).c_str(), ToUtf8(nonce).c_str());
    return r;
}

std::string CServiceModule::CreateInstance(const bus::ClassIdentity& cls,
                                           const std::string& owner) {
    auto instance = std::make_shared<Instance>();
    instance->cls = &cls;
    instance->owner = owner;
    // Comparing addresses is enough, because the class passed in comes from bus::kClasses and each
    // identity exists once in the program. Any other class takes the DeviceConfig branch.
    if (&cls == &bus::kSyncEngineClass) {
        instance->engine = m_options.createEngine();
        if (!instance->engine) {
            log::Error(kCategory, "Could not create a SyncEngine object");
            return {};
        }
    } else {
        instance->config = m_options.createDeviceConfig();
        if (!instance->config) {
            log::Error(kCategory, "Could not create a DeviceConfig object");
            return {};
        }
    }
    // Each class counts for itself, so the first SyncEngine gets ".../SyncEngine/1". Numbers are
    // not reused, not even after a failed export, so a late call to a released path cannot reach a
    // newer object.
    instance->path = cls.instancePrefix + std::to_string(++m_nextInstance[&cls]);
    GError* error = nullptr;
    instance->registration = g_dbus_connection_register_object(
        m_connection.get(), instance->path.c_str(), bus::InterfaceInfo(cls.interfaceName),
        MethodTable(), this, nullptr, &error);
    if (instance->registration == 0) {
        log::Error(kCategory, "Could not export %s: %s", instance->path, error->message);
        g_error_free(error);
        return {};
    }
    // The object is recorded and counted only after the export succeeded, so the failure paths
    // above have nothing to undo. OnOwnerGone finds objects through this map.
    m_instances[instance->path] = instance;
    AddLock();
    WatchOwner(owner);
    log::Debug(kCategory, "Created %s for %s", instance->path, owner);
    return instance->path;
}

void CServiceModule::ReleaseInstance(const std::string& path) {
    auto it = m_instances.find(path);
    // The object may already be gone, for instance through a Release served while OnOwnerGone was
    // working. Returning here keeps the lock from being dropped twice.
    if (it == m_instances.end()) {
        return;
    }
    std::shared_ptr<Instance> instance = std::move(it->second);
    m_instances.erase(it);
    g_dbus_connection_unregister_object(m_connection.get(), instance->registration);
    log::Debug(kCategory, "Released %s of %s", path, instance->owner);
    // Copied because DeferRelease may destroy the instance at once when no call is being
    // dispatched.
    std::string owner = instance->owner;
    bus::DeferRelease(std::move(instance));
    RemoveLock();
    UnwatchOwnerIfUnused(owner);
}

void CServiceModule::WatchOwner(const std::string& owner) {
    // One watch per connection serves all its objects and locks.
    if (m_ownerWatches.count(owner) != 0) {
        return;
    }
    m_ownerWatches[owner] = g_dbus_connection_signal_subscribe(
        m_connection.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", owner.c_str(), G_DBUS_SIGNAL_FLAGS_NONE,
        &CServiceModule::OnNameOwnerChanged, this, nullptr);
    // The owner may have left before the subscription took effect: ask once.
    struct Check {
        std::weak_ptr<bool> alive;
        CServiceModule* module;
        std::string owner;
    };
    g_dbus_connection_call(
        m_connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", owner.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership at once, so the data is freed on each path, also when the module no
            // longer exists.
            std::unique_ptr<Check> check(static_cast<Check*>(data));
            GVariantPtr reply(
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
            // Starts as TRUE so that a failed query is not mistaken for a client that has left;
            // only a clear "no" releases its objects.
            gboolean hasOwner = TRUE;
            if (reply) {
                g_variant_get(reply.get(), "(b)", &hasOwner);
            }
            if (auto a = check->alive.lock(); a && *a && !hasOwner) {
                check->module->OnOwnerGone(check->owner);
            }
        },
        new Check{m_alive, this, owner});
}

// Callers have to remove their lock or instance from the maps first, since whatever is still found
// there keeps the watch.
void CServiceModule::UnwatchOwnerIfUnused(const std::string& owner) {
    if (m_serverLocks.count(owner) != 0) {
        return;
    }
    for (const auto& [path, instance] : m_instances) {
        if (instance->owner == owner) {
            return;
        }
    }
    auto it = m_ownerWatches.find(owner);
    if (it != m_ownerWatches.end()) {
        g_dbus_connection_signal_unsubscribe(m_connection.get(), it->second);
        m_ownerWatches.erase(it);
    }
}

void CServiceModule::OnNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar*, GVariant* parameters, gpointer userData) {
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    g_variant_get(parameters, "(&s&s&s)", &name, &oldOwner, &newOwner);
    // The bus reports a name that has lost its owner with an empty new owner. Other changes of
    // ownership are ignored.
    if (newOwner[0] == '\0') {
        static_cast<CServiceModule*>(userData)->OnOwnerGone(name);
    }
}

void CServiceModule::OnOwnerGone(const std::string& owner) {
    bus::DispatchScope scope;  // whatever this releases is destroyed when the scope ends
    // The paths are collected first, because the steps below change m_instances and would
    // invalidate an iterator over it. Both the signal and the NameHasOwner query can lead here; a
    // second run for the same owner finds nothing left to do.
    std::vector<std::string> paths;
    for (const auto& [path, instance] : m_instances) {
        if (instance->owner == owner) {
            paths.push_back(path);
            for (auto& [cookie, sink] : instance->sinks) {
                sink->Disconnect();
            }
        }
    }
    if (!paths.empty()) {
        log::Info(kCategory, "%s left the bus: releasing its %d objects", owner,
                  static_cast<int>(paths.size()));
    }
    // Its sessions end now, also when this runs inside one of its own calls (whose object is
    // released only when that call has returned).
    for (const std::string& path : paths) {
        // Looked up afresh for each path, since the map may have changed while an earlier engine
        // handled OnClientGone. The local shared_ptr keeps this engine alive during its own call.
        auto it = m_instances.find(path);
        if (it != m_instances.end() && it->second->engine) {
            std::shared_ptr<ISyncEngine> engine = it->second->engine;
            engine->OnClientGone();
        }
    }
    auto locks = m_serverLocks.find(owner);
    if (locks != m_serverLocks.end()) {
        int32_t count = locks->second;
        // Erased before the count is given back, so UnwatchOwnerIfUnused no longer sees the owner
        // as holding locks. An owner with three locks gives back three.
        m_serverLocks.erase(locks);
        for (int32_t i = 0; i < count; ++i) {
            RemoveLock();
        }
    }
    for (const std::string& path : paths) {
        ReleaseInstance(path);
    }
    // Needed for an owner that held locks but no objects, where no ReleaseInstance has ended the
    // watch.
    UnwatchOwnerIfUnused(owner);
}

}  // namespace halyard
