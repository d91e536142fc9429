// The halyard server as a process: registration, activation, idle exit, two client processes,
// a session over D-Bus with scripted sinks, nested calls into the real engine, bad input, and
// DeviceConfig. Each test has its own temporary home and private bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ServiceTestUtil.h"
#include "client/HalyardClient.h"
#include "db/DatabaseSchema.h"
#include "db/SyncDatabaseMgr.h"
#include "platform/Registry.h"
#include "service/HalyardBus.h"
#include "service/Registration.h"
#include "support/PrivateBus.h"
#include "support/ScriptedSink.h"
#include "support/TempEnvironment.h"
#include "toolbox/XCard.h"

namespace halyard {
namespace {

using client::CHalyardClient;
using client::CRemoteDeviceConfig;
using client::CRemoteSyncEngine;
using testing::ChildProcess;
using testing::HalyardExecutable;
using testing::PrivateBus;
using testing::ScriptedSink;
using testing::SinkCall;
using namespace std::chrono_literals;

// SetUp stores a device record under this id, and the helper process, which runs the same program,
// opens its sessions with the same constant. Both processes therefore name one device without
// passing the id between them.
constexpr char kDid[] = "IMEI:350000000000001";

// A file that is missing or cannot be opened gives an empty string, not an error, so a comparison
// with the expected text then fails and shows an empty value.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the server program to its end with the given options and returns its exit code. The child
// takes its registry and data folders from the environment unless the options name others.
int RunHalyard(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {HalyardExecutable()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, 60, false);
    return p.Wait(90s);
}

class HalyardProcessTest : public ::testing::Test {
protected:
    // The fixture's members are constructed before this runs, so the default database path is
    // asked for inside the temporary environment. A failed ASSERT in SetUp makes gtest skip the
    // test body.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(CreateDatabaseSchema(DefaultDatabasePath(), error)) << error;
        CSyncDatabaseMgr db;
        ASSERT_EQ(
            db.UpdateDeviceInfo(FromUtf8(kDid), u"Stored name", u"nonce-1", u"user-1", u"secret-1"),
            S_OK);
        ASSERT_EQ(db.SetSyncSettings(FromUtf8(kDid), {{u"SyncContacts", u"1"}}), S_OK);
    }
    // Every test that starts the bus calls this first, so that the activation file is in place
    // when the bus daemon comes up. ASSERT leaves just this helper: after a failure the test is
    // marked failed, but its body goes on.
    void Register() { ASSERT_EQ(RunHalyard({"-RegServer"}), 0); }
    // NewClient and StartPimProcess both read the address from m_bus, so this has to run before
    // either of them.
    void StartBus() { m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome()); }
    // Makes a separate client at each call, so that the server can tell the PIM side from the
    // device side. EXPECT is used because gtest's ASSERT macros return without a value and do not
    // compile in a function that has a result.
    std::unique_ptr<CHalyardClient> NewClient() {
        std::unique_ptr<CHalyardClient> client;
        EXPECT_EQ(CHalyardClient::Connect(m_bus->Address(), &client), S_OK);
        return client;
    }
    // Two clients on the bus: a PIM object with a scripted sink advised, and a device object.
    struct Clients {
        // The clients are declared before the engine objects. Members are destroyed in reverse
        // order, so the engine objects are released while the clients they came from still exist.
        std::unique_ptr<CHalyardClient> pimClient;
        std::unique_ptr<CHalyardClient> deviceClient;
        std::shared_ptr<CRemoteSyncEngine> pim;
        std::shared_ptr<CRemoteSyncEngine> device;
        std::shared_ptr<ScriptedSink> pimSink = std::make_shared<ScriptedSink>();
    };
    // Opens the PIM side first and advises its sink before the device object exists. The device
    // gets no sink here; a test that needs one advises its own. A failed ASSERT returns from this
    // function alone, which is why the callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void OpenClients(Clients& c) {
        c.pimClient = NewClient();
        ASSERT_EQ(c.pimClient->CreateSyncEngine(&c.pim), S_OK);
        uint32_t cookie = 0;
        ASSERT_EQ(c.pim->Advise(c.pimSink, &cookie), S_OK);
        c.deviceClient = NewClient();
        ASSERT_EQ(c.deviceClient->CreateSyncEngine(&c.device), S_OK);
    }
    // A second client process: this test program running HelperProcess.DISABLED_Pim.
    ChildProcess StartPimProcess(const std::string& mode) {
        // A child process gets a copy of the environment when it starts, so both variables must be
        // set before the ChildProcess is made. Starting a second helper with another mode does not
        // change the first one.
        m_env.SetEnv("HALYARD_TEST_BUS", m_bus->Address());
        m_env.SetEnv("HALYARD_TEST_MODE", mode);
        // readlink writes no terminating zero. The array starts zeroed and the call may fill all
        // but its last byte, so the result is a proper string even when the path is cut off.
        char self[4096] = {};
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        EXPECT_GT(n, 0);
        // The DISABLED_ prefix keeps the helper out of a normal run of this program. The filter
        // picks it alone, and the second flag lets it run in spite of its name.
        ChildProcess p(
            {self, "--gtest_filter=HelperProcess.DISABLED_Pim", "--gtest_also_run_disabled_tests"},
            120, true);
        // gtest prints its own lines before the helper's, so lines are dropped until READY comes.
        // The helper prints READY after its Advise has succeeded, so once this loop ends the
        // engine already has that sink to call. An empty line stands for the end of the output or
        // a timeout.
        for (;;) {
            std::string line = p.ReadLine(60s);
            if (line.empty() || line.rfind("READY", 0) == 0) {
                EXPECT_FALSE(line.empty()) << "the PIM process did not start";
                break;
            }
        }
        return p;
    }
    // The helper's "SYNCDONE id:status ..." line, once it lists a SyncDone (at most 30 s).
    static std::string SyncDonesOnceTold(ChildProcess& pim) {
        // The helper answers at once with what its sink has recorded so far, and a bare "SYNCDONE"
        // means nothing yet, so the question is repeated. One answer is read per question, which
        // leaves no stale answers in the pipe. If the helper has died, the empty answer also ends
        // the polling, and the caller's comparison then fails.
        std::string told;
        EXPECT_TRUE(PrivateBus::WaitFor(
            [&] {
                pim.WriteLine("syncdone");
                told = Answer(pim, "SYNCDONE");
                return told != "SYNCDONE";
            },
            30s));
        return told;
    }
    // Reads the helper's answer line that starts with `tag`.
    static std::string Answer(ChildProcess& p, const std::string& tag) {
        // Lines that do not start with the tag are read and lost, so answers have to be collected
        // in the order of the commands. The match is on the start of the line: "SYNCDONE" finds
        // both "SYNCDONE" and "SYNCDONE 1:500". An empty result means that the output ended or
        // nothing came for 60 s.
        for (;;) {
            std::string line = p.ReadLine(60s);
            if (line.empty() || line.rfind(tag, 0) == 0) {
                return line;
            }
        }
    }

    // Declared before m_bus, so the bus is taken down first, while the temporary environment it
    // was started in still exists.
    testing::TempEnvironment m_env;
    std::unique_ptr<PrivateBus> m_bus;
};

TEST_F(HalyardProcessTest, RegServerWritesAndUnregServerRemovesTheEntries) {
    // An entry of another application is put beside Halyard's own before the first registration.
    // It must still be there after -unregserver, which shows that just Halyard's keys are removed
    // and not the whole AppID root.
    RegistryStore::Update([](RegistryStore& s) {
        s.SetValue("HKEY_CLASSES_ROOT\\AppID\\{00000000-0000-0000-0000-000000000001}",
                   RegistryValue::String("", u"Another application"));
        return true;
    });
    const std::string exe = HalyardExecutable();
    // Slash and dash, and upper and lower case, must mean the same option. The second and third
    // passes register on top of the entries already there, so they also show that registering
    // again gives the same result.
    for (const char* spelling : {"/RegServer", "-regserver", "-REGSERVER"}) {
        SCOPED_TRACE(spelling);
        ASSERT_EQ(RunHalyard({spelling}), 0);
        // The registration ran in another process, so the file is loaded anew in each pass; a
        // store kept from an earlier pass would not show what this one wrote.
        RegistryStore store = RegistryStore::Load(RegistryStore::DefaultPath());
        const std::string root = "HKEY_CLASSES_ROOT\\";
        auto value = [&](const std::string& key, const char* name = "") {
            const RegistryValue* v = store.FindValue(root + key, name);
            return v && v->AsString() ? ToUtf8(*v->AsString()) : std::string("<none>");
        };
        EXPECT_EQ(value("AppID\\{CE216F5D-1CA1-4D43-9C26-27B3751FD3A2}"), "Halyard");
        EXPECT_EQ(value("AppID\\Halyard.EXE", "AppID"), "{CE216F5D-1CA1-4D43-9C26-27B3751FD3A2}");
        // The entries of a class refer to one another. For a progId P, the class key names P.1 as
        // ProgID and P as the version-independent one, P\CurVer leads to P.1, and both P and P.1
        // lead back to the class id. A client can start from any of these names and reach the same
        // class.
        for (const bus::ClassIdentity* cls : bus::kClasses) {
            const std::string key = std::string("CLSID\\") + cls->clsid;
            EXPECT_EQ(value(key), cls->description);
            EXPECT_EQ(value(key + "\\LocalServer32"), exe);
            EXPECT_EQ(value(key + "\\ProgID"), std::string(cls->progId) + ".1");
            EXPECT_EQ(value(key + "\\VersionIndependentProgID"), cls->progId);
            EXPECT_EQ(value(key, "AppID"), bus::kAppId);
            EXPECT_EQ(value(key + "\\TypeLib"), bus::kTypeLibId);
            EXPECT_TRUE(store.KeyExists(root + key + "\\Programmable"));
            EXPECT_EQ(value(std::string(cls->progId) + "\\CLSID"), cls->clsid);
            EXPECT_EQ(value(std::string(cls->progId) + "\\CurVer"),
                      std::string(cls->progId) + ".1");
            EXPECT_EQ(value(std::string(cls->progId) + ".1\\CLSID"), cls->clsid);
        }
        // The whole text is compared, not searched, so a changed order, an extra line or a missing
        // newline at the end fails the test too.
        EXPECT_EQ(ReadFile(ActivationFilePath()),
                  "[D-BUS Service]\nName=Norvane.Tidewell.Halyard\nExec=" + exe + " --registry " +
                      RegistryStore::DefaultPath() + " --data-home " + m_env.DataHome() + "\n");
        EXPECT_EQ(ReadFile(IntrospectionFilePath()), bus::IntrospectionXml());
    }

    ASSERT_EQ(RunHalyard({"-unregserver"}), 0);
    RegistryStore store = RegistryStore::Load(RegistryStore::DefaultPath());
    for (const bus::ClassIdentity* cls : bus::kClasses) {
        EXPECT_FALSE(store.KeyExists(std::string("HKEY_CLASSES_ROOT\\CLSID\\") + cls->clsid));
        EXPECT_FALSE(store.KeyExists(std::string("HKEY_CLASSES_ROOT\\") + cls->progId));
        EXPECT_FALSE(store.KeyExists(std::string("HKEY_CLASSES_ROOT\\") + cls->progId + ".1"));
    }
    EXPECT_FALSE(store.KeyExists("HKEY_CLASSES_ROOT\\AppID\\Halyard.EXE"));
    EXPECT_TRUE(store.KeyExists("HKEY_CLASSES_ROOT\\AppID\\{00000000-0000-0000-0000-000000000001}"))
        << "the AppID root and other applications stay";
    EXPECT_NE(access(ActivationFilePath().c_str(), F_OK), 0);
    EXPECT_NE(access(IntrospectionFilePath().c_str(), F_OK), 0);
    EXPECT_EQ(RunHalyard({"/UnRegServer"}), 0) << "removing what is absent is no failure";
}

TEST(HalyardCommandLine, HelpVersionAndMistakes) {
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* output;
    };
    // Requests for information end with 0 and mistakes on the command line with 2. "--registry="
    // with nothing after the equals sign counts as a missing value, just like "--data-home" as the
    // last word.
    const Case cases[] = {
        {{"--help"}, 0, "Usage: halyard [--bus-address ADDRESS]"},
        {{"--version"}, 0, "halyard 1, 1, 0, 252 (Tidewell 1, 1, 0, 252)"},
        {{"--bus-address"}, 2, "--bus-address needs a value"},
        {{"--bus-adress", "unix:path=/nowhere"}, 2, "unknown option '--bus-adress'"},
        {{"serve"}, 2, "Usage: halyard [--bus-address ADDRESS]"},
        {{"--registry="}, 2, "--registry needs a value"},
        {{"--data-home"}, 2, "--data-home needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        // The first word after the script becomes $0 and the rest become $@. For {"--help"} the
        // shell therefore runs the halyard program with --help. exec puts halyard in the shell's
        // place, so the exit code is its own, and 2>&1 brings error messages into the same pipe as
        // normal output.
        std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                                         HalyardExecutable()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p(argv, 60, true);
        // The output is read to its end before the exit is awaited. A child that fills the pipe
        // while nobody reads would block in its write and not exit.
        const std::string output = p.ReadAll(60s);
        EXPECT_EQ(p.Wait(60s), c.exit);
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
}

// The activation file's Exec line names the files; a service started with those options uses
// them whatever its environment says.
TEST_F(HalyardProcessTest, FileOptionsOverrideTheEnvironment) {
    // Neither of the two places is created by the test, so the command has to make the folders
    // itself. The options are given once as two words and once with an equals sign, which covers
    // both spellings.
    const std::string registry = m_env.Root() + "/elsewhere/registry.reg";
    const std::string data = m_env.Root() + "/elsewhere-data";
    ASSERT_EQ(RunHalyard({"--registry", registry, "--data-home=" + data, "-RegServer"}), 0);
    RegistryStore other = RegistryStore::Load(registry);
    EXPECT_TRUE(other.KeyExists("HKEY_CLASSES_ROOT\\AppID\\Halyard.EXE"));
    EXPECT_FALSE(RegistryStore::Load(RegistryStore::DefaultPath())
                     .KeyExists("HKEY_CLASSES_ROOT\\AppID\\Halyard.EXE"))
        << "the environment's registry file is not touched";
    const std::string activation =
        ReadFile(data + "/dbus-1/services/Norvane.Tidewell.Halyard.service");
    EXPECT_NE(activation.find(" --registry " + registry + " --data-home " + data + "\n"),
              std::string::npos)
        << activation;
    EXPECT_NE(access(ActivationFilePath().c_str(), F_OK), 0);
}

TEST_F(HalyardProcessTest, RegServerThatCannotWriteTheRegistryFailsAndWritesNothing) {
    // An ordinary file stands where the registry's folder should be. Opening a path below it fails
    // for any user, root included, whereas a folder without write permission would not stop root.
    const std::string blocker = m_env.Root() + "/not-a-folder";
    std::ofstream(blocker) << "x";
    m_env.SetEnv("HALYARD_REGISTRY", blocker + "/registry.reg");
    EXPECT_NE(RunHalyard({"-RegServer"}), 0);
    // The failed registration must not leave an activation file behind, as the bus could then
    // start a service whose classes are not registered.
    EXPECT_NE(access(ActivationFilePath().c_str(), F_OK), 0);
}

TEST_F(HalyardProcessTest, ClientActivatesTheServiceAndItsIntrospectionIsTheDocument) {
    Register();
    StartBus();
    EXPECT_EQ(CHalyardClient::ResolveClass("Halyard.Unknown.NRVN", nullptr),
              bus::REGDB_E_CLASSNOTREG);
    // The test starts no server itself. The bus name can get an owner only when the bus daemon
    // starts the service from the activation file, and the differing process id confirms that the
    // engine does not run inside the test.
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> engine;
    ASSERT_EQ(client->CreateSyncEngine(&engine, "{c9c3b091-8600-4410-bb0a-cf63bedee0f1}"), S_OK);
    EXPECT_TRUE(m_bus->NameHasOwner(bus::kBusName));
    pid_t server = m_bus->OwnerPid(bus::kBusName);
    EXPECT_GT(server, 0);
    EXPECT_NE(server, getpid());

    // What the server serves at each path is what HALYARDLib.xml declares.
    const char* source = std::getenv("HALYARD_SOURCE_DIR");
    // The folder of the sources has to come from whoever runs the tests; without the variable the
    // test fails and is not skipped.
    ASSERT_NE(source, nullptr);
    const std::string file = ReadFile(std::string(source) + "/src/service/HALYARDLib.xml");
    EXPECT_EQ(file, bus::IntrospectionXml());
    GDBusNodeInfo* document = g_dbus_node_info_new_for_xml(file.c_str(), nullptr);
    ASSERT_NE(document, nullptr);
    struct Served {
        std::string path;
        const char* interfaceName;
    };
    std::shared_ptr<CRemoteDeviceConfig> config;
    ASSERT_EQ(client->CreateDeviceConfig(&config), S_OK);
    // Two of the paths are the fixed class objects, which serve the class factory interface. The
    // other two belong to the engine and the config created above, whose proxies stay referenced
    // until the loop is over.
    for (const Served& s :
         {Served{bus::kSyncEngineClassPath, bus::kIClassFactory},
          Served{bus::kDeviceConfigClassPath, bus::kIClassFactory},
          Served{engine->Path(), bus::kISyncEngine}, Served{config->Path(), bus::kIDeviceConfig}}) {
        SCOPED_TRACE(s.path);
        auto r =
            testing::RawCall(client->Connection(), bus::kBusName, s.path,
                             "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
        ASSERT_TRUE(r.ok());
        const char* xml = nullptr;
        // The "&s" format lends the string out of the reply without copying it. It must not be
        // freed, and it is valid only as long as r holds the reply.
        g_variant_get(r.reply.get(), "(&s)", &xml);
        GDBusNodeInfo* served = g_dbus_node_info_new_for_xml(xml, nullptr);
        ASSERT_NE(served, nullptr);
        GDBusInterfaceInfo* got = g_dbus_node_info_lookup_interface(served, s.interfaceName);
        GDBusInterfaceInfo* want = g_dbus_node_info_lookup_interface(document, s.interfaceName);
        ASSERT_NE(got, nullptr);
        ASSERT_NE(want, nullptr);
        // Both descriptions are written out by the same GLib function, so indentation and comments
        // in the XML make no difference. Looking up one interface by name leaves out the standard
        // ones, such as Properties and Peer, that GDBus adds to its answer. The looked-up
        // interfaces belong to their node infos, which are therefore released after the
        // comparison.
        GString* a = g_string_new(nullptr);
        GString* b = g_string_new(nullptr);
        g_dbus_interface_info_generate_xml(got, 0, a);
        g_dbus_interface_info_generate_xml(want, 0, b);
        EXPECT_STREQ(a->str, b->str);
        g_string_free(a, TRUE);
        g_string_free(b, TRUE);
        g_dbus_node_info_unref(served);
    }
    g_dbus_node_info_unref(document);
}

TEST_F(HalyardProcessTest, ServerEndsAboutTwoSecondsAfterTheLastReleaseAndLogsItsCourse) {
    m_env.WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-"
        "F493BD5A91C3\\Log]\n\"Level\"=\"info\"\n\"Output\"=dword:00000001\n");
    Register();
    StartBus();
    // The trace output (standard error) is read through the pipe.
    ChildProcess server({"sh", "-c", "exec \"$0\" --bus-address \"$1\" 2>&1", HalyardExecutable(),
                         m_bus->Address()},
                        120, true);
    // The server is started by hand so that the test holds its output and exit code. It must own
    // the name before a client calls; otherwise the bus daemon would activate another process,
    // whose output the test could not read.
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return m_bus->NameHasOwner(bus::kBusName); }, 60s));
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> engine;
    ASSERT_EQ(client->CreateSyncEngine(&engine), S_OK);
    // Held well past the quiet period: the server stays.
    EXPECT_EQ(server.Wait(4s), -1);
    // The clock is read before the release, so the measured time can be longer than the server's
    // own wait but not shorter. The bound of 1900 ms leaves 100 ms of tolerance below two seconds.
    const auto released = std::chrono::steady_clock::now();
    engine.reset();
    // GDBus sends from a queue. The flush waits until the release has been written out, so the
    // server's quiet period is not put off by a message still lying in this process.
    g_dbus_connection_flush_sync(client->Connection(), nullptr, nullptr);
    // The quiet period is measured up to the end of the loop (the bus name goes right after it),
    // not up to the exit, which follows a further pause.
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return !m_bus->NameHasOwner(bus::kBusName); }, 60s));
    EXPECT_GE(std::chrono::steady_clock::now() - released, 1900ms);
    const std::string output = server.ReadAll(60s);
    EXPECT_EQ(server.Wait(60s), 0);

    // The search for each text starts where the one before was found. A text that appears only
    // earlier in the output is not found, so the loop checks the order as well as the presence.
    size_t at = 0;
    for (const char* line :
         {"Sync Engine version '1, 1, 0, 252' part of product 'Tidewell' version '1, 1, 0, 252'",
          "Copyright", "Emulated OS: ", "Terminating..."}) {
        SCOPED_TRACE(line);
        size_t found = output.find(line, at);
        ASSERT_NE(found, std::string::npos) << output;
        at = found;
    }
}

TEST_F(HalyardProcessTest, AServiceThatNobodyUsesEndsAfterTheQuietPeriod) {
    Register();
    StartBus();
    // Activated by a call that creates no object.
    const auto started = std::chrono::steady_clock::now();
    // The request goes to the bus daemon itself, which starts the service and answers once the
    // name is owned. No client ever holds an object, so the server has to end without having seen
    // a release.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        m_bus->Connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "StartServiceByName", g_variant_new("(su)", bus::kBusName, 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    g_variant_unref(reply);
    ASSERT_TRUE(m_bus->NameHasOwner(bus::kBusName));
    const pid_t server = m_bus->OwnerPid(bus::kBusName);
    ASSERT_GT(server, 0);
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return !m_bus->NameHasOwner(bus::kBusName); }, 20s))
        << "the unused service still runs";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    // Signal 0 delivers nothing and just asks whether the process exists. The name is given up
    // before the process exits, so the exit needs a wait of its own.
    EXPECT_TRUE(PrivateBus::WaitFor([&] { return kill(server, 0) != 0; }, 20s));
}

TEST_F(HalyardProcessTest, DeviceConfigAnswersAKnownAndAnUnknownDevice) {
    {
        CSyncDatabaseMgr db;
        ASSERT_EQ(
            db.UpdateDeviceInfo(FromUtf8(kDid), u"Stored name", u"nonce-1", u"user-1", u"secret-1"),
            S_OK);
    }
    Register();
    StartBus();
    auto client = NewClient();
    std::shared_ptr<CRemoteDeviceConfig> config;
    ASSERT_EQ(client->CreateDeviceConfig(&config), S_OK);
    // Each output starts with a one-letter value that the server would not return. The unknown
    // device below can then show that a failed call writes none of them.
    Text name = u"n", user = u"u", password = u"p", nonce = u"x";
    EXPECT_EQ(config->GetDeviceInfo(0, FromUtf8(kDid), &name, &user, &password, &nonce), S_OK);
    // The name comes back as the device id and not as the "Stored name" that the database holds.
    EXPECT_EQ(name, FromUtf8(kDid));
    EXPECT_EQ(user, u"user-1");
    EXPECT_EQ(password, u"secret-1");
    EXPECT_EQ(nonce, u"nonce-1");

    name = u"n", user = u"u", password = u"p", nonce = u"x";
    EXPECT_EQ(config->GetDeviceInfo(0, u"IMEI:unknown", &name, &user, &password, &nonce), E_FAIL);
    // Joining the four values checks them in one comparison: untouched they are "n", "u", "p" and
    // "x", which gives "nupx".
    EXPECT_EQ(name + user + password + nonce, u"nupx") << "the caller's values stay";

    // The class exists and is registered, but its objects are not sync engines, so the answer is
    // about the interface and not about an unknown class.
    std::shared_ptr<CRemoteSyncEngine> wrongClass;
    EXPECT_EQ(client->CreateSyncEngine(&wrongClass, "Halyard.DeviceConfig.NRVN"), E_NOINTERFACE);
}

// The device client in this process, the PIM client in another one.
TEST_F(HalyardProcessTest, RoleRuleAndSessionIdsAcrossTwoClientProcesses) {
    Register();
    StartBus();
    ChildProcess pim = StartPimProcess("pim");
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> device;
    ASSERT_EQ(client->CreateSyncEngine(&device), S_OK);
    auto deviceSink = std::make_shared<ScriptedSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(device->Advise(deviceSink, &cookie), S_OK);

    // The id is passed in as 0 and comes back as the id of the new session. Each pass aborts its
    // session at the end, so the second request opens another one, which must get 2 and not 1
    // again.
    for (int32_t expected : {1, 2}) {
        SCOPED_TRACE(expected);
        int32_t id = 0, status = 0;
        Text syncType = u"200";
        EXPECT_EQ(
            device->SyncReq(&id, FromUtf8(kDid), u"", u"anchor-1", 101, &syncType, u"", &status),
            S_OK);
        EXPECT_EQ(id, expected) << "a fresh id per session, from 1";
        EXPECT_TRUE(status == 200 || status == 508) << status;
        // The PIM process tries to open a session itself while one is running. The helper prints
        // the result and the id it got back, so for session 1 the line is "SYNCREQ -2147467263 1":
        // E_NOTIMPL as a signed number, and the id unchanged.
        pim.WriteLine("syncreq " + std::to_string(id));
        EXPECT_EQ(Answer(pim, "SYNCREQ"),
                  "SYNCREQ " + std::to_string(E_NOTIMPL) + " " + std::to_string(id))
            << "the PIM keeps the PIM role";
        EXPECT_EQ(device->AbortSync(id, 200), S_OK);
    }
    pim.WriteLine("calls");
    // The helper lists its sink's calls as method and session id. Finding AddDeviceId with both
    // ids shows that the engine called the other process in both sessions.
    std::string calls = Answer(pim, "CALLS");
    EXPECT_NE(calls.find("AddDeviceId:1"), std::string::npos) << calls;
    EXPECT_NE(calls.find("AddDeviceId:2"), std::string::npos) << calls;
    EXPECT_NE(calls.find("GetCapabilities:1"), std::string::npos) << calls;
    pim.WriteLine("quit");
    EXPECT_EQ(pim.Wait(60s), 0);
}

TEST_F(HalyardProcessTest, ServerAskedToEndWhileObjectsLiveEndsCleanly) {
    Register();
    StartBus();
    ChildProcess server({HalyardExecutable(), "--bus-address", m_bus->Address()}, 120, false);
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return m_bus->NameHasOwner(bus::kBusName); }, 60s));
    auto pimClient = NewClient();
    std::shared_ptr<CRemoteSyncEngine> pim;
    ASSERT_EQ(pimClient->CreateSyncEngine(&pim), S_OK);
    uint32_t cookie = 0;
    ASSERT_EQ(pim->Advise(std::make_shared<ScriptedSink>(), &cookie), S_OK);
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> device;
    ASSERT_EQ(client->CreateSyncEngine(&device), S_OK);
    int32_t id = 0, status = 0;
    Text syncType = u"200";
    EXPECT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);
    // The engine objects, the advised sink and the open session are left as they are. An exit code
    // of 0 shows that the server ended by its own course and was not killed by the signal.
    server.Terminate();
    EXPECT_EQ(server.Wait(60s), 0) << "objects and an open session at the end";
    // The proxy outlives the server. Its call has to report the lost connection, although the
    // activation file would allow the bus to start a fresh service for it.
    EXPECT_EQ(device->DoSync(id, 101, &status), RPC_E_DISCONNECTED);
}

TEST_F(HalyardProcessTest, ServerAskedToEndWhileACallOutWaitsOnAClientThatDoesNotAnswerEnds) {
    Register();
    StartBus();
    ChildProcess server({HalyardExecutable(), "--bus-address", m_bus->Address()}, 120, false);
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return m_bus->NameHasOwner(bus::kBusName); }, 60s));
    // A server lock keeps the unused service from ending while the PIM process starts.
    auto locker = NewClient();
    ASSERT_EQ(locker->LockServer(true), S_OK);
    ChildProcess pim = StartPimProcess("hang-in-GetCapabilities");
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> device;
    ASSERT_EQ(client->CreateSyncEngine(&device), S_OK);
    // The PIM will not answer, so a blocking call would hold this thread, which still has to send
    // the signal. No callback is given because the outcome does not matter here.
    device->SyncReqAsync(0, FromUtf8(kDid), u"", u"a1", 101, u"200", u"", 0, nullptr);
    // The helper prints this line from inside its GetCapabilities hook. Once it is read, the
    // server is certain to be waiting in that call-out when SIGTERM arrives.
    ASSERT_EQ(Answer(pim, "HANGING"), "HANGING");
    kill(server.Pid(), SIGTERM);
    EXPECT_EQ(server.Wait(30s), 0) << "the waiting call-out fails and the service ends";
}

TEST_F(HalyardProcessTest, PimClientThatDiesInsideACallOutFailsTheCallAndTheServerGoesOn) {
    Register();
    StartBus();
    ChildProcess pim = StartPimProcess("die-in-GetCapabilities");
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> device;
    ASSERT_EQ(client->CreateSyncEngine(&device), S_OK);
    int32_t id = 0, status = 0;
    Text syncType = u"200";
    HRESULT hr =
        device->SyncReq(&id, FromUtf8(kDid), u"", u"anchor-1", 101, &syncType, u"", &status);
    EXPECT_LT(hr, 0);
    EXPECT_EQ(status, 500);
    // 3 is the code the helper's hook passes to _exit, so this proves that the PIM died inside
    // GetCapabilities and not for some other reason.
    EXPECT_EQ(pim.Wait(60s), 3);
    // The server still serves; the session ended with its PIM client, so another device client
    // is no longer told to retry later.
    auto otherClient = NewClient();
    std::shared_ptr<CRemoteSyncEngine> other;
    ASSERT_EQ(otherClient->CreateSyncEngine(&other), S_OK);
    // The device's call can fail before the server has finished with the dead client's session, so
    // the request is repeated until the answer is something other than 503.
    ASSERT_TRUE(PrivateBus::WaitFor(
        [&] {
            int32_t otherId = 0, otherStatus = 0;
            Text type = u"200";
            other->SyncReq(&otherId, FromUtf8(kDid), u"", u"a", 101, &type, u"", &otherStatus);
            return otherStatus != 503;
        },
        30s));
    EXPECT_EQ(device->AbortSync(id, 200), E_FAIL) << "the id names no session any more";
}

TEST_F(HalyardProcessTest, ADeviceClientKilledInItsSessionEndsItAndThePimIsToldAtOnce) {
    Register();
    StartBus();
    ChildProcess pim = StartPimProcess("pim");
    // No hook belongs to the mode "device", so this helper simply advises a sink and follows
    // commands. Its "open" command puts the session into a process that can be killed without
    // ending the test.
    ChildProcess phone = StartPimProcess("device");
    phone.WriteLine("open");
    const std::string opened = Answer(phone, "OPENED");
    // The line holds the result, the session id and the status: 0 is S_OK and 1 is the first id
    // the engine gives out.
    ASSERT_TRUE(opened == "OPENED 0 1 200" || opened == "OPENED 0 1 508") << opened;
    // Another device client meanwhile is asked to retry later.
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> device;
    ASSERT_EQ(client->CreateSyncEngine(&device), S_OK);
    int32_t id = 0, status = 0;
    Text syncType = u"200";
    // Being turned away is not an error of the call: it returns S_OK, and the refusal is in the
    // status alone.
    ASSERT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);
    EXPECT_EQ(status, 503);

    // The helper runs under timeout(1), which leads its own process group.
    kill(-phone.Pid(), SIGKILL);
    phone.Wait(60s);
    const std::string told = SyncDonesOnceTold(pim);
    EXPECT_EQ(told, "SYNCDONE 1:500") << "the PIM hears of the session's end once";
    // The session is freed: the next device client opens its own.
    id = 0;
    syncType = u"200";
    ASSERT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);
    // The first session had id 1, and the request answered with 503 used up no id, so the next
    // session gets 2.
    EXPECT_EQ(id, 2);
    EXPECT_TRUE(status == 200 || status == 508) << status;
    pim.WriteLine("quit");
    EXPECT_EQ(pim.Wait(60s), 0);
}

TEST_F(HalyardProcessTest, APimThatDoesNotAnswerInTimeEndsTheSessionAndBothSidesAreTold) {
    // The settings are written before the service is started. The value is hexadecimal: 1f4 is
    // 500, the limit in milliseconds. The helper holds GetData back for 3 s, six times as long, so
    // a slow machine does not change the outcome.
    m_env.WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\"
        "Service]\n\"CallTimeout\"=dword:000001f4\n");
    Register();
    StartBus();
    ChildProcess pim = StartPimProcess("stall-in-GetData");
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> device;
    ASSERT_EQ(client->CreateSyncEngine(&device), S_OK);
    auto deviceSink = std::make_shared<ScriptedSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(device->Advise(deviceSink, &cookie), S_OK);
    int32_t id = 0, status = 0;
    Text syncType = u"200";
    ASSERT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);

    // GetData runs out of its 500 ms: the device's DoSync fails and the device is told.
    status = 200;
    // The status goes in as 200, so the 500 checked next must have come from the server.
    EXPECT_EQ(device->DoSync(id, 101, &status), E_FAIL);
    EXPECT_EQ(status, 500);
    // The count is read without any wait, so the engine's SyncDone has to reach this process's
    // sink before DoSync returns. It must also come just once, although the call itself fails as
    // well.
    ASSERT_EQ(deviceSink->Count("SyncDone"), 1u);
    EXPECT_EQ(deviceSink->CallsOf("SyncDone")[0].status, 500);
    EXPECT_EQ(device->AbortSync(id, 200), E_FAIL) << "the session is freed";
    // So is the PIM, without the engine waiting for it again.
    const std::string told = SyncDonesOnceTold(pim);
    EXPECT_EQ(told, "SYNCDONE " + std::to_string(id) + ":500");
    // The next session waits for the PIM's answers as usual.
    id = 0;
    syncType = u"200";
    ASSERT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);
    EXPECT_EQ(id, 2);
    EXPECT_TRUE(status == 200 || status == 508) << status;
    pim.WriteLine("quit");
    EXPECT_EQ(pim.Wait(60s), 0);
}

TEST_F(HalyardProcessTest, ASessionWhoseClientsStopCallingIsAbortedAfterTheIdleLimit) {
    // 3e8 is hexadecimal for 1000, the idle limit in milliseconds. The device's calls below go on
    // for 2500 ms, two and a half times the limit, so a limit counted from the start of the
    // session would end it too early.
    m_env.WriteRegistry(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\"
        "Service]\n\"SessionIdleTimeout\"=dword:000003e8\n");
    Register();
    StartBus();
    ChildProcess pim = StartPimProcess("pim");
    auto client = NewClient();
    std::shared_ptr<CRemoteSyncEngine> device;
    ASSERT_EQ(client->CreateSyncEngine(&device), S_OK);
    auto deviceSink = std::make_shared<ScriptedSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(device->Advise(deviceSink, &cookie), S_OK);
    int32_t id = 0, status = 0;
    Text syncType = u"200";
    ASSERT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);

    // A device that keeps calling keeps its session well past the 1000 ms.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
        status = 200;
        ASSERT_EQ(device->DoSync(id, -1, &status), S_OK) << "the session is still open";
        // A pause of a tenth of the idle limit leaves ample room for a slow machine. A pause close
        // to 1000 ms could let the session run out between two calls.
        std::this_thread::sleep_for(100ms);
    }
    // This question must follow the last DoSync within the idle limit, as the session is aborted
    // soon afterwards and the bare answer would then be wrong.
    pim.WriteLine("syncdone");
    EXPECT_EQ(Answer(pim, "SYNCDONE"), "SYNCDONE") << "the PIM was told nothing yet";

    // Then it stops calling: the session is aborted, the PIM is told, the device is not called.
    const std::string told = SyncDonesOnceTold(pim);
    EXPECT_EQ(told, "SYNCDONE " + std::to_string(id) + ":500");
    // This differs from a PIM that runs out of time: there the device is waiting in a call and
    // gets a SyncDone, while here it has gone quiet and learns of the end from its next call,
    // which fails.
    EXPECT_EQ(deviceSink->Count("SyncDone"), 0u);
    status = 200;
    EXPECT_EQ(device->DoSync(id, -1, &status), E_FAIL) << "the session is freed";
    // The engine is free for the next session.
    id = 0;
    syncType = u"200";
    ASSERT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);
    EXPECT_EQ(id, 2);
    EXPECT_TRUE(status == 200 || status == 508) << status;
    EXPECT_EQ(device->AbortSync(id, 200), S_OK);
    pim.WriteLine("quit");
    EXPECT_EQ(pim.Wait(60s), 0);
}

TEST_F(HalyardProcessTest, BadInputGetsItsHResultAndLosesNoSessionState) {
    Register();
    StartBus();
    Clients c;
    ASSERT_NO_FATAL_FAILURE(OpenClients(c));
    CHalyardClient* client = c.pimClient.get();
    const auto& device = c.device;
    int32_t id = 0, status = 0;
    Text syncType = u"200";
    ASSERT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);

    CXCard card;
    card.SetDeviceLuid(u"dev-1");
    const Blob good = testing::ItemBlob(card);
    struct Case {
        const char* what;
        int32_t session;
        Blob blob;
    };
    // Each case spoils one thing about a call that would otherwise work. The last blob has 64u <<
    // 20 = 67,108,864 bytes, the greatest length D-Bus allows for an array, so it tests the
    // refusal of an item at the limit of what the bus can carry.
    const Case cases[] = {
        {"unknown session id", id + 100, good},
        {"blob that does not parse", id, Blob{0xFF, 0x00, 0x13}},
        {"empty blob", id, Blob{}},
        {"blob of 64 MiB", id, Blob(64u << 20, 0x5A)},
    };
    // Inside this loop c is the test case and hides the Clients object of the same name. client
    // and device were taken from that object beforehand and still refer to it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 4711 is a value the engine does not use as a status, so an answer that wrote to it
        // despite the error would be seen.
        int32_t st = 4711;
        EXPECT_EQ(device->Add(c.session, c.blob, &st), E_FAIL);
        EXPECT_EQ(st, 4711) << "the status is left as sent";
    }
    // Wrong argument types and a foreign object: D-Bus errors.
    auto wrong = testing::RawCall(client->Connection(), bus::kBusName, device->Path(),
                                  bus::kISyncEngine, "Add", g_variant_new("(sss)", "a", "b", "c"));
    // The call comes from the PIM's connection and goes to the device's object, yet the error is
    // about the arguments. Their types are checked before the question of who owns the object
    // comes up.
    EXPECT_EQ(testing::RemoteErrorName(wrong), "org.freedesktop.DBus.Error.InvalidArgs");
    // The arguments are right this time and the session id is real, so the refusal rests on the
    // caller alone: the object was created over the device's connection. If the call were let
    // through, it would abort the session that the final Add needs.
    auto foreign = testing::RawCall(client->Connection(), bus::kBusName, device->Path(),
                                    bus::kISyncEngine, "AbortSync", g_variant_new("(ii)", id, 0));
    EXPECT_EQ(testing::RemoteErrorName(foreign), bus::kErrorAccessDenied);
    // No object was created at this path. Just the failure is checked, not the name of the error.
    auto nowhere = testing::RawCall(client->Connection(), bus::kBusName,
                                    "/Norvane/Tidewell/Halyard/SyncEngine/77", bus::kISyncEngine,
                                    "AbortSync", g_variant_new("(ii)", id, 0));
    EXPECT_FALSE(nowhere.ok());

    // The session is intact: a good item is taken.
    status = 0;
    EXPECT_EQ(device->Add(id, good, &status), S_OK);
    EXPECT_EQ(status, 201);
    EXPECT_EQ(device->AbortSync(id, 200), S_OK);
}

TEST_F(HalyardProcessTest, ScriptedSessionOverDBusWithNestedCallsFromTheSinks) {
    Register();
    StartBus();
    testing::FakeController controller(m_bus->Address(), kDid);
    Clients c;
    ASSERT_NO_FATAL_FAILURE(OpenClients(c));
    const auto& pim = c.pim;
    const auto& pimSink = c.pimSink;
    const auto& device = c.device;
    auto deviceSink = std::make_shared<ScriptedSink>();
    uint32_t cookie = 0;
    ASSERT_EQ(device->Advise(deviceSink, &cookie), S_OK);

    int32_t id = 0, status = 0;
    Text syncType = u"200";
    ASSERT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);
    // The whole list is compared, so one SyncReq from the device must lead to exactly these four
    // calls to the PIM, in this order, and to no others before it returns.
    EXPECT_EQ(pimSink->Methods(), (std::vector<std::string>{"AddDeviceId", "SyncReq",
                                                            "GetDeviceName", "GetCapabilities"}));

    // The PIM reports one contact from inside the engine's GetData call-out; the device maps
    // the provisional LUID from inside the engine's Add call-out.
    CXCard fromPim;
    fromPim.SetPimLuid(u"pim-1");
    fromPim.SetValue(CXCard::PARAM_NAME_FAMILY, u"Quist");
    const Blob pimItem = testing::ItemBlob(fromPim);
    // Set to an error that the call is not expected to return. If the hook did not run, the later
    // check for S_OK would fail instead of passing by accident.
    HRESULT pimAdd = E_UNEXPECTED;
    // The hook runs while this thread is inside device->DoSync, so the engine has to take the
    // PIM's Add while its own GetData call is still unanswered. It refers to local variables,
    // which therefore have to live as long as calls can come in.
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "GetData") {
            int32_t st = 0;
            pimAdd = pim->Add(id, pimItem, &st);
        }
    });
    HRESULT mapped = E_UNEXPECTED;
    int32_t mapStatus = 200;
    deviceSink->SetHook([&](const SinkCall& call) {
        if (call.method == "Add") {
            mapped = device->MapLUID(id, FromUtf8(kDid), call.objectType, u"60000000", u"dev-new-1",
                                     &mapStatus);
        }
    });
    status = 200;
    EXPECT_EQ(device->DoSync(id, 101, &status), S_OK);
    EXPECT_EQ(pimAdd, S_OK);
    status = 200;
    EXPECT_EQ(pim->DoSync(id, 1, &status), S_OK);
    status = 0;
    EXPECT_EQ(device->SyncDone(id, &status), S_OK);
    // Counted after both DoSync calls and the SyncDone: the one contact the PIM reported must have
    // reached the device once, neither lost nor sent twice.
    EXPECT_EQ(deviceSink->Count("Add"), 1u) << ::testing::PrintToString(deviceSink->Methods());
    EXPECT_EQ(mapped, S_OK) << "MapLUID served from inside the engine's Add call-out";
    EXPECT_EQ(pimSink->Count("SyncDone"), 1u);
    // The server looked the device up at the controller on the bus.
    EXPECT_NE(std::find(controller.received.begin(), controller.received.end(),
                        std::string("GetDevice ") + kDid),
              controller.received.end())
        << ::testing::PrintToString(controller.received);
}

TEST_F(HalyardProcessTest, AbortSyncFromInsideACallOut) {
    Register();
    StartBus();
    Clients c;
    ASSERT_NO_FATAL_FAILURE(OpenClients(c));
    const auto& pimSink = c.pimSink;
    const auto& device = c.device;
    int32_t id = 0, status = 0;
    Text syncType = u"200";
    ASSERT_EQ(device->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType, u"", &status), S_OK);
    HRESULT aborted = E_UNEXPECTED;
    // The device's abort arrives while the device's own DoSync is still waiting for the PIM's
    // GetData. The engine has to serve it at once; if it waited for DoSync to finish first, the
    // two calls would block each other.
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "GetData") {
            aborted = device->AbortSync(id, 200);
        }
    });
    status = 200;
    HRESULT outer = device->DoSync(id, 101, &status);
    // Any success code will do, as the session was ended on purpose during the call; what counts
    // is that the outer call returns without an error.
    EXPECT_GE(outer, 0);
    EXPECT_EQ(aborted, S_OK);
    status = 0;
    EXPECT_EQ(device->SyncDone(id, &status), E_FAIL) << "the session is gone";
    // The engine serves the next session.
    int32_t next = 0;
    ASSERT_EQ(device->SyncReq(&next, FromUtf8(kDid), u"", u"a2", 101, &syncType, u"", &status),
              S_OK);
    // An id is not used again, even after an abort, so a late call with the old id cannot reach
    // the new session.
    EXPECT_GT(next, id);
}

// Run as a second process by the tests above (HALYARD_TEST_BUS, HALYARD_TEST_MODE): a PIM client
// that advises a scripted sink, prints "READY", and answers commands on standard input.
TEST(HelperProcess, DISABLED_Pim) {
    const char* address = std::getenv("HALYARD_TEST_BUS");
    // A mode that no branch below knows, such as "pim" or "device", installs no hook. The helper
    // then just records the calls it gets and answers commands.
    const std::string mode =
        std::getenv("HALYARD_TEST_MODE") ? std::getenv("HALYARD_TEST_MODE") : "";
    ASSERT_NE(address, nullptr);
    std::unique_ptr<CHalyardClient> client;
    ASSERT_EQ(CHalyardClient::Connect(address, &client), S_OK);
    std::shared_ptr<CRemoteSyncEngine> engine;
    ASSERT_EQ(client->CreateSyncEngine(&engine), S_OK);
    auto sink = std::make_shared<ScriptedSink>();
    // The hooks are installed before Advise. The engine can call the sink as soon as it is
    // advised, and a hook set later could miss the call it is meant for.
    if (mode == "die-in-GetCapabilities") {
        sink->SetHook([](const SinkCall& call) {
            if (call.method == "GetCapabilities") {
                // _exit runs no destructors, so nothing is released in order and the server sees
                // the connection break in the middle of its call.
                _exit(3);
            }
        });
    } else if (mode == "stall-in-GetData") {
        // Answers GetData only after 3 s, serving the calls that come in meanwhile.
        sink->SetHook([](const SinkCall& call) {
            if (call.method == "GetData") {
                const gint64 until = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
                while (g_get_monotonic_time() < until) {
                    // Works off one waiting event at a time and sleeps 10 ms when there is none.
                    // The sink can thus record the SyncDone that the engine sends after its
                    // timeout, although GetData is still held back.
                    if (!g_main_context_iteration(nullptr, FALSE)) {
                        g_usleep(10000);
                    }
                }
            }
        });
    } else if (mode == "hang-in-GetCapabilities") {
        sink->SetHook([](const SinkCall& call) {
            if (call.method == "GetCapabilities") {
                std::printf("HANGING\n");
                // Output to a pipe is buffered, so without the flush the line would stay in this
                // process while pause() blocks it.
                std::fflush(stdout);
                pause();  // until the test ends this process
            }
        });
    }
    uint32_t cookie = 0;
    ASSERT_EQ(engine->Advise(sink, &cookie), S_OK);
    std::printf("READY %s\n", engine->Path().c_str());
    std::fflush(stdout);

    // The input callback gets a single pointer, so what it needs is gathered here. The struct owns
    // neither the engine nor the sink; the shared pointers above keep both alive until the loop
    // has ended.
    struct State {
        GMainLoop* loop;
        CRemoteSyncEngine* engine;
        ScriptedSink* sink;
    } state{g_main_loop_new(nullptr, FALSE), engine.get(), sink.get()};
    GIOChannel* in = g_io_channel_unix_new(0);
    // The same main loop serves the sink's calls and the commands, so they run one after another
    // on one thread and need no lock. G_IO_HUP wakes the callback when the other end of the pipe
    // is closed.
    g_io_add_watch(
        in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
        [](GIOChannel* channel, GIOCondition, gpointer data) -> gboolean {
            auto* s = static_cast<State*>(data);
            gchar* line = nullptr;
            // The end of the input or a read error ends the loop, so the helper does not live on
            // after the test that started it has gone.
            if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) !=
                G_IO_STATUS_NORMAL) {
                g_main_loop_quit(s->loop);
                return G_SOURCE_REMOVE;
            }
            // g_strstrip changes the line in place and removes the newline, without which the
            // comparisons below would fail. The text is copied into the string before the line is
            // freed.
            std::string command = g_strstrip(line);
            g_free(line);
            if (command.rfind("syncreq ", 0) == 0) {
                // 8 is the length of "syncreq ", so "syncreq 2" asks for session 2.
                int32_t id = std::atoi(command.c_str() + 8), status = 0;
                Text syncType = u"200";
                HRESULT hr = s->engine->SyncReq(&id, u"PIM", u"", u"", 1, &syncType, u"", &status);
                std::printf("SYNCREQ %d %d\n", hr, id);
            } else if (command == "open") {
                // The device role: opens a session.
                int32_t id = 0, status = 0;
                Text syncType = u"200";
                HRESULT hr = s->engine->SyncReq(&id, FromUtf8(kDid), u"", u"a1", 101, &syncType,
                                                u"", &status);
                std::printf("OPENED %d %d %d\n", hr, id, status);
            } else if (command == "syncdone") {
                std::string done = "SYNCDONE";
                for (const SinkCall& c : s->sink->CallsOf("SyncDone")) {
                    done += " " + std::to_string(c.sessionId) + ":" + std::to_string(c.status);
                }
                std::printf("%s\n", done.c_str());
            } else if (command == "calls") {
                std::string calls = "CALLS";
                for (const SinkCall& c : s->sink->Calls()) {
                    calls += " " + c.method + ":" + std::to_string(c.sessionId);
                }
                std::printf("%s\n", calls.c_str());
            } else if (command == "quit") {
                // "quit" prints no answer; the test waits for the exit code instead. That is 0
                // when no check in this helper has failed.
                g_main_loop_quit(s->loop);
                return G_SOURCE_REMOVE;
            }
            // Each answer is flushed at once because the test waits for it before it goes on. A
            // command that is not known gets no answer.
            std::fflush(stdout);
            return G_SOURCE_CONTINUE;
        },
        &state);
    // Runs until "quit" or the end of the input. The engine is then released before its client,
    // since local variables are destroyed in reverse order, and the server sees an orderly leave.
    g_main_loop_run(state.loop);
    g_main_loop_unref(state.loop);
    g_io_channel_unref(in);
}

}  // namespace
}  // namespace halyard
