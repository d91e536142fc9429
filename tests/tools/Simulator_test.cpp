// halyard-sim against the engine service on a private bus: sessions between a simulated device
// and PIM (a slow sync that pairs equal items, then fast syncs with changes on both sides and
// conflicts under two rules), checked in both stores and the mapping table; stores that cannot be
// read; and the demo script's own run.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "support/PrivateBus.h"
#include "support/TempEnvironment.h"
#include "tools/ToolTestUtil.h"

namespace halyard::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs halyard-sim, halyardctl and the demo script as separate programs and checks the exit codes,
// messages and JSON stores they leave. SimulatorTest gives each test a private bus, a database and
// one device account; a test writes its stores, and Run() holds a session by starting the PIM
// side, waiting for its ready file and then running the device side. Items() and Contents() reduce
// a store to short texts, with and without LUIDs, for comparison. The store tests need no bus, and
// the demo tests are skipped when the source folder is not known.
const char kDid[] = "test-phone";

// The item starts as "new", so the next session reports it. The LUID belongs to one side: the same
// person can be c1 on the device and p1 in the PIM.
json Contact(const std::string& luid, const std::string& given, const std::string& family,
             const std::string& phone) {
    return {{"type", "XCARD"},
            {"luid", luid},
            {"state", "new"},
            {"params", {{"NAME_GIVEN", given}, {"NAME_FAMILY", family}, {"CELL_PHONE", phone}}}};
}

// The two numbers are the maximum value count and the maximum length, so {1, 60} allows one value
// of up to 60. Contacts are the one type described here, even for stores that also hold tasks.
json Capabilities() {
    return {
        {"XCARD", {{"NAME_GIVEN", {1, 60}}, {"NAME_FAMILY", {1, 60}}, {"CELL_PHONE", {1, 40}}}}};
}

// Text that is not JSON makes parse throw, and gtest reports that as a failure of the running
// test.
json ReadJson(const fs::path& path) {
    return json::parse(ReadFile(path));
}

// The items of a store by LUID, as "given family phone state".
std::map<std::string, std::string> Items(const json& store) {
    std::map<std::string, std::string> items;
    for (const json& item : store["items"]) {
        // The item is const, and operator[] on a const json does not add a missing key, so
        // "params", "luid" and "state" must be there.
        const json& p = item["params"];
        // A missing parameter becomes an empty text but keeps its space, so an item with just a
        // given name has three spaces before its state. The map is keyed by LUID alone: two items
        // of different types with one LUID would become a single entry.
        items[item["luid"]] = p.value("NAME_GIVEN", "") + " " + p.value("NAME_FAMILY", "") + " " +
                              p.value("CELL_PHONE", "") + " " + item["state"].get<std::string>();
    }
    return items;
}

// Drops the LUIDs, which differ between the sides, so that two stores can be compared by content.
// A multiset keeps equal texts apart: a contact stored twice counts twice and shows up as a
// difference.
std::multiset<std::string> Contents(const json& store) {
    std::multiset<std::string> contents;
    for (const auto& [luid, text] : Items(store)) {
        contents.insert(text);
    }
    return contents;
}

class SimulatorTest : public ::testing::Test {
protected:
    // The steps build on each other: db init makes the database, device add puts the account in it
    // and device set changes that account. A failed ASSERT here keeps gtest from running the test
    // body. Contacts are the one kind switched on, which the test of a refused calendar relies on.
    void SetUp() override {
        m_dir = m_env.Root();
        m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome());
        ASSERT_EQ(Ctl("register").exitCode, 0);
        ASSERT_EQ(Ctl("db init").exitCode, 0);
        ASSERT_EQ(Ctl(std::string("device add ") + kDid).exitCode, 0);
        ASSERT_EQ(Ctl(std::string("device set ") + kDid + " SyncContacts=1 ConflictRes=4").exitCode,
                  0);
    }
    // The bus ends here, before the members are destroyed, while the environment whose folders it
    // was given still exists.
    void TearDown() override { m_bus.reset(); }

    // The program path is quoted here, but the arguments reach the shell as they are, so callers
    // must quote paths themselves. The same holds for Sim().
    ProgramResult Ctl(const std::string& args) {
        return RunCommand(Quote(BuildDir() + "/halyardctl") + " " + args, m_dir);
    }
    ProgramResult Sim(const std::string& args) {
        return RunCommand(Quote(BuildDir() + "/halyard-sim") + " " + args, m_dir);
    }
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before a program reads it.
    void Write(const fs::path& path, const json& store) { std::ofstream(path) << store.dump(2); }

    // One session: the PIM simulator attaches, then the device simulator runs.
    struct Session {
        // Stays -1 until the PIM process has been waited for.
        int pimExit = -1;
        std::string pimOut;
        ProgramResult device;
    };
    // The PIM has to be attached before the device starts, because the engine refuses a device
    // session without a PIM. The PIM therefore runs in the background while the device side runs
    // to its end in the foreground, and the PIM's output and exit code are collected last.
    Session Run() {
        const fs::path ready = m_dir / "pim.ready";
        // A test can hold several sessions. The ready file of the previous one would otherwise end
        // the wait below at once, and the device could start before the PIM is attached.
        fs::remove(ready);
        ChildProcess pim({BuildDir() + "/halyard-sim", "--bus-address", m_bus->Address(),
                          "--ready-file", ready.string(), "--wait", "100", m_pim.string()},
                         110, true);
        // The wait also ends when the PIM has already exited, so a PIM that fails early does not
        // cost the full 60 seconds. The expectation then still passes, and the failure shows in
        // pimExit and pimOut.
        EXPECT_TRUE(PrivateBus::WaitFor([&] { return fs::exists(ready) || !pim.Running(); }, 60s));
        Session s;
        s.device = Sim("--bus-address " + Quote(m_bus->Address()) + " " + Quote(m_device.string()));
        s.pimOut = pim.ReadAll(60s);
        s.pimExit = pim.Wait(60s);
        return s;
    }

    // Must stay above m_device and m_pim: members are initialised in the order of their
    // declaration, and those two call m_env.Root().
    TempEnvironment m_env;
    fs::path m_dir;
    std::unique_ptr<PrivateBus> m_bus;
    fs::path m_device = fs::path(m_env.Root()) / "device.json";
    fs::path m_pim = fs::path(m_env.Root()) / "pim.json";
};

TEST_F(SimulatorTest, SlowSyncPairsEqualItemsThenFastSyncsSendOnlyTheChanges) {
    Write(m_device, {{"side", "device"},
                     {"name", "Test Phone"},
                     {"deviceId", kDid},
                     {"capabilities", Capabilities()},
                     {"items",
                      {Contact("c1", "Ann", "Lee", "111"), Contact("c2", "Carol", "White", "222"),
                       Contact("c3", "Dave", "Brown", "333")}}});
    Write(m_pim, {{"side", "pim"},
                  {"name", "Test PIM"},
                  {"capabilities", Capabilities()},
                  {"items",
                   {Contact("p1", "Ann", "Lee", "111"), Contact("p2", "Carol", "White", "222"),
                    Contact("p4", "Erin", "Stone", "444")}}});

    // --- Session 1: slow ---
    Session s1 = Run();
    ASSERT_EQ(s1.device.exitCode, 0) << s1.device.out << s1.device.err << s1.pimOut;
    ASSERT_EQ(s1.pimExit, 0) << s1.pimOut;
    EXPECT_NE(s1.device.out.find("engine: SLOW sync (201)"), std::string::npos) << s1.device.out;
    json device = ReadJson(m_device);
    json pim = ReadJson(m_pim);
    // Each side received only what it lacked: the two equal pairs were matched, not copied.
    EXPECT_EQ(Contents(device), Contents(pim));
    EXPECT_EQ(Items(device).size(), 4u);
    EXPECT_EQ(Items(pim).size(), 4u);
    EXPECT_EQ(Items(device).at("D1"), "Erin Stone 444 synced");
    EXPECT_EQ(Items(pim).at("P1"), "Dave Brown 333 synced");
    EXPECT_EQ(device["anchors"]["contacts"], "1");

    // The mapping table pairs the sides' own LUIDs (MapLUID replaced the engine's).
    ProgramResult table = Ctl(std::string("mappings ") + kDid);
    ASSERT_EQ(table.exitCode, 0) << table.err;
    std::map<std::string, std::string> pairs;
    std::istringstream lines(table.out);
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string type, deviceLuid, pimLuid;
        if (words >> type >> deviceLuid >> pimLuid) {
            pairs[deviceLuid] = pimLuid;
        }
    }
    EXPECT_EQ(pairs, (std::map<std::string, std::string>{
                         {"c1", "p1"}, {"c2", "p2"}, {"c3", "P1"}, {"D1", "p4"}}))
        << table.out;
    EXPECT_NE(table.out.find("4 mapping(s)"), std::string::npos);

    // --- Changes on both sides, one of them a conflict ---
    ASSERT_EQ(Sim("edit " + Quote(m_device.string()) + " update XCARD c1 CELL_PHONE=999").exitCode,
              0);
    ASSERT_EQ(Sim("edit " + Quote(m_device.string()) + " update XCARD c2 CELL_PHONE=2000").exitCode,
              0);
    ASSERT_EQ(Sim("edit " + Quote(m_pim.string()) + " update XCARD p2 CELL_PHONE=2111").exitCode,
              0);
    ASSERT_EQ(Sim("edit " + Quote(m_pim.string()) + " delete XCARD p4").exitCode, 0);

    // --- Session 2: fast ---
    Session s2 = Run();
    ASSERT_EQ(s2.device.exitCode, 0) << s2.device.out << s2.device.err << s2.pimOut;
    ASSERT_EQ(s2.pimExit, 0) << s2.pimOut;
    EXPECT_NE(s2.device.out.find("engine: FAST sync (200)"), std::string::npos) << s2.device.out;
    EXPECT_NE(s2.device.out.find("2 item(s) sent, 1 received"), std::string::npos) << s2.device.out;
    EXPECT_NE(s2.pimOut.find("2 item(s) sent, 2 received"), std::string::npos) << s2.pimOut;
    device = ReadJson(m_device);
    pim = ReadJson(m_pim);
    EXPECT_EQ(Items(device), (std::map<std::string, std::string>{{"c1", "Ann Lee 999 synced"},
                                                                 {"c2", "Carol White 2000 synced"},
                                                                 {"c3", "Dave Brown 333 synced"}}));
    // ConflictRes 4 keeps the device's version of the item changed on both sides.
    EXPECT_EQ(Items(pim), (std::map<std::string, std::string>{{"p1", "Ann Lee 999 synced"},
                                                              {"p2", "Carol White 2000 synced"},
                                                              {"P1", "Dave Brown 333 synced"}}));
    EXPECT_EQ(device["anchors"]["contacts"], "2");
    // The pair of the contact deleted in the PIM stays, its device row marked 4, until the
    // device's next session shows by its anchors that it stored the removal.
    const std::string s2Table = Ctl(std::string("mappings ") + kDid).out;
    EXPECT_NE(s2Table.find("4 mapping(s)"), std::string::npos) << s2Table;
    std::istringstream s2Lines(s2Table);
    bool marked = false;
    for (std::string line; std::getline(s2Lines, line);) {
        std::istringstream words(line);
        std::string type, deviceLuid, pimLuid, deviceStatus;
        words >> type >> deviceLuid >> pimLuid >> deviceStatus;
        marked = marked || (deviceLuid == "D1" && pimLuid == "p4" && deviceStatus == "4");
    }
    EXPECT_TRUE(marked) << s2Table;

    // --- Session 3: ConflictRes 3 keeps the PC's version instead ---
    ASSERT_EQ(Ctl(std::string("device set ") + kDid + " ConflictRes=3").exitCode, 0);
    ASSERT_EQ(Sim("edit " + Quote(m_device.string()) + " update XCARD c3 CELL_PHONE=3000").exitCode,
              0);
    ASSERT_EQ(Sim("edit " + Quote(m_pim.string()) + " update XCARD P1 CELL_PHONE=3111").exitCode,
              0);
    // The PIM reports an update that changes nothing while the device changed the item: the
    // device's copy of the last sync shows the PIM's update to be none, so the device's change
    // goes through even under the PC's rule.
    ASSERT_EQ(Sim("edit " + Quote(m_device.string()) + " update XCARD c1 CELL_PHONE=1999").exitCode,
              0);
    ASSERT_EQ(Sim("edit " + Quote(m_pim.string()) + " update XCARD p1 CELL_PHONE=999").exitCode, 0);
    Session s3 = Run();
    ASSERT_EQ(s3.device.exitCode, 0) << s3.device.out << s3.device.err << s3.pimOut;
    ASSERT_EQ(s3.pimExit, 0) << s3.pimOut;
    EXPECT_EQ(Items(ReadJson(m_device)).at("c3"), "Dave Brown 3111 synced");
    EXPECT_EQ(Items(ReadJson(m_pim)).at("P1"), "Dave Brown 3111 synced");
    EXPECT_EQ(Items(ReadJson(m_device)).at("c1"), "Ann Lee 1999 synced");
    EXPECT_EQ(Items(ReadJson(m_pim)).at("p1"), "Ann Lee 1999 synced");
    EXPECT_NE(Ctl(std::string("mappings ") + kDid).out.find("3 mapping(s)"), std::string::npos);
}

TEST_F(SimulatorTest, ChangesOfATypeTheSessionDidNotSynchroniseWaitForALaterOne) {
    // The device synchronises contacts only: the PIM's changed and deleted tasks were never
    // reported, so they keep their states.
    Write(m_device, {{"side", "device"},
                     {"name", "Test Phone"},
                     {"deviceId", kDid},
                     {"capabilities", Capabilities()},
                     {"items", json::array()}});
    // The states are written straight into the file, as if earlier edits had left them, so one
    // session is enough for the test.
    json task = {{"type", "XTODO"},
                 {"luid", "t1"},
                 {"state", "changed"},
                 {"params", {{"SUMMARY", "Buy milk"}}}};
    json gone = {
        {"type", "XTODO"}, {"luid", "t2"}, {"state", "deleted"}, {"params", json::object()}};
    Write(m_pim, {{"side", "pim"},
                  {"name", "Test PIM"},
                  {"capabilities", Capabilities()},
                  {"items", {Contact("p1", "Ann", "Lee", "111"), task, gone}}});
    // The contact gives the session something to synchronise, so the tasks are left out of a
    // session that otherwise works.
    Session s = Run();
    ASSERT_EQ(s.device.exitCode, 0) << s.device.out << s.device.err << s.pimOut;
    ASSERT_EQ(s.pimExit, 0) << s.pimOut;
    std::map<std::string, std::string> states;
    // The store is held in a variable because the loop runs over a part of it; a temporary would
    // be destroyed before the first pass.
    const json pim = ReadJson(m_pim);
    for (const json& item : pim["items"]) {
        states[item["luid"]] = item["state"];
    }
    // Marking the tasks "synced" here would lose the change to t1 and the deletion of t2, since no
    // later session would report them.
    EXPECT_EQ(states, (std::map<std::string, std::string>{
                          {"p1", "synced"}, {"t1", "changed"}, {"t2", "deleted"}}));
    // The single item is Ann; a second one would mean that a task had reached the device.
    EXPECT_EQ(Items(ReadJson(m_device)).size(), 1u);
}

TEST_F(SimulatorTest, AFailedSessionLeavesTheStoreAsItWas) {
    // No PIM is attached: the engine refuses the session.
    Write(m_device, {{"side", "device"},
                     {"name", "Test Phone"},
                     {"deviceId", kDid},
                     {"capabilities", Capabilities()},
                     {"items", {Contact("c1", "Ann", "Lee", "111")}}});
    const std::string before = ReadFile(m_device);
    // The device side is started directly, because Run() would attach a PIM first.
    const ProgramResult r =
        Sim("--bus-address " + Quote(m_bus->Address()) + " " + Quote(m_device.string()));
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("error: the engine refused every database: no PIM connector is "
                         "attached: start one"),
              std::string::npos)
        << r.out;
    // The file is compared as text, so even a state turned from "new" to "synced" would be
    // noticed. c1 stays new and can be sent by the next session.
    EXPECT_EQ(ReadFile(m_device), before);
}

// A database the device has not switched on is refused with what to do, and the others go on.
TEST_F(SimulatorTest, ARefusedDatabaseIsNamedAndTheOthersGoOn) {
    // The fixture switched on contacts alone, so the calendar in this list is the database to be
    // refused.
    Write(m_device, {{"side", "device"},
                     {"name", "Test Phone"},
                     {"deviceId", kDid},
                     {"databases", {"contacts", "calendar"}},
                     {"capabilities", Capabilities()},
                     {"items", {Contact("c1", "Ann", "Lee", "111")}}});
    // This store has no "items" member, which is accepted and means an empty store.
    Write(m_pim, {{"side", "pim"}, {"name", "Test PIM"}, {"capabilities", Capabilities()}});
    Session s = Run();
    // One refused database does not make the session fail: the exit code is 0 as long as another
    // one is synchronised. When all are refused, as in the test without a PIM, it is 1.
    EXPECT_EQ(s.device.exitCode, 0) << s.device.out << s.device.err;
    EXPECT_EQ(s.pimExit, 0) << s.pimOut;
    EXPECT_NE(s.device.out.find("database calendar refused: device test-phone does not "
                                "synchronise the calendar (events and tasks): halyardctl device "
                                "set test-phone SyncCalendar=1 SyncTodo=1"),
              std::string::npos)
        << s.device.out;
    EXPECT_EQ(Contents(ReadJson(m_pim)), std::multiset<std::string>{"Ann Lee 111 synced"})
        << s.pimOut;
    EXPECT_EQ(Items(ReadJson(m_device)).at("c1"), "Ann Lee 111 synced");
}

// A device without an account: the device's client says what to do, and the waiting PIM is told
// that the session failed and ends at once instead of waiting out --wait.
TEST_F(SimulatorTest, AnUnknownDeviceIsNamedAndTheWaitingPimEndsAtOnce) {
    // SetUp made an account for test-phone, not for phone-99, so the engine knows the PIM but not
    // this device.
    Write(m_device, {{"side", "device"},
                     {"name", "Other Phone"},
                     {"deviceId", "phone-99"},
                     {"capabilities", Capabilities()},
                     {"items", {Contact("c1", "Ann", "Lee", "111")}}});
    Write(m_pim, {{"side", "pim"}, {"name", "Test PIM"}, {"capabilities", Capabilities()}});
    const std::string device = ReadFile(m_device);
    const std::string pim = ReadFile(m_pim);
    const auto start = std::chrono::steady_clock::now();
    Session s = Run();
    // Run() returns after the PIM has ended, so the measured time includes the PIM's waiting. The
    // limit of 50 seconds is half of --wait 100, which leaves room for a slow machine and still
    // tells an early end from a full wait. The steady clock is not moved by changes of the system
    // time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s) << "the PIM waited out --wait 100";
    EXPECT_EQ(s.device.exitCode, 1) << s.device.out;
    EXPECT_NE(s.device.out.find("device phone-99 has no account: halyardctl device add phone-99"),
              std::string::npos)
        << s.device.out;
    EXPECT_EQ(s.pimExit, 1) << s.pimOut;
    EXPECT_NE(s.pimOut.find("session failed"), std::string::npos) << s.pimOut;
    // Neither side may record anything from a session that failed, so both files must be the same
    // text as before.
    EXPECT_EQ(ReadFile(m_device), device);
    EXPECT_EQ(ReadFile(m_pim), pim);
}

TEST_F(SimulatorTest, APimWhoseServiceLeavesStopsWaitingAndKeepsItsStore) {
    Write(m_pim, {{"side", "pim"},
                  {"name", "Test PIM"},
                  {"capabilities", Capabilities()},
                  {"items", {Contact("p1", "Ann", "Lee", "111")}}});
    const std::string before = ReadFile(m_pim);
    const fs::path ready = m_dir / "pim.ready";
    ChildProcess pim({BuildDir() + "/halyard-sim", "--bus-address", m_bus->Address(),
                      "--ready-file", ready.string(), "--wait", "100", m_pim.string()},
                     110, true);
    // The service is killed after the PIM reports ready, so the loss hits a PIM that is already
    // waiting for its session.
    ASSERT_TRUE(PrivateBus::WaitFor([&] { return fs::exists(ready); }, 60s));
    const pid_t service = m_bus->OwnerPid("Norvane.Tidewell.Halyard");
    // The check must be fatal: kill() with 0 would signal the test's own process group, and with
    // -1 every process it may signal.
    ASSERT_GT(service, 0);
    // SIGKILL cannot be caught, so the service gets no chance to say goodbye. The PIM has to
    // notice from the bus that the service is gone.
    kill(service, SIGKILL);
    const std::string out = pim.ReadAll(60s);
    // The PIM ends with an error of its own instead of waiting out its 100 seconds.
    EXPECT_EQ(pim.Wait(60s), 1) << out;
    EXPECT_NE(out.find("the engine service left the bus"), std::string::npos) << out;
    EXPECT_EQ(ReadFile(m_pim), before);
}

TEST(SimulatorStoreTest, StoresThatCannotBeReadAreRefusedWithTheirPlace) {
    TempEnvironment env;
    const fs::path store = fs::path(env.Root()) / "store.json";
    const std::string device =
        R"({"side": "device", "name": "P", "deviceId": "d", "capabilities": {"XCARD": {}}, )";
    // Each case is one store text and a part of the message it must cause. Several start with the
    // device text above, which is left open on purpose: the case adds its own member and the
    // closing brace, so the added part is the one thing wrong.
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    } cases[] = {
        {"not JSON", "{\n  \"side\": \"pim\",\n  \"name\" \"x\"\n}",
         "not valid JSON at line 3, column 12"},
        {"truncated", "{\"side\": \"pim\", \"items\": [", "not valid JSON at line 1"},
        {"not an object", "[1, 2]", "at /: the store must be a JSON object"},
        {"no side", R"({"name": "x"})", "at /: the member \"side\" is missing"},
        {"bad side", R"({"side": "phone", "name": "x"})", "at /side: 'phone' is neither"},
        {"device without DID", R"({"side": "device", "name": "x"})", "at /deviceId:"},
        {"bad type", device + R"("items": [{"type": "XPHOTO", "luid": "a"}]})",
         "at /items/0/type: unknown object type 'XPHOTO'"},
        {"bad state", device + R"("items": [{"type": "XCARD", "luid": "a", "state": "old"}]})",
         "at /items/0/state: 'old' is not one of new, changed, deleted, synced"},
        {"bad parameter",
         device + R"("items": [{"type": "XCARD", "luid": "a", "params": {"SUMMARY": "x"}}]})",
         "at /items/0/params/SUMMARY: unknown parameter of XCARD"},
        {"value not text",
         device + R"("items": [{"type": "XCARD", "luid": "a", "params": {"NAME_GIVEN": 5}}]})",
         "at /items/0/params/NAME_GIVEN: a text is expected here, not number"},
        {"bad time",
         device + R"("items": [{"type": "XCARD", "luid": "a", "modified": "20261340T000000Z"}]})",
         "at /items/0/modified: '20261340T000000Z' is not a UTC time"},
        {"bad date parameter",
         device +
             R"("items": [{"type": "XEVENT", "luid": "e", "params": {"TIME_START": "tomorrow"}}]})",
         "at /items/0/params/TIME_START: 'tomorrow' is not a date"},
        {"bad date in a list",
         device + R"("items": [{"type": "XEVENT", "luid": "e", "params": )"
                  R"({"EXDATES": ["20261218T100000Z", "20261232T100000Z"]}}]})",
         "at /items/0/params/EXDATES/1: '20261232T100000Z' is not a date"},
        {"LUID twice",
         device + R"("items": [{"type": "XCARD", "luid": "a"}, {"type": "XCARD", "luid": "a"}]})",
         "at /items/1/luid: the LUID 'a' is used twice for XCARD"},
        {"bad capability",
         R"({"side": "pim", "name": "x", "capabilities": {"XCARD": )"
         R"({"NAME_GIVEN": [1]}}})",
         "at /capabilities/XCARD/NAME_GIVEN: [max value count, max length]"},
        {"bad database", device + R"("databases": ["photos"]})",
         "at /databases/0: 'photos' is not one of"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is written anew for each case, so a case does not depend on the one before it.
        std::ofstream(store, std::ios::trunc) << c.content;
        // The store is read before any connection: no bus is needed to refuse it.
        const ProgramResult r =
            RunCommand(Quote(BuildDir() + "/halyard-sim") +
                           " --bus-address unix:path=/nonexistent " + Quote(store.string()),
                       env.Root());
        EXPECT_EQ(r.exitCode, 1);
        // The message must name the file as well as the place inside it.
        EXPECT_NE(r.err.find(store.string() + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(store), c.content);
        // Together with the comparison above, this shows that a refused store is neither rewritten
        // nor left with a temporary file beside it.
        EXPECT_FALSE(fs::exists(store.string() + ".tmp"));
    }
    // An edit whose text is not UTF-8 cannot be written as JSON: refused, the store kept.
    const std::string pim =
        R"({"side": "pim", "name": "x", "items": [{"type": "XCARD", "luid": "a"}]})";
    std::ofstream(store, std::ios::trunc) << pim;
    // The shell runs printf inside the double quotes and turns \377 into the single byte 0xFF,
    // which cannot occur in UTF-8. The byte could not stand in the C++ text as readably, and the
    // doubled backslash is what lets the shell's printf see one.
    const ProgramResult edit =
        RunCommand(Quote(BuildDir() + "/halyard-sim") + " edit " + Quote(store.string()) +
                       " update XCARD a NAME_GIVEN=\"$(printf '\\377')\"",
                   env.Root());
    EXPECT_EQ(edit.exitCode, 1) << edit.err;
    EXPECT_NE(edit.err.find(store.string() + ": cannot be written"), std::string::npos) << edit.err;
    EXPECT_EQ(ReadFile(store), pim);
    // The failure comes while the changed store is being written, so a leftover temporary file is
    // checked for here as well.
    EXPECT_FALSE(fs::exists(store.string() + ".tmp"));
    const ProgramResult missing = RunCommand(
        Quote(BuildDir() + "/halyard-sim") + " " + Quote(env.Root() + "/none.json"), env.Root());
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("none.json: cannot be read"), std::string::npos);
    // These are errors in the command line and give 2. The test does not create the named files,
    // and a missing store gives 1 as shown above, so the arguments must be judged before a store
    // is opened.
    for (const char* args : {"", "--frob x.json", "a.json b.json", "--wait 0 x.json", "show",
                             "edit x.json frob XCARD a", "edit x.json add XPHOTO a"}) {
        SCOPED_TRACE(args);
        EXPECT_EQ(RunCommand(Quote(BuildDir() + "/halyard-sim") + " " + args, env.Root()).exitCode,
                  2);
    }
    // Edits are checked as the store's file is: dates must be dates, and an add or an update
    // needs content.
    const std::string events =
        R"({"side": "pim", "name": "x", "items": [{"type": "XEVENT", "luid": "e", )"
        R"("params": {"SUMMARY": "Dentist", "TIME_START": "20261218T100000Z"}}]})";
    // Each case is one edit command with the exit code and message it must give. A date alone,
    // such as 20261219, is accepted as a start time, while hour 25 is not.
    struct Edit {
        const char* args;
        int exitCode;
        const char* message;
    } edits[] = {
        {"update XEVENT e TIME_START=tomorrow", 2, "TIME_START: 'tomorrow' is not a date"},
        {"update XEVENT e TIME_END=20261218T250000Z", 2, "TIME_END: '20261218T250000Z' is not"},
        {"update XEVENT e", 2, "at least one PARAMETER=VALUE is needed"},
        {"add XEVENT f", 2, "at least one PARAMETER=VALUE is needed"},
        {"delete XEVENT e SUMMARY=x", 2, "'SUMMARY=x' is not PARAMETER=VALUE of XEVENT"},
        {"update XEVENT e TIME_START=20261219", 0, ""},
        {"add XEVENT f SUMMARY=Gym TIME_START=20261219T070000Z", 0, ""},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.args);
        // Each edit starts from the same single event, so an accepted edit does not change the
        // ground for the next one.
        std::ofstream(store, std::ios::trunc) << events;
        const ProgramResult r = RunCommand(
            Quote(BuildDir() + "/halyard-sim") + " edit " + Quote(store.string()) + " " + e.args,
            env.Root());
        EXPECT_EQ(r.exitCode, e.exitCode) << r.err;
        EXPECT_NE(r.err.find(e.message), std::string::npos) << r.err;
        // One line checks both directions: a refused edit must leave the text equal to the
        // original, and an accepted one must have changed it.
        EXPECT_EQ(ReadFile(store) == events, e.exitCode != 0);
    }
    const ProgramResult help =
        RunCommand(Quote(BuildDir() + "/halyard-sim") + " --help", env.Root());
    // Help that was asked for is a success and goes to the normal output, unlike the usage errors
    // with exit code 2.
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Store format"), std::string::npos);
}

// The demo script's own run: both sessions, the second fast, the equal items paired and the
// conflict decided for the device.
TEST(DemoTest, TheDemoShowsBothSessions) {
    // The script is found through the source folder, so a run without HALYARD_SOURCE_DIR is
    // reported as skipped, not as passed.
    if (SourceDir().empty()) {
        GTEST_SKIP() << "HALYARD_SOURCE_DIR is not set";
    }
    TempEnvironment env;
    // The demo works in a folder below the test's own environment, named to the script through
    // HALYARD_DEMO_DIR.
    const std::string folder = env.Root() + "/demo";
    const ProgramResult r =
        RunCommand("env HALYARD_DEMO_DIR=" + Quote(folder) + " " +
                       Quote(SourceDir() + "/scripts/demo") + " --sim " + Quote(BuildDir()),
                   env.Root(), 240);
    // Fatal, because the output of a script that failed would only add a missing line for most of
    // the texts below.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    // The counts agree with each other: 23 + 13 = 36 on the phone and 26 + 11 = 37 in the PIM. The
    // list is a vector of strings because its last entry is put together with the demo folder at
    // run time.
    for (const std::string& expected : std::vector<std::string>{
             "=== Session 1: the PIM's side",
             "=== Session 2: the phone's side",
             "SyncReq contacts anchors - -> 1, asked slow, engine: SLOW sync (201)",
             "SyncReq contacts anchors 1 -> 2, asked fast, engine: FAST sync (200)",
             "phone: 36 items (23 of its own + 13 received)",
             "PIM:   37 items (26 of its own + 11 received)",
             "36 mapping(s); the items both sides had alike were paired, not duplicated",
             "phone c0 <-> PIM pim-c0",
             "phone e1 <-> PIM pim-e1",
             "only the changes went out: the phone sent 4 item(s), the PIM 4",
             "ConflictRes=4 keeps the device's version: phone \"CELL_PHONE\": \"+44 7700 222222\", "
             "PIM \"CELL_PHONE\": \"+44 7700 222222\"",
             "log:       " + folder + "/log/Kestrel_",
         }) {
        // Each text is searched in the whole output, so their order is not checked. EXPECT goes on
        // after a failure, so one run names all the texts that are missing.
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
}

// A wrong demo folder is refused before anything is started or removed.
TEST(DemoTest, AFolderThatNoDemoMadeIsNotEmptied) {
    if (SourceDir().empty()) {
        GTEST_SKIP() << "HALYARD_SOURCE_DIR is not set";
    }
    TempEnvironment env;
    const fs::path folder = fs::path(env.Root()) / "mine";
    fs::create_directories(folder);
    // A file from someone else makes this a folder that is neither empty nor made by the demo.
    std::ofstream(folder / "notes.txt") << "keep";
    const ProgramResult r =
        RunCommand("env HALYARD_DEMO_DIR=" + Quote(folder.string()) + " " +
                       Quote(SourceDir() + "/scripts/demo") + " --sim " + Quote(BuildDir()),
                   env.Root(), 120);
    // The script must stop with an error here, since going on would mean clearing a folder it does
    // not own.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("is not a demo folder"), std::string::npos) << r.err;
    // The message alone would not prove the folder was spared, so the file itself is read back.
    EXPECT_EQ(ReadFile(folder / "notes.txt"), "keep");
}

}  // namespace
}  // namespace halyard::testing
