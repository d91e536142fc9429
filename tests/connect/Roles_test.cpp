// The device and PIM roles of the connect library against the engine service on a private bus,
// both in this process (the engine's calls to the PIM arrive while the device waits for its own
// calls): JSON stores through a slow and a fast session; a store that fails in the middle of a
// session (nothing of it is kept); one PIM store serving two phones in turn; the step-wise device
// session with LUIDs that the device names only after DoSync.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connect/DeviceRole.h"
#include "connect/JsonItemStore.h"
#include "connect/PimRole.h"
#include "connect/SyncDatabases.h"
#include "support/PrivateBus.h"
#include "support/TempEnvironment.h"
#include "toolbox/XCard.h"
#include "toolbox/XObject.h"
#include "tools/ToolTestUtil.h"

namespace halyard::testing {
namespace {

namespace fs = std::filesystem;
using namespace halyard::connect;
using nlohmann::json;

// The family name is fixed at "Test", so reports name a contact as "Ann Test"; the test of the
// serving PIM searches for that text. The state "new" makes the contact an unsent change, so a
// store loaded from the file offers it in its first session.
json Contact(const std::string& luid, const std::string& given, const std::string& phone) {
    return {{"type", "XCARD"},
            {"luid", luid},
            {"state", "new"},
            {"params", {{"NAME_GIVEN", given}, {"NAME_FAMILY", "Test"}, {"CELL_PHONE", phone}}}};
}

// Both sides get this same table, so a contact loses no field on its way between them. The JSON
// library turns a list of pairs that start with a string into an object, while {1, 60} starts with
// a number and stays an array.
json Capabilities() {
    return {
        {"XCARD", {{"NAME_GIVEN", {1, 60}}, {"NAME_FAMILY", {1, 60}}, {"CELL_PHONE", {1, 40}}}}};
}

// The contacts of a store file as "given phone state", by LUID.
std::map<std::string, std::string> Contacts(const fs::path& path) {
    std::map<std::string, std::string> items;
    // The store is const, so operator[] cannot create a missing key: the file must have "items",
    // and each item its "params", "luid" and "state".
    const json store = json::parse(ReadFile(path));
    for (const json& item : store["items"]) {
        const json& p = item["params"];
        // A missing name or phone becomes an empty string but both spaces stay, as in "Cyd  new",
        // so Names() can still split the text. If a LUID occurred twice, the later item would
        // replace the earlier one.
        items[item["luid"]] = p.value("NAME_GIVEN", "") + " " + p.value("CELL_PHONE", "") + " " +
                              item["state"].get<std::string>();
    }
    return items;
}

// The given names of the contacts of a store file, sorted, with their phone numbers.
std::multimap<std::string, std::string> Names(const fs::path& path) {
    // A multimap keeps two contacts with the same given name apart, so a contact that was copied
    // instead of paired makes a comparison fail. The LUIDs are dropped because the sides number
    // their items differently.
    std::multimap<std::string, std::string> names;
    for (const auto& [luid, text] : Contacts(path)) {
        // The first space ends the name and the last one starts the state. For "Ann 111 synced"
        // they are at 3 and 7, so the phone is the 7 - 3 - 1 = 3 characters from position 4. An
        // empty phone gives length 0. A given name with a space in it would be cut at that space.
        const size_t space = text.find(' ');
        names.emplace(text.substr(0, space), text.substr(space + 1, text.rfind(' ') - space - 1));
    }
    return names;
}

// Collects the report as one string, which the tests search and print when a check fails. The
// counts of sent and received items come from the base class.
struct Lines : SessionReport {
    void Line(const std::string& text) override { all += text + "\n"; }
    std::string all;
};

// Fault injection: a JSON store that fails one kind of operation after `okCalls` of them.
class FailingStore : public ItemStore {
public:
    // No method asks Fails() about NONE, so a store built with it passes every call on and its
    // okCalls has no effect.
    enum class Fault { NONE, ADD, LIST, COMMIT };
    // okCalls is the number of calls of the chosen kind that still succeed: with 1 the second call
    // fails, with 0 the first.
    FailingStore(JsonItemStore& inner, Fault fault, int okCalls)
        : m_inner(inner), m_fault(fault), m_left(okCalls) {}

    Text GetName() const override { return m_inner.GetName(); }
    std::vector<int32_t> GetTypes() const override { return m_inner.GetTypes(); }
    std::unique_ptr<CXObjectCapabilities> GetCapabilities(int32_t type) const override {
        return m_inner.GetCapabilities(type);
    }
    bool BeginSession(const Text& did) override { return m_inner.BeginSession(did); }
    bool ListItems(const Text& did, const std::vector<int32_t>& types,
                   std::vector<ItemEntry>& items) override {
        // When the fault strikes, the inner store is not called at all and `items` stays as the
        // caller passed it.
        return !Fails(Fault::LIST) && m_inner.ListItems(did, types, items);
    }
    std::unique_ptr<CXObject> ReadItem(const Text& did, int32_t type, const Text& luid,
                                       ItemVersion version, ItemState* state) override {
        return m_inner.ReadItem(did, type, luid, version, state);
    }
    bool ApplyAdd(const Text& did, const Text& engineLuid, const CXObject& item, Text& luid,
                  bool& provisional) override {
        // A failed add leaves the inner store untouched by this item, and `luid` and `provisional`
        // unset. Adds that came earlier in the session did reach the inner store and have to be
        // undone by a Discard.
        return !Fails(Fault::ADD) && m_inner.ApplyAdd(did, engineLuid, item, luid, provisional);
    }
    ApplyResult ApplyUpdate(const Text& did, const Text& luid, const CXObject& item) override {
        return m_inner.ApplyUpdate(did, luid, item);
    }
    ApplyResult ApplyRemove(const Text& did, int32_t type, const Text& luid) override {
        return m_inner.ApplyRemove(did, type, luid);
    }
    bool ApplyRemoveAll(const Text& did, int32_t type) override {
        return m_inner.ApplyRemoveAll(did, type);
    }
    Text GetAnchor(const Text& did, int32_t db) const override {
        return m_inner.GetAnchor(did, db);
    }
    void SetAnchor(const Text& did, int32_t db, const Text& anchor) override {
        m_inner.SetAnchor(did, db, anchor);
    }
    bool Commit(const Text& did, const std::vector<int32_t>& types) override {
        // The failed commit must not leave the session's changes in the inner store, so they are
        // discarded here before the failure is returned. The test compares the item count in
        // memory afterwards, not just the file.
        if (Fails(Fault::COMMIT)) {
            m_inner.Discard(did);
            return false;
        }
        return m_inner.Commit(did, types);
    }
    void Discard(const Text& did) override { m_inner.Discard(did); }
    // After an injected fault the inner store knows of no error, so the text is supplied here; the
    // commit case looks for it in the PIM's report.
    std::string LastError() const override {
        return m_failed ? "the disk is full" : m_inner.LastError();
    }

private:
    // Counts calls of the chosen kind alone. Other kinds return before the countdown, so they
    // neither use up okCalls nor reset m_failed.
    bool Fails(Fault fault) {
        if (fault != m_fault) {
            return false;
        }
        // The value is compared before it is decremented. With okCalls 1 the first call tests 1 <=
        // 0 and passes, the second tests 0 <= 0 and fails. The counter then goes on below zero, so
        // later calls of that kind fail too.
        m_failed = m_left-- <= 0;
        return m_failed;
    }

    // Not owned: the JSON store must outlive this wrapper. The tests keep a pointer to it to
    // inspect it after the session.
    JsonItemStore& m_inner;
    Fault m_fault;
    int m_left;
    bool m_failed = false;
};

class RolesTest : public ::testing::Test {
protected:
    // Prepares the engine from nothing for each test: bus, registration, database, then two phones
    // with contacts enabled. A fatal failure here keeps the test body from running.
    void SetUp() override {
        m_bus = std::make_unique<PrivateBus>(m_env.Root(), m_env.DataHome());
        ASSERT_EQ(Ctl("register").exitCode, 0);
        ASSERT_EQ(Ctl("db init").exitCode, 0);
        for (const char* did : {"phone-a", "phone-b"}) {
            ASSERT_EQ(Ctl(std::string("device add ") + did).exitCode, 0);
            ASSERT_EQ(
                Ctl(std::string("device set ") + did + " SyncContacts=1 ConflictRes=4").exitCode,
                0);
        }
    }
    // The roles are locals of the test body and are gone by now, so the bus ends after its users
    // but before m_env, whose directories it was given.
    void TearDown() override { m_bus.reset(); }

    // Only the program's path is quoted. `args` is appended as it stands, so it can hold several
    // words, but an argument with a space in it would need its own quoting.
    ProgramResult Ctl(const std::string& args) {
        return RunCommand(Quote(BuildDir() + "/halyardctl") + " " + args, m_env.Root());
    }
    fs::path Path(const std::string& name) const { return fs::path(m_env.Root()) / name; }
    fs::path WriteDevice(const std::string& did, const std::vector<json>& items) {
        const fs::path path = Path(did + ".json");
        // The stream is a temporary that is closed at the end of this statement, so the file is
        // complete when Load() reads it. An existing file is replaced, which lets the failure test
        // start each case with fresh contents.
        std::ofstream(path) << json{
            {"side", "device"},
            {"name", did},
            {"deviceId", did},
            {"databases", {"contacts"}},
            {"capabilities", Capabilities()},
            {"items", items}}.dump(2);
        return path;
    }
    // Unlike a device file this one names no device ID and no databases: the PIM store is not tied
    // to one phone.
    fs::path WritePim(const std::vector<json>& items) {
        const fs::path path = Path("pim.json");
        std::ofstream(path) << json{
            {"side", "pim"},
            {"name", "Test PIM"},
            {"capabilities", Capabilities()},
            {"items", items}}.dump(2);
        return path;
    }
    // A function that returns a value cannot use ASSERT, so a failed load is recorded here and
    // returned as null. Callers must check the pointer before they use it.
    static std::unique_ptr<JsonItemStore> Load(const fs::path& path) {
        std::string error;
        std::unique_ptr<JsonItemStore> store = JsonItemStore::Load(path.string(), error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    // One device session through `store` while `pim` is attached.
    SessionOutcome RunDevice(ItemStore& store, const std::string& did, Lines& report) {
        // The role lives for one session. What carries over to the next session is in `store` and
        // in the engine, so a second call with the same store can run as a fast session.
        DeviceRole device(store, report, FromUtf8(did));
        EXPECT_TRUE(device.Attach(m_bus->Address())) << report.all;
        device.Run({SML_DATABASE_CONTACTS});
        return device.Outcome();
    }

    TempEnvironment m_env;
    std::unique_ptr<PrivateBus> m_bus;
};

TEST_F(RolesTest, JsonStoresGoThroughASlowThenAFastSession) {
    const fs::path devicePath =
        WriteDevice("phone-a", {Contact("c1", "Ann", "111"), Contact("c2", "Bob", "222")});
    const fs::path pimPath = WritePim({Contact("p1", "Ann", "111"), Contact("p3", "Cyd", "333")});
    std::unique_ptr<JsonItemStore> deviceStore = Load(devicePath);
    std::unique_ptr<JsonItemStore> pimStore = Load(pimPath);
    ASSERT_TRUE(deviceStore && pimStore);
    Lines pimReport;
    // The PIM must be attached before a device starts its session. This one role stays attached
    // for both sessions below, and its report goes on growing through them.
    PimRole pim(*pimStore, pimReport);
    ASSERT_TRUE(pim.Attach(m_bus->Address())) << pimReport.all;

    Lines slow;
    ASSERT_EQ(RunDevice(*deviceStore, "phone-a", slow), SessionOutcome::GOOD)
        << slow.all << pimReport.all;
    EXPECT_EQ(pim.Outcome(), SessionOutcome::GOOD) << pimReport.all;
    EXPECT_NE(slow.all.find("engine: SLOW sync (201)"), std::string::npos) << slow.all;
    // The device sends both its contacts, Ann and Bob, as a slow session compares everything. It
    // receives just Cyd, because Ann already has a partner.
    EXPECT_EQ(slow.SentCount(), 2);
    EXPECT_EQ(slow.ReceivedCount(), 1);
    // Ann was paired, not copied; each side received what it lacked, under its own LUID.
    EXPECT_EQ(Contacts(devicePath),
              (std::map<std::string, std::string>{
                  {"c1", "Ann 111 synced"}, {"c2", "Bob 222 synced"}, {"D1", "Cyd 333 synced"}}));
    EXPECT_EQ(Contacts(pimPath),
              (std::map<std::string, std::string>{
                  {"p1", "Ann 111 synced"}, {"p3", "Cyd 333 synced"}, {"P1", "Bob 222 synced"}}));
    // The anchor is written to the file with the session's result: "1" after the first session and
    // "2" after the second. It is what allows the next session to be fast.
    EXPECT_EQ(json::parse(ReadFile(devicePath))["anchors"]["contacts"], "1");
    // MapLUID replaced the engine's provisional LUIDs by the stores' own.
    const ProgramResult mappings = Ctl("mappings phone-a");
    EXPECT_NE(mappings.out.find("D1"), std::string::npos) << mappings.out;
    EXPECT_NE(mappings.out.find("P1"), std::string::npos) << mappings.out;
    EXPECT_EQ(mappings.out.find("6000000"), std::string::npos) << mappings.out;

    // Changes on both sides; the fast session sends only those.
    ASSERT_EQ(
        deviceStore->Edit("update", XCARD, "c2", {{CXCard::PARAM_CELL_PHONE, "2000"}}, nullptr),
        JsonItemStore::EditResult::DONE);
    // p3 is the PIM's Cyd, which the device holds as D1 since the slow session. The deletion has
    // to find D1 through the engine's mapping.
    ASSERT_EQ(pimStore->Edit("delete", XCARD, "p3", {}, nullptr), JsonItemStore::EditResult::DONE);
    std::string error;
    // The && stops at the first store that fails, so `error` holds that store's message.
    ASSERT_TRUE(deviceStore->Save(error) && pimStore->Save(error)) << error;
    Lines fast;
    ASSERT_EQ(RunDevice(*deviceStore, "phone-a", fast), SessionOutcome::GOOD)
        << fast.all << pimReport.all;
    EXPECT_NE(fast.all.find("engine: FAST sync (200)"), std::string::npos) << fast.all;
    // Sent is the update of Bob, which the PIM applies to its P1. Received is the deletion of Cyd,
    // which removes D1. Ann is unchanged and does not travel.
    EXPECT_EQ(fast.SentCount(), 1);
    EXPECT_EQ(fast.ReceivedCount(), 1);
    EXPECT_EQ(Contacts(devicePath), (std::map<std::string, std::string>{
                                        {"c1", "Ann 111 synced"}, {"c2", "Bob 2000 synced"}}));
    EXPECT_EQ(Contacts(pimPath), (std::map<std::string, std::string>{{"p1", "Ann 111 synced"},
                                                                     {"P1", "Bob 2000 synced"}}));
    EXPECT_EQ(json::parse(ReadFile(devicePath))["anchors"]["contacts"], "2");
}

TEST_F(RolesTest, AStoreThatFailsInTheMiddleOfASessionKeepsNothingOfIt) {
    // One failure to inject and what the failing side must show for it: its outcome and a text in
    // its own report. The other side's outcome is not checked.
    struct Case {
        const char* name;
        bool pimFails;  // else the device's store fails
        FailingStore::Fault fault;
        int okCalls;
        SessionOutcome outcome;
        const char* reported;
    };
    // The phone has three contacts to send, so the PIM's second add comes in mid-session after one
    // that worked. The PIM has one contact, so the device's first add is the only one it gets. A
    // failed commit comes after the exchange and ends as NOT_KEPT instead of FAILED.
    const std::vector<Case> cases = {
        {"the PIM's second add", true, FailingStore::Fault::ADD, 1, SessionOutcome::FAILED,
         "error: the store could not add XCARD"},
        {"the device's first add", false, FailingStore::Fault::ADD, 0, SessionOutcome::FAILED,
         "error: the store could not add XCARD"},
        {"the device's list of changes", false, FailingStore::Fault::LIST, 0,
         SessionOutcome::FAILED, "error: the store cannot list its contacts"},
        {"the PIM's commit", true, FailingStore::Fault::COMMIT, 0, SessionOutcome::NOT_KEPT,
         "error: the disk is full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path devicePath = WriteDevice(
            "phone-a",
            {Contact("c1", "Ann", "111"), Contact("c2", "Bob", "222"), Contact("c3", "Eve", "5")});
        const fs::path pimPath = WritePim({Contact("p1", "Cyd", "333")});
        // The files are compared as whole text, so a changed state or anchor would show up as well
        // as an added contact.
        const std::string deviceBefore = ReadFile(devicePath);
        const std::string pimBefore = ReadFile(pimPath);
        std::unique_ptr<JsonItemStore> deviceJson = Load(devicePath);
        std::unique_ptr<JsonItemStore> pimJson = Load(pimPath);
        ASSERT_TRUE(deviceJson && pimJson);
        // Both sides are wrapped, but the healthy one gets NONE, so the fault hits a single side.
        FailingStore deviceStore(*deviceJson, c.pimFails ? FailingStore::Fault::NONE : c.fault,
                                 c.okCalls);
        FailingStore pimStore(*pimJson, c.pimFails ? c.fault : FailingStore::Fault::NONE,
                              c.okCalls);
        Lines pimReport;
        Lines deviceReport;
        {
            // The block detaches this PIM role before the files are compared and before the next
            // case attaches its own. The stores and reports are declared outside because they are
            // read afterwards.
            PimRole pim(pimStore, pimReport);
            ASSERT_TRUE(pim.Attach(m_bus->Address())) << pimReport.all;
            const SessionOutcome device = RunDevice(deviceStore, "phone-a", deviceReport);
            const SessionOutcome failing = c.pimFails ? pim.Outcome() : device;
            EXPECT_EQ(failing, c.outcome) << deviceReport.all << pimReport.all;
        }
        const std::string& failingReport = c.pimFails ? pimReport.all : deviceReport.all;
        EXPECT_NE(failingReport.find(c.reported), std::string::npos) << failingReport;
        // The failing side's file is as it was, and so is its store in memory.
        EXPECT_EQ(ReadFile(c.pimFails ? pimPath : devicePath),
                  c.pimFails ? pimBefore : deviceBefore);
        JsonItemStore& failed = c.pimFails ? *pimJson : *deviceJson;
        // The counts are those of the files written above. In the first case one add had already
        // succeeded, so a PIM store that kept it would hold 2 instead of 1.
        EXPECT_EQ(failed.GetItemCount(), c.pimFails ? 1u : 3u);
        // Removing the phone clears what the engine kept about it, so the next case does not start
        // from this one's leftovers. Its settings go with it and are set again as in SetUp().
        ASSERT_EQ(Ctl("device remove phone-a").exitCode, 0);
        ASSERT_EQ(Ctl("device add phone-a").exitCode, 0);
        ASSERT_EQ(Ctl("device set phone-a SyncContacts=1 ConflictRes=4").exitCode, 0);
    }
}

TEST_F(RolesTest, OnePimStoreServesTwoPhonesInTurn) {
    const fs::path phoneA = WriteDevice("phone-a", {});
    const fs::path phoneB = WriteDevice("phone-b", {});
    const fs::path pimPath = WritePim({Contact("p1", "Ann", "111")});
    std::unique_ptr<JsonItemStore> a = Load(phoneA);
    std::unique_ptr<JsonItemStore> b = Load(phoneB);
    std::unique_ptr<JsonItemStore> pimStore = Load(pimPath);
    ASSERT_TRUE(a && b && pimStore);
    Lines pimReport;
    PimRole pim(*pimStore, pimReport);
    ASSERT_TRUE(pim.Attach(m_bus->Address())) << pimReport.all;
    // Runs one session and checks both ends of it, including that the PIM role now reports this
    // phone's ID and not that of the session before.
    auto session = [&](JsonItemStore& store, const char* did) {
        Lines report;
        EXPECT_EQ(RunDevice(store, did, report), SessionOutcome::GOOD)
            << report.all << pimReport.all;
        EXPECT_EQ(pim.Outcome(), SessionOutcome::GOOD) << pimReport.all;
        EXPECT_EQ(ToUtf8(pim.GetDeviceId()), did);
        // With SHOW set in the environment, both reports are printed even when the test passes.
        if (getenv("SHOW"))
            std::cerr << report.all << pimReport.all;
        // Cleared so that a later failure prints the PIM's lines of its own session alone.
        pimReport.all.clear();
    };
    using Names_ = std::multimap<std::string, std::string>;
    session(*a, "phone-a");
    session(*b, "phone-b");
    EXPECT_EQ(Names(phoneA), (Names_{{"Ann", "111"}}));
    EXPECT_EQ(Names(phoneB), (Names_{{"Ann", "111"}}));

    // The PIM changes Ann, phone A adds Zed; A synchronises first.
    std::string error;
    ASSERT_EQ(pimStore->Edit("update", XCARD, "p1", {{CXCard::PARAM_CELL_PHONE, "999"}}, nullptr),
              JsonItemStore::EditResult::DONE);
    ASSERT_EQ(
        a->Edit("add", XCARD, "a9",
                {{CXCard::PARAM_NAME_GIVEN, "Zed"}, {CXCard::PARAM_CELL_PHONE, "9"}}, nullptr),
        JsonItemStore::EditResult::DONE);
    ASSERT_TRUE(pimStore->Save(error) && a->Save(error)) << error;
    session(*a, "phone-a");
    EXPECT_EQ(Names(phoneA), (Names_{{"Ann", "999"}, {"Zed", "9"}}));
    // Ann is synced in the PIM store now, yet phone B has not seen the change: it gets it, and
    // Zed, which came from phone A.
    session(*b, "phone-b");
    EXPECT_EQ(Names(phoneB), (Names_{{"Ann", "999"}, {"Zed", "9"}}));
    EXPECT_EQ(Names(pimPath), (Names_{{"Ann", "999"}, {"Zed", "9"}}));
    // A third session of each sends nothing more.
    Lines quiet;
    // RunDevice() is called directly because the lambda above keeps its report to itself, and the
    // counts are needed here.
    EXPECT_EQ(RunDevice(*b, "phone-b", quiet), SessionOutcome::GOOD) << quiet.all;
    EXPECT_EQ(quiet.SentCount() + quiet.ReceivedCount(), 0) << quiet.all;
}

TEST_F(RolesTest, APimRoleStaysAttachedAndServesSessionAfterSessionUntilStopped) {
    const fs::path phoneA = WriteDevice("phone-a", {Contact("a1", "Ann", "111")});
    const fs::path phoneB = WriteDevice("phone-b", {Contact("b1", "Bob", "222")});
    const fs::path pimPath = WritePim({});
    std::unique_ptr<JsonItemStore> pimStore = Load(pimPath);
    ASSERT_TRUE(pimStore);
    Lines pimReport;
    PimRole pim(*pimStore, pimReport);
    ASSERT_TRUE(pim.Attach(m_bus->Address())) << pimReport.all;
    // The phones run one after the other from inside the PIM's loop (their calls dispatch the
    // same main context, which serves the PIM meanwhile).
    std::vector<std::string> deviceReports;
    // Runs inside Serve(), so it must not return from the test on failure. A store that does not
    // load or a role that does not attach still adds its report, which keeps index 1 for phone B.
    std::function<void()> phones = [&] {
        for (const fs::path& path : {phoneA, phoneB}) {
            std::unique_ptr<JsonItemStore> store = Load(path);
            Lines report;
            if (store) {
                DeviceRole device(*store, report, store->GetDeviceId());
                if (device.Attach(m_bus->Address())) {
                    device.Run({SML_DATABASE_CONTACTS});
                }
            }
            deviceReports.push_back(report.all);
        }
    };
    // GLib takes a plain function pointer, so the captureless lambda gets the address of `phones`
    // as its data. `phones` is a local of this function and stays alive while Serve() blocks.
    g_idle_add(
        [](gpointer run) -> gboolean {
            (*static_cast<std::function<void()>*>(run))();
            // Removes the source after one run; otherwise the loop would run both phones again.
            return G_SOURCE_REMOVE;
        },
        &phones);
    std::vector<std::pair<std::string, SessionOutcome>> ended;
    // Serve() blocks and reports the end of each session here. The second end stops the loop from
    // inside the callback, and the list also proves the order of the phones.
    const bool served = pim.Serve([&](const Text& did, SessionOutcome outcome) {
        ended.emplace_back(ToUtf8(did), outcome);
        if (ended.size() == 2) {
            pim.Stop();
        }
    });
    EXPECT_TRUE(served) << pimReport.all;
    EXPECT_EQ(ended, (std::vector<std::pair<std::string, SessionOutcome>>{
                         {"phone-a", SessionOutcome::GOOD}, {"phone-b", SessionOutcome::GOOD}}))
        << pimReport.all;
    ASSERT_EQ(deviceReports.size(), 2u);
    // Phone B's only source for Ann is the PIM, which got her from phone A in the session before.
    // Phone A itself never gets Bob, as its one session was over by then.
    EXPECT_NE(deviceReports[1].find("received  Add     XCARD \"Ann Test\""), std::string::npos)
        << deviceReports[1];
    EXPECT_EQ(Names(pimPath),
              (std::multimap<std::string, std::string>{{"Ann", "111"}, {"Bob", "222"}}));
    EXPECT_EQ(Names(phoneB), Names(pimPath));
}

// A device store whose adds get provisional LUIDs: the phone names the final ones later.
class ProvisionalStore : public FailingStore {
public:
    // The base class keeps its reference private, so this class holds a second one to the same
    // JSON store for its own ApplyAdd().
    explicit ProvisionalStore(JsonItemStore& inner)
        : FailingStore(inner, Fault::NONE, 0), m_json(inner) {}
    bool ApplyAdd(const Text& did, const Text& engineLuid, const CXObject& item, Text& luid,
                  bool& provisional) override {
        Text own;
        // The item is stored under its final LUID at once, for example D1, while the caller is
        // told "tmp-D1" and that it is provisional. A failed add leaves nothing in `pending`.
        if (!m_json.ApplyAdd(did, engineLuid, item, own, provisional)) {
            return false;
        }
        luid = u"tmp-" + own;
        provisional = true;
        pending[engineLuid] = own;
        return true;
    }
    std::map<Text, Text> pending;  // engine's LUID -> final LUID

private:
    JsonItemStore& m_json;
};

TEST_F(RolesTest, AStepWiseDeviceSessionSendsInPortionsAndMapsLuidsAfterDoSync) {
    const fs::path devicePath = WriteDevice("phone-a", {});
    const fs::path pimPath = WritePim({Contact("p1", "Ann", "111"), Contact("p2", "Bob", "222")});
    std::unique_ptr<JsonItemStore> deviceJson = Load(devicePath);
    std::unique_ptr<JsonItemStore> pimStore = Load(pimPath);
    ASSERT_TRUE(deviceJson && pimStore);
    ProvisionalStore deviceStore(*deviceJson);
    Lines pimReport;
    PimRole pim(*pimStore, pimReport);
    ASSERT_TRUE(pim.Attach(m_bus->Address())) << pimReport.all;

    Lines report;
    DeviceRole device(deviceStore, report, u"phone-a");
    ASSERT_TRUE(device.Attach(m_bus->Address())) << report.all;
    DatabaseRequest request;
    // "7" is the anchor that the device's file must hold at the end, and "201" asks for a slow
    // sync; the answer in `request` is checked against both type and status.
    ASSERT_TRUE(device.OpenDatabase(SML_DATABASE_CONTACTS, u"", u"7", u"201", &request))
        << report.all;
    EXPECT_TRUE(request.slow);
    EXPECT_EQ(request.syncType, u"201");
    // The engine may accept a slow sync with either status, so the test does not depend on which
    // one it gives.
    EXPECT_TRUE(request.status == 200 || request.status == 508) << request.status;
    EXPECT_GT(device.GetSessionId(), 0);

    // The phone's items arrive in two messages.
    for (const char* given : {"Cyd", "Dan"}) {
        // These items are built by hand and never put into the device's store. That is why its
        // file ends up with Ann and Bob but without Cyd and Dan.
        std::vector<OutgoingChange> portion(1);
        portion[0].kind = ChangeKind::ADD;
        portion[0].luid = FromUtf8(std::string("ph-") + given);
        portion[0].item = CreateXObject(XCARD);
        portion[0].item->AddValue(CXCard::PARAM_NAME_GIVEN, FromUtf8(given));
        ASSERT_TRUE(device.SendChanges(portion)) << report.all;
        // SendChanges() writes the engine's answer back into the portion. Here 201 is the status
        // for an added item, not the sync type 201 requested above.
        EXPECT_EQ(portion[0].status, 201);
    }
    ASSERT_TRUE(device.DoSync(SML_DATABASE_CONTACTS)) << report.all << pimReport.all;
    // The engine sends its changes to the device inside SyncDone.
    ASSERT_TRUE(device.SyncDone()) << report.all << pimReport.all;
    // The map is filled by the adds that arrive during SyncDone(), one for each PIM contact, so it
    // is empty before that call.
    ASSERT_EQ(deviceStore.pending.size(), 2u) << report.all;
    for (const auto& [engineLuid, final] : deviceStore.pending) {
        int32_t status = 0;
        // The phone now names the final LUIDs, while the session is still open. It has to happen
        // before Finish(), which ends the session.
        ASSERT_TRUE(device.MapLUID(XCARD, engineLuid, final, &status)) << report.all;
        EXPECT_EQ(status, 200);
    }
    ASSERT_TRUE(device.Finish()) << report.all << pimReport.all;
    EXPECT_EQ(device.Outcome(), SessionOutcome::GOOD);
    EXPECT_EQ(pim.Outcome(), SessionOutcome::GOOD) << pimReport.all;
    // No MapLUID was sent for the provisional LUIDs by the role itself.
    EXPECT_EQ(report.all.find("-> tmp-"), std::string::npos) << report.all;

    // The anchor given to OpenDatabase() must have reached the file, which is read after Finish()
    // because the result is kept only then.
    EXPECT_EQ(json::parse(ReadFile(devicePath))["anchors"]["contacts"], "7");
    EXPECT_EQ(Names(devicePath),
              (std::multimap<std::string, std::string>{{"Ann", "111"}, {"Bob", "222"}}));
    EXPECT_EQ(Names(pimPath).count("Cyd") + Names(pimPath).count("Dan"), 2u);
    const ProgramResult mappings = Ctl("mappings phone-a");
    for (const auto& [engineLuid, final] : deviceStore.pending) {
        // The final LUID must have taken the place of the engine's own one, so the first is
        // expected in the list and the second is not.
        EXPECT_NE(mappings.out.find(ToUtf8(final)), std::string::npos) << mappings.out;
        EXPECT_EQ(mappings.out.find(ToUtf8(engineLuid)), std::string::npos) << mappings.out;
    }
    EXPECT_NE(mappings.out.find("ph-Cyd"), std::string::npos) << mappings.out;
}

}  // namespace
}  // namespace halyard::testing

namespace halyard::testing {
namespace {

TEST_F(RolesTest, ADeviceRoleRetriesWhileAnotherPhonesSessionIsOpen) {
    const fs::path phoneA = WriteDevice("phone-a", {});
    const fs::path phoneB = WriteDevice("phone-b", {});
    const fs::path pimPath = WritePim({Contact("p1", "Ann", "111")});
    std::unique_ptr<JsonItemStore> a = Load(phoneA);
    std::unique_ptr<JsonItemStore> b = Load(phoneB);
    std::unique_ptr<JsonItemStore> pimStore = Load(pimPath);
    ASSERT_TRUE(a && b && pimStore);
    Lines pimReport;
    PimRole pim(*pimStore, pimReport);
    ASSERT_TRUE(pim.Attach(m_bus->Address())) << pimReport.all;

    // Phone A's session is open; phone B asks, is told 503 and retries until its wait is over.
    Lines reportA;
    DeviceRole first(*a, reportA, u"phone-a");
    ASSERT_TRUE(first.Attach(m_bus->Address())) << reportA.all;
    // Nothing follows this call on phone A's side until its AbortSync() below, so the engine stays
    // occupied for all of phone B's attempts.
    ASSERT_TRUE(first.OpenDatabase(SML_DATABASE_CONTACTS)) << reportA.all;
    Lines reportB;
    DeviceRole second(*b, reportB, u"phone-b");
    // Limits the retries to 600 ms, so the call below returns while A's session is still open
    // instead of waiting for it to end.
    second.SetBusyWait(std::chrono::milliseconds(600));
    ASSERT_TRUE(second.Attach(m_bus->Address())) << reportB.all;
    DatabaseRequest request;
    EXPECT_FALSE(second.OpenDatabase(SML_DATABASE_CONTACTS, &request));
    EXPECT_EQ(request.status, SML_STATUS_BUSY);
    size_t retries = 0;
    for (size_t at = reportB.all.find("busy with another session (503), retrying");
         at != std::string::npos; at = reportB.all.find("(503), retrying", at + 1)) {
        ++retries;
    }
    EXPECT_GE(retries, 2u) << reportB.all;
    // Without SetRefusalKeepsSession() the refusal fails the whole role, so the later attempts
    // each use a new one.
    EXPECT_TRUE(second.HasFailed());
    // A front end that answers each database on its own (a SyncML server) is told 503 at once,
    // as a refusal of the database, and its session goes on.
    Lines reportD;
    DeviceRole fourth(*b, reportD, u"phone-b");
    fourth.SetBusyWait(std::chrono::milliseconds(0));
    fourth.SetRefusalKeepsSession(true);
    ASSERT_TRUE(fourth.Attach(m_bus->Address())) << reportD.all;
    // The call still returns false, but the reason is in `request.refusal` and the role has not
    // failed. With a wait of zero there is no retry in its report.
    EXPECT_FALSE(fourth.OpenDatabase(SML_DATABASE_CONTACTS, &request));
    EXPECT_EQ(request.status, SML_STATUS_BUSY);
    EXPECT_FALSE(request.refusal.empty());
    EXPECT_FALSE(fourth.HasFailed()) << reportD.all;
    EXPECT_EQ(reportD.all.find("retrying"), std::string::npos) << reportD.all;
    fourth.AbortSync();

    // Once A's session has ended, B's next request opens its own.
    first.AbortSync();
    Lines reportC;
    DeviceRole third(*b, reportC, u"phone-b");
    ASSERT_TRUE(third.Attach(m_bus->Address())) << reportC.all;
    EXPECT_TRUE(third.OpenDatabase(SML_DATABASE_CONTACTS, &request)) << reportC.all;
    // No 503 in the report means that the session opened at the first request and not after a
    // retry.
    EXPECT_EQ(reportC.all.find("(503)"), std::string::npos) << reportC.all;
    third.AbortSync();
}

}  // namespace
}  // namespace halyard::testing
