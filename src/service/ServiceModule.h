// CServiceModule: the engine's objects on the bus. It exports the class objects of SyncEngine and
// DeviceConfig (HALYARDLib.IClassFactory), creates an instance per CreateInstance and exports it
// at its own path, dispatches the instances' methods to the in-process objects, keeps the lock
// count (live instances plus server locks) and drives the idle shutdown.
//
// Ownership rule: an instance belongs to the connection that created it; a call from any other
// connection gets HALYARDLib.Error.AccessDenied. When the owner leaves the bus, its instances and
// server locks are released and its sinks are disconnected (waits on them end with a failure).
// An instance released during a nested call (Release, or its owner leaving) is destroyed only
// after the outermost incoming call has returned.
//
// REQUIRES: everything runs on the thread that owns the thread-default main context.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "service/GLibPtr.h"
#include "service/HalyardBus.h"
#include "session/SyncInterfaces.h"

namespace halyard {

// The idle-shutdown monitor: a thread that, once signalled, waits until 2000 ms pass without a
// further signal, and then calls `onIdle` (on the monitor thread) if the activity flag is still
// clear and the lock count is 0. Either way it then waits for the next signal, so that a main
// thread that cannot end yet (a nested wait is running) can signal again later. It ends at Stop.
class CIdleMonitor {
public:
    CIdleMonitor(std::function<int32_t()> lockCount, std::function<void()> onIdle,
                 std::chrono::milliseconds quietPeriod = std::chrono::milliseconds(2000));
    ~CIdleMonitor();  // stops the thread
    CIdleMonitor(const CIdleMonitor&) = delete;
    CIdleMonitor& operator=(const CIdleMonitor&) = delete;

    void Start();
    // Sets the activity flag and signals the shutdown event. Thread-safe.
    void Signal();
    void Stop();

private:
    void Run();

    std::function<int32_t()> m_lockCount;
    std::function<void()> m_onIdle;
    std::chrono::milliseconds m_quietPeriod;
    std::mutex m_mutex;
    std::condition_variable m_event;
    bool m_signalled = false;
    bool m_activity = false;
    bool m_stop = false;
    std::thread m_thread;
};

class CServiceModule {
public:
    using EngineFactory = std::function<std::shared_ptr<ISyncEngine>()>;
    using DeviceConfigFactory = std::function<std::shared_ptr<IDeviceConfig>()>;

    struct Options {
        EngineFactory createEngine;              // REQUIRES: set
        DeviceConfigFactory createDeviceConfig;  // REQUIRES: set
        // Time limit of every call to a client's sink, in ms; bus::kNoTimeout for none.
        int callOutTimeoutMs = G_MAXINT;
        // Called on the main thread when the process should end: the lock count has stayed 0 for
        // the quiet period and no nested wait is running. The class objects are revoked just
        // before.
        std::function<void()> quit;
        std::chrono::milliseconds quietPeriod = std::chrono::milliseconds(2000);
    };

    CServiceModule(GDBusConnection* connection, Options options);
    // Revokes the class objects and unexports every instance still alive.
    ~CServiceModule();
    CServiceModule(const CServiceModule&) = delete;
    CServiceModule& operator=(const CServiceModule&) = delete;

    // Starts the idle-shutdown monitor thread. Once the monitor runs and the class objects are
    // exported (in either order), the idle countdown starts while no object or lock exists, so
    // that a service nobody uses ends after the quiet period.
    void StartMonitor();
    // Exports both class objects. False (with *error set) when an export fails; what was exported
    // is revoked again.
    bool RegisterClassObjects(GError** error);
    void RevokeClassObjects();
    // Ends the waits of every call to a sink of a live instance with a failure, and fails later
    // calls to them at once: for a process asked to end while a client does not answer.
    void DisconnectSinks();

    // Live instances plus server locks.
    int32_t LockCount() const { return m_lockCount.load(); }
    // Instances alive now (for tests and the log).
    size_t InstanceCount() const { return m_instances.size(); }

    // The time limit of every call to a client's sink: 10 minutes unless the registry stand-in
    // holds the DWORD "CallTimeout" (ms, 1 to INT_MAX) under
    // HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Tidewell\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\Service;
    // a value of another form (or 0) is reported with a warning and gives the default. A call
    // that runs out of it aborts its session (CSyncSessionRegistry::OnCallOutTimedOut).
    static constexpr int kDefaultCallTimeoutMs = 10 * 60 * 1000;
    static int CallTimeoutFromRegistry();
    // How long a session may go without a call from its clients: 10 minutes unless the same key
    // holds the DWORD "SessionIdleTimeout" (ms, 1 to INT_MAX); a value of another form (or 0)
    // is reported with a warning and gives the default. A session idle that long is aborted
    // (CSyncEngine::EndIdleSessions).
    static constexpr int kDefaultSessionIdleTimeoutMs = 10 * 60 * 1000;
    static int SessionIdleTimeoutFromRegistry();

    struct Instance;  // one exported object; defined in the .cpp
    struct Reply;     // a handler's answer; defined in the .cpp

private:
    static const GDBusInterfaceVTable* MethodTable();
    static void OnMethodCall(GDBusConnection* connection, const gchar* sender,
                             const gchar* objectPath, const gchar* interfaceName,
                             const gchar* methodName, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer userData);
    static void OnNameOwnerChanged(GDBusConnection* connection, const gchar* sender,
                                   const gchar* objectPath, const gchar* interfaceName,
                                   const gchar* signalName, GVariant* parameters,
                                   gpointer userData);

    Reply HandleCall(const char* sender, const char* path, const char* method, GVariant* params);
    Reply HandleClassCall(const bus::ClassIdentity& cls, const char* sender, const char* method,
                          GVariant* params);
    Reply HandleEngineCall(Instance& instance, const char* method, GVariant* params);
    Reply HandleDeviceConfigCall(Instance& instance, const char* method, GVariant* params);

    // Creates and exports one instance for `owner`; returns its path or empty on failure.
    std::string CreateInstance(const bus::ClassIdentity& cls, const std::string& owner);
    void ReleaseInstance(const std::string& path);
    void WatchOwner(const std::string& owner);
    void UnwatchOwnerIfUnused(const std::string& owner);
    void OnOwnerGone(const std::string& owner);

    void AddLock();
    void RemoveLock();
    // Signals the monitor when it runs, the class objects are exported and the lock count is 0.
    void StartIdleCountdownIfUnused();
    // Runs on the main thread after the monitor found the process idle.
    void OnIdle();

    GObjectPtr<GDBusConnection> m_connection;
    Options m_options;
    std::atomic<int32_t> m_lockCount{0};
    std::unique_ptr<CIdleMonitor> m_monitor;
    bool m_quitWhenWaitsEnd = false;
    std::map<std::string, guint> m_classRegistrations;             // path -> registration id
    std::map<std::string, std::shared_ptr<Instance>> m_instances;  // path -> instance
    std::map<std::string, guint> m_ownerWatches;                   // unique name -> subscription
    std::map<std::string, int32_t> m_serverLocks;  // unique name -> LockServer count
    std::map<const bus::ClassIdentity*, uint64_t> m_nextInstance;
    // Set to false when the module is destroyed, so that callbacks already queued on the main
    // context do nothing.
    std::shared_ptr<bool> m_alive;
    GMainContext* m_context = nullptr;  // the thread-default context at construction
};

}  // namespace halyard
