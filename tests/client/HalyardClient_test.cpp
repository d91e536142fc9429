// libhalyard-client against the halyard server of this build on a private bus: class resolution
// through the registry stand-in, activation and its failures, the event-loop forms, the sink's
// sender check, and calls after the service has gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "client/HalyardClient.h"
#include "db/DatabaseSchema.h"
#include "db/SyncDatabaseMgr.h"
#include "platform/Registry.h"
#include "service/NestedCall.h"
#include "service/Registration.h"
#include "support/PrivateBus.h"
#include "support/ScriptedSink.h"
#include "support/TempEnvironment.h"

namespace halyard {
namespace {

using client::CHalyardClient;
using client::CRemoteDeviceConfig;
using client::CRemoteSyncEngine;
using testing::ChildProcess;
using testing::HalyardExecutable;
using testing::PrivateBus;
using testing::ScriptedSink;
using namespace std::chrono_literals;

// SetUp enters this device in the database; the sessions and the device information query below
// use the same id.
constexpr char kDid[] = "IMEI:350000000000002";

// Runs `loop` until a callback quits it; false when `limit` passed first.
bool RunLoop(GMainLoop* loop, std::chrono::seconds limit) {
    // Passed by address to the timer callback. It lives on this function's stack, so the timer
    // must be gone before the function returns.
    struct Guard {
        GMainLoop* loop;
        bool expired = false;
    } guard{loop};
    guint timer = g_timeout_add_seconds(
        static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
            auto* g = static_cast<Guard*>(data);
            g->expired = true;
            g_main_loop_quit(g->loop);
            return G_SOURCE_REMOVE;
        },
        &guard);
    g_main_loop_run(loop);
    // An expired timer has already removed itself through G_SOURCE_REMOVE, and removing its id
    // again would make GLib complain. Otherwise it is still pending and would later write to a
    // dead `guard`.
    if (!guard.expired) {
        g_source_remove(timer);
    }
    return !guard.expired;
}

// SetUp only fills the database. Registering the classes and starting the bus are left to each
// test, because some need a state in which one of them has not happened yet.
class HalyardClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(CreateDatabaseSchema(DefaultDatabasePath(), error)) << error;
        CSyncDatabaseMgr db;
        ASSERT_EQ(db.UpdateDeviceInfo(FromUtf8(kDid), u"Phone", u"n", u"u", u"p"), S_OK);
        ASSERT_EQ(db.SetSyncSettings(FromUtf8(kDid), {{u"SyncContacts", u"1"}}), S_OK);
    }
    // Runs the server program itself with -RegServer in a child process and expects exit code 0. A
    // failed ASSERT in this helper leaves only the helper, not the test that called it.
    void Register() {
        ChildProcess reg({HalyardExecutable(), "-RegServer"}, 60, false);
        ASSERT_EQ(reg.Wait(90s), 0);
    }
    void StartBus() { m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome()); }
    // StartBus() must have run, as m_bus is used unchecked. EXPECT is used because ASSERT cannot
    // appear in a function that returns a value.
    std::unique_ptr<CHalyardClient> NewClient() {
        std::unique_ptr<CHalyardClient> client;
        EXPECT_EQ(CHalyardClient::Connect(m_bus->Address(), &client), S_OK);
        return client;
    }

    // Declared before m_bus and so destroyed after it: the bus is started with folders from this
    // environment.
    testing::TempEnvironment m_env;
    std::unique_ptr<PrivateBus> m_bus;
};

TEST_F(HalyardClientTest, ResolvesProgIdsAndClassIdsThroughTheRegistry) {
    const bus::ClassIdentity* cls = nullptr;
    EXPECT_EQ(CHalyardClient::ResolveClass("Halyard.SyncEngine.NRVN", &cls),
              bus::REGDB_E_CLASSNOTREG)
        << "nothing registered yet";
    ASSERT_EQ(RegisterServer(HalyardExecutable()), S_OK);
    // Two entries made by hand. The first has no CLSID and leads on only through CurVer, to
    // "Halyard.DeviceConfig.NRVN.1". The second has a well-formed class id that belongs to neither
    // of the two halyard classes.
    RegistryStore::Update([](RegistryStore& s) {
        s.SetValue("HKEY_CLASSES_ROOT\\Only.CurVer\\CurVer",
                   RegistryValue::String("", u"Halyard.DeviceConfig.NRVN.1"));
        s.SetValue("HKEY_CLASSES_ROOT\\Foreign.Class\\CLSID",
                   RegistryValue::String("", u"{12345678-1234-1234-1234-123456789012}"));
        return true;
    });
    struct Case {
        const char* id;
        HRESULT hr;
        const bus::ClassIdentity* cls;
    };
    // Covers names with and without version, other letter case, class ids with and without braces,
    // and the CurVer detour. The entry ending in "\\CLSID" would be a key path below a registered
    // name, and it must not resolve.
    const Case cases[] = {
        {"Halyard.SyncEngine.NRVN", S_OK, &bus::kSyncEngineClass},
        {"Halyard.SyncEngine.NRVN.1", S_OK, &bus::kSyncEngineClass},
        {"halyard.deviceconfig.nrvn", S_OK, &bus::kDeviceConfigClass},
        {"{D37F406E-6364-427F-B3F2-C7E96BCDF0C8}", S_OK, &bus::kDeviceConfigClass},
        {"c9c3b091-8600-4410-bb0a-cf63bedee0f1", S_OK, &bus::kSyncEngineClass},
        {"Only.CurVer", S_OK, &bus::kDeviceConfigClass},
        {"Foreign.Class", bus::REGDB_E_CLASSNOTREG, nullptr},
        {"{12345678-1234-1234-1234-123456789012}", bus::REGDB_E_CLASSNOTREG, nullptr},
        {"Halyard.SyncEngine.NRVN\\CLSID", bus::REGDB_E_CLASSNOTREG, nullptr},
        {"", bus::REGDB_E_CLASSNOTREG, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Cleared for each case, so that a pointer left by the previous one cannot satisfy the
        // comparison. The classes are compared by address, so the result must point to the shared
        // identity object itself.
        cls = nullptr;
        EXPECT_EQ(CHalyardClient::ResolveClass(c.id, &cls), c.hr);
        EXPECT_EQ(cls, c.cls);
    }
}

// Tells two failures apart: a service the bus does not know, and one it knows but cannot start.
// The bus runs before the registration here, so the daemon has to notice both changes to its
// service folder while running.
TEST_F(HalyardClientTest, ActivationFailuresHaveTheirHResults) {
    StartBus();
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> engine;
    // Classes registered, but no activation file on this bus.
    ASSERT_EQ(RegisterServer(HalyardExecutable()), S_OK);
    std::remove(ActivationFilePath().c_str());
    ASSERT_TRUE(PrivateBus::WaitFor(
        [&] {
            // The daemon rereads its service folder on change; wait until it forgot the file.
            return client->CreateSyncEngine(&engine) == bus::REGDB_E_CLASSNOTREG;
        },
        30s));
    // An activation file whose program cannot run.
    std::ofstream(ActivationFilePath())
        << "[D-BUS Service]\nName=Norvane.Tidewell.Halyard\nExec=" << m_env.Root()
        << "/missing-halyard\n";
    // Polled because the daemon may go on answering from its earlier view of the folder for a
    // while. The stream above was a temporary, so the file is complete before the first attempt.
    EXPECT_TRUE(PrivateBus::WaitFor(
        [&] { return client->CreateSyncEngine(&engine) == CO_E_SERVER_EXEC_FAILURE; }, 30s));
    EXPECT_FALSE(engine);
}

// Plays both sides from one thread: one connection is the PIM with a sink, the other the device.
// Only the running main loop can serve the PIM's sink while the device's call waits for its reply.
TEST_F(HalyardClientTest, EventLoopFormsServeTheSinksWhileTheirCallsAreOutstanding) {
    Register();
    StartBus();
    auto pimClient = NewClient();
    std::shared_ptr<CRemoteSyncEngine> pim;
    ASSERT_EQ(pimClient->CreateSyncEngine(&pim), S_OK);
    auto pimSink = std::make_shared<ScriptedSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(pim->Advise(pimSink, &cookie), S_OK);
    auto deviceClient = NewClient();
    std::shared_ptr<CRemoteSyncEngine> device;
    ASSERT_EQ(deviceClient->CreateSyncEngine(&device), S_OK);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    client::SyncReqResult syncReq;
    // Start values that no expectation below accepts, so a callback that never ran shows up as a
    // failure.
    HRESULT addHr = E_UNEXPECTED, abortHr = E_UNEXPECTED;
    int32_t addStatus = 0;
    // Three calls are chained, each begun in the reply of the one before: SyncReq, Add, AbortSync.
    // Only the last quits the loop, so one RunLoop covers them all. The locals captured by
    // reference stay alive because this function waits in that loop.
    device->SyncReqAsync(
        0, FromUtf8(kDid), u"", u"a1", 101, u"200", u"", 0, [&](const client::SyncReqResult& r) {
            syncReq = r;
            // The PIM's sink was served while the call was outstanding.
            EXPECT_EQ(pimSink->Count("GetCapabilities"), 1u);
            const int32_t id = r.dSessionId;
            // `id` is captured by value since it is a local of the outer callback, which has
            // returned by the time this reply arrives.
            device->AddAsync(id, Blob{0xFF}, 77, [&, id](HRESULT hr, int32_t status) {
                addHr = hr;
                addStatus = status;
                device->AbortSyncAsync(id, 200, [&](HRESULT hr2) {
                    abortHr = hr2;
                    g_main_loop_quit(loop);
                });
            });
        });
    ASSERT_TRUE(RunLoop(loop, 60s)) << "no reply";
    EXPECT_EQ(syncReq.hr, S_OK);
    EXPECT_EQ(syncReq.dSessionId, 1);
    EXPECT_TRUE(syncReq.smlStatus == 200 || syncReq.smlStatus == 508);
    EXPECT_EQ(addHr, E_FAIL) << "a blob that does not parse";
    // The 77 passed to AddAsync comes back unchanged beside the error, so a failed call does not
    // invent a status.
    EXPECT_EQ(addStatus, 77);
    EXPECT_EQ(abortHr, S_OK);

    std::shared_ptr<CRemoteDeviceConfig> config;
    ASSERT_EQ(deviceClient->CreateDeviceConfig(&config), S_OK);
    client::DeviceInfoResult info;
    // The loop that was quit above can be run again, so the same one serves this call.
    config->GetDeviceInfoAsync(0, FromUtf8(kDid), [&](const client::DeviceInfoResult& r) {
        info = r;
        g_main_loop_quit(loop);
    });
    ASSERT_TRUE(RunLoop(loop, 60s)) << "no reply";
    EXPECT_EQ(info.hr, S_OK);
    // SetUp stored "Phone" and "n" as well, but the name reported is the device id. The user is
    // the "u" stored there.
    EXPECT_EQ(info.bstrDeviceName, FromUtf8(kDid));
    EXPECT_EQ(info.bstrUser, u"u");
    g_main_loop_unref(loop);
}

// The first half checks who may call the sink, the second what a client sees after the service
// process dies. Both use the same connection, which must still be usable at the end.
TEST_F(HalyardClientTest, SinkAnswersOnlyTheServiceAndCallsFailCleanlyOnceItIsGone) {
    Register();
    StartBus();
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> engine;
    ASSERT_EQ(client->CreateSyncEngine(&engine), S_OK);
    auto sink = std::make_shared<ScriptedSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(engine->Advise(sink, &cookie), S_OK);

    // Another connection calling the client's exported sink is refused.
    auto intruder = NewClient();
    // Goes straight to the client's unique bus name and the sink's object path, past the service.
    // Path, interface and method are those of the real sink, so the sender is what gets the call
    // refused.
    bus::CallResult r = bus::CallAndWait(
        intruder->Connection(), g_dbus_connection_get_unique_name(client->Connection()),
        engine->SinkPath(cookie).c_str(), bus::kISyncDevice2, "SyncDone",
        g_variant_new("(ii)", 1, 200), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000);
    EXPECT_EQ(bus::HResultFromDBusError(r.error.get()), E_ACCESSDENIED);
    // The zero count shows that the refusal came before the call reached the sink object.
    EXPECT_EQ(sink->Count("SyncDone"), 0u);

    pid_t server = m_bus->OwnerPid(bus::kBusName);
    ASSERT_GT(server, 0);
    // SIGKILL gives the server no chance to take its leave. The wait that follows is needed
    // because the bus drops the name a little later, and the next call is meant to find it gone.
    kill(server, SIGKILL);
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return !m_bus->NameHasOwner(bus::kBusName); }, 30s));
    // Recognisable start values: after the failed call 5, 9 and "200" must still be there, which
    // shows that the in and out arguments are left alone on error.
    int32_t id = 5, status = 9;
    Text syncType = u"200";
    EXPECT_EQ(engine->SyncReq(&id, FromUtf8(kDid), u"", u"", 101, &syncType, u"", &status),
              RPC_E_DISCONNECTED);
    EXPECT_EQ(id, 5);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(syncType, u"200");
    // A new object activates a new service.
    std::shared_ptr<CRemoteSyncEngine> fresh;
    EXPECT_EQ(client->CreateSyncEngine(&fresh), S_OK);
    // A different process id proves that a new server was started and that the old one did not
    // answer.
    EXPECT_NE(m_bus->OwnerPid(bus::kBusName), server);
}

}  // namespace
}  // namespace halyard
