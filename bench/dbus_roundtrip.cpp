// Round-trip cost of the engine's D-Bus contract: one Add from a client to the service, and one
// Add whose engine makes one call-out to the client's sink, over the stock session bus
// configuration and over a private bus, next to a raw Unix-socket round trip. The service runs
// the real binding (CServiceModule) on its own thread and main context, as in its own process;
// its engine answers at once, so the figures are the binding's and the bus's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/HalyardClient.h"
#include "service/HalyardBus.h"
#include "service/Registration.h"
#include "service/ServiceModule.h"

namespace halyard {
namespace {

// Answers every Add with 201; with `callOut` it first calls Add on its first sink.
class BenchEngine : public ISyncEngine {
public:
    explicit BenchEngine(bool callOut) : m_callOut(callOut) {}
    HRESULT Add(int32_t id, const Blob& blob, int32_t* status) override {
        // There is no sink until Advise has been called. The call-out is made before the reply, so
        // the client's Add then spans two round trips, one nested in the other. The sink's status
        // is dropped; the client gets 201 either way.
        if (m_callOut && m_sink) {
            int32_t st = 0;
            m_sink->Add(id, 1, blob, &st);
        }
        *status = 201;
        return S_OK;
    }
    HRESULT Update(int32_t, const Blob&, int32_t*) override { return S_OK; }
    HRESULT Remove(int32_t, const Blob&, int32_t*) override { return S_OK; }
    HRESULT SyncReq(int32_t*, const Text&, const Text&, const Text&, int32_t, Text*, const Text&,
                    int32_t*) override {
        return S_OK;
    }
    HRESULT AbortSync(int32_t, int32_t) override { return S_OK; }
    HRESULT DoSync(int32_t, int32_t, int32_t*) override { return S_OK; }
    HRESULT MapLUID(int32_t, const Text&, int32_t, const Text&, const Text&, int32_t*) override {
        return S_OK;
    }
    HRESULT SyncDone(int32_t, int32_t*) override { return S_OK; }
    HRESULT FailedItem(int32_t, const Blob&, int32_t*) override { return S_OK; }
    HRESULT Advise(std::shared_ptr<ISyncDevice2> sink, uint32_t* cookie) override {
        // Holds one sink: a second Advise replaces the first. The cookie is therefore a constant,
        // and Unadvise need not look at it.
        m_sink = std::move(sink);
        *cookie = 1;
        return S_OK;
    }
    HRESULT Unadvise(uint32_t) override {
        m_sink.reset();
        return S_OK;
    }

private:
    bool m_callOut;
    std::shared_ptr<ISyncDevice2> m_sink;
};

// BenchEngine calls only Add, which answers at once, so a call-out costs little beyond its
// transport. The other methods return S_OK and leave their output parameters untouched.
class NullSink : public ISyncDevice2 {
public:
    HRESULT GetDeviceName(int32_t, Text*, int32_t, int32_t*) override { return S_OK; }
    HRESULT Add(int32_t, int32_t, const Blob&, int32_t* status) override {
        *status = 201;
        return S_OK;
    }
    HRESULT Update(int32_t, int32_t, const Blob&, int32_t*) override { return S_OK; }
    HRESULT Remove(int32_t, int32_t, const Text&, int32_t*) override { return S_OK; }
    HRESULT SyncReq(int32_t, int32_t*, int32_t, const Text&, const Text&, const Text&) override {
        return S_OK;
    }
    HRESULT GetData(int32_t, int32_t, const Text&, const Text&, const Text&,
                    const std::vector<Text>&, int32_t*) override {
        return S_OK;
    }
    HRESULT SyncDone(int32_t, int32_t) override { return S_OK; }
    HRESULT Get(int32_t, const Text&, int32_t, Blob*, int32_t*) override { return S_OK; }
    HRESULT RemoveAll(int32_t, int32_t, int32_t*) override { return S_OK; }
    HRESULT GetCapabilities(int32_t, int32_t, Blob*, int32_t*) override { return S_OK; }
    HRESULT AddDeviceId(int32_t, const Text&, int32_t*) override { return S_OK; }
    HRESULT NotifyChanges(int32_t, int32_t, int32_t, int32_t) override { return S_OK; }
};

// A dbus-daemon of this benchmark: the stock session configuration, or a private one.
class BusDaemon {
public:
    BusDaemon(bool stockSession, const std::string& folder) {
        // With --nofork the daemon stays the very process that is forked below, so m_pid is the
        // right one to stop. The address goes to descriptor 1, which the child has turned into the
        // pipe.
        std::vector<std::string> argv = {"dbus-daemon", "--nofork", "--nopidfile",
                                         "--print-address=1"};
        if (stockSession) {
            argv.push_back("--session");
        } else {
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before the daemon is started and reads it.
            std::ofstream(folder + "/bus.conf")
                << "<busconfig><type>session</type><listen>unix:dir=" << folder
                << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
                   "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                   "</policy></busconfig>\n";
            argv.push_back("--config-file=" + folder + "/bus.conf");
        }
        int out[2];
        // On failure the address stays empty, which is how AddRoundTrip learns that there is no
        // bus.
        if (pipe(out) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // Survives the exec, so the daemon is ended even if the benchmark dies without running
            // destructors. Linux ties the signal to the thread that forked, which must therefore
            // live as long as the bus is needed.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], 1);
            close(out[0]);
            std::vector<char*> args;
            for (std::string& a : argv) {
                args.push_back(a.data());
            }
            // execvp finds the end of the arguments by this null pointer. The strings themselves
            // stay in argv, which outlives the array.
            args.push_back(nullptr);
            execvp("dbus-daemon", args.data());
            // Reached only if the exec failed. exit would run the static destructors in the child,
            // and with them the removal of the home folder that the parent is still using.
            _exit(127);
        }
        // The parent has to give up its write end: if the child ends without printing anything,
        // the read below then returns 0 instead of blocking for good.
        close(out[1]);
        char buffer[512];
        // Blocks until the daemon has printed its address or is gone, so no client tries to
        // connect before there is an address.
        ssize_t n = read(out[0], buffer, sizeof buffer - 1);
        close(out[0]);
        if (n > 0) {
            m_address.assign(buffer, static_cast<size_t>(n));
            // Cuts the line end, which is not part of the address. If nothing but line ends came,
            // find_last_not_of gives npos, npos + 1 is 0, and the address becomes empty.
            m_address.erase(m_address.find_last_not_of("\n") + 1);
        }
    }
    ~BusDaemon() {
        // The guard matters: m_pid is -1 if no process was started, and kill with -1 would signal
        // every process the user may signal. waitpid then collects the child, so that no zombie is
        // left.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

// The service's binding on its own thread and main context.
class ServiceThread {
public:
    ServiceThread(const std::string& address, bool callOut) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_thread = std::thread([this, address, callOut] { Run(address, callOut); });
        // The wait gives up the mutex, so Run can set m_started; the predicate covers spurious
        // wakeups. Once it returns, m_context, m_loop and m_ok have their values, which is why Ok
        // and the destructor read them without locking.
        m_ready.wait(lock, [this] { return m_started; });
    }
    ~ServiceThread() {
        // The service thread owns the context from the moment it pushes it, so the call is queued
        // there and not run here. A quit that comes before g_main_loop_run is thus not lost, but
        // handled as soon as the loop runs.
        g_main_context_invoke(
            m_context,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            m_loop);
        m_thread.join();
    }
    bool Ok() const { return m_ok; }

private:
    void Run(const std::string& address, bool callOut) {
        m_context = g_main_context_new();
        // GDBus delivers calls to the context that is the thread's default when an object is
        // registered, so this has to come before the module registers anything.
        g_main_context_push_thread_default(m_context);
        m_loop = g_main_loop_new(m_context, FALSE);
        // As a message bus connection it says Hello to the daemon and gets a unique name, without
        // which the bus would not route its messages. On failure the result is null and m_ok stays
        // false.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        std::unique_ptr<CServiceModule> module;
        if (connection != nullptr) {
            CServiceModule::Options options;
            options.createEngine = [callOut] { return std::make_shared<BenchEngine>(callOut); };
            options.createDeviceConfig = [] { return std::shared_ptr<IDeviceConfig>(); };
            module = std::make_unique<CServiceModule>(connection, std::move(options));
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", bus::kBusName, 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            // Good only if the objects are registered and the name request was answered. No client
            // comes in between, as the constructor still waits for m_started.
            m_ok = module->RegisterClassObjects(nullptr) && reply != nullptr;
            if (reply != nullptr) {
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set after a failure too, or the constructor would wait for ever; Ok tells the two
            // cases apart. The loop below runs in both, so the destructor can always end it the
            // same way.
            m_started = true;
        }
        m_ready.notify_all();
        g_main_loop_run(m_loop);
        // Taken down in reverse order on the thread that built it: the module while its connection
        // still exists, then the connection, and the loop and context last.
        module.reset();
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }

    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_started = false;
    bool m_ok = false;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
};

// One temporary home with the classes registered, for the whole benchmark run; removed at exit.
struct BenchHomeDir {
    std::string path;
    BenchHomeDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "halyard-bench-XXXXXX").string();
        // Without a folder of its own the run stops here, before the environment is set, rather
        // than register classes in the user's home.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path = pattern;
        setenv("HALYARD_REGISTRY", (path + "/registry.reg").c_str(), 1);
        setenv("XDG_DATA_HOME", (path + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (path + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
        // Comes after the variables are set, so that the registration goes to the temporary
        // registry file.
        if (FAILED(RegisterServer("/bin/false"))) {
            std::fprintf(stderr, "could not register the classes in %s\n", path.c_str());
        }
    }
    ~BenchHomeDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

const std::string& BenchHome() {
    // Created on the first call and destroyed at exit, so a run of the raw socket benchmark alone
    // never makes the folder.
    static const BenchHomeDir home;
    return home.path;
}

// The library may call this several times with different iteration counts. Each call starts a bus,
// a service and a client of its own, all outside the timed loop.
void AddRoundTrip(benchmark::State& state, bool stockSession, bool callOut) {
    const std::string folder =
        BenchHome() + (stockSession ? "/stock" : "/private") + (callOut ? "-callout" : "");
    // The folder is kept between such calls, and an existing one is no error here.
    std::filesystem::create_directories(folder);
    BusDaemon daemon(stockSession, folder);
    if (daemon.Address().empty()) {
        state.SkipWithError("dbus-daemon did not start");
        return;
    }
    // Declared after the daemon, so it is destroyed first and closes its connection while the bus
    // is still running.
    ServiceThread service(daemon.Address(), callOut);
    std::unique_ptr<client::CHalyardClient> client;
    std::shared_ptr<client::CRemoteSyncEngine> engine;
    if (!service.Ok()) {
        state.SkipWithError("the service could not start");
        return;
    }
    HRESULT hr = client::CHalyardClient::Connect(daemon.Address(), &client);
    if (SUCCEEDED(hr)) {
        hr = client->CreateSyncEngine(&engine);
    }
    if (FAILED(hr)) {
        state.SkipWithError(
            Format("the service could not be reached: 0x%08X", static_cast<uint32_t>(hr)).c_str());
        return;
    }
    uint32_t cookie = 0;
    // The sink is registered in the variant without call-out too, so the setup is the same and
    // only the engine's flag makes the difference.
    engine->Advise(std::make_shared<NullSink>(), &cookie);
    const Blob item(200, 0x41);  // about the size of a small contact
    for (auto _ : state) {
        int32_t status = 0;
        HRESULT hr = engine->Add(1, item, &status);
        benchmark::DoNotOptimize(hr);
    }
    // The remote engine is released before the client that created it, and both before the service
    // stops.
    engine.reset();
    client.reset();
}

void BM_Add_SessionBus(benchmark::State& state) {
    AddRoundTrip(state, true, false);
}
void BM_AddWithCallOut_SessionBus(benchmark::State& state) {
    AddRoundTrip(state, true, true);
}
void BM_Add_PrivateBus(benchmark::State& state) {
    AddRoundTrip(state, false, false);
}
void BM_AddWithCallOut_PrivateBus(benchmark::State& state) {
    AddRoundTrip(state, false, true);
}

// A request and its answer of the same size over a Unix socket pair, echoed by another thread.
void BM_RawUnixSocketRoundTrip(benchmark::State& state) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    constexpr size_t kSize = 256;
    std::thread echo([fd = fds[1]] {
        std::array<char, kSize> buffer{};
        for (;;) {
            size_t got = 0;
            // A stream socket may deliver fewer bytes than asked for, so the parts are added up
            // until the message is complete: after 100 bytes the next read asks for 156.
            while (got < kSize) {
                ssize_t n = read(fd, buffer.data() + got, kSize - got);
                if (n <= 0) {
                    return;
                }
                got += static_cast<size_t>(n);
            }
            if (write(fd, buffer.data(), kSize) != static_cast<ssize_t>(kSize)) {
                return;
            }
        }
    });
    std::array<char, kSize> message{};
    for (auto _ : state) {
        if (write(fds[0], message.data(), kSize) != static_cast<ssize_t>(kSize)) {
            break;
        }
        size_t got = 0;
        while (got < kSize) {
            ssize_t n = read(fds[0], message.data() + got, kSize - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    // The order matters: closing this end makes the echo thread's read return 0, so that it ends
    // and can be joined. A join first would wait for ever. The other end is closed once nobody
    // uses it.
    close(fds[0]);
    echo.join();
    close(fds[1]);
}

// Wall time is used here and below because the caller mostly waits for another thread or process,
// which its own CPU time would not show.
BENCHMARK(BM_RawUnixSocketRoundTrip)->UseRealTime();
BENCHMARK(BM_Add_PrivateBus)->UseRealTime();
BENCHMARK(BM_AddWithCallOut_PrivateBus)->UseRealTime();
BENCHMARK(BM_Add_SessionBus)->UseRealTime();
BENCHMARK(BM_AddWithCallOut_SessionBus)->UseRealTime();

}  // namespace
}  // namespace halyard
