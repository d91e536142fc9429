// The JSON store as an ItemStore, without a service: item states per device (the PIM's "peers"),
// the name it answers each device, Commit and Discard, a Commit that cannot write the file, and a
// device store that serves only its own DID.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "connect/JsonItemStore.h"
#include "support/TempEnvironment.h"
#include "toolbox/XCard.h"
#include "toolbox/XUtils.h"
#include "tools/ToolTestUtil.h"

namespace halyard::testing {
namespace {

namespace fs = std::filesystem;
using namespace halyard::connect;
using nlohmann::json;

// Builds one contact in the JSON form of a stored item. The LUID doubles as the given name, so
// items with different LUIDs differ in content too. `state` is the item's state in the file, while
// `modified` is the time that a device's entry under "peers" is compared with.
json Item(const std::string& luid, const std::string& state, const std::string& modified) {
    return {{"type", "XCARD"},
            {"luid", luid},
            {"state", state},
            {"modified", modified},
            {"params", {{"NAME_GIVEN", luid}}}};
}

// Gives each test a store file of its own. A test describes the starting content as JSON, Write
// puts it on disk and loads it, the test plays device sessions (BeginSession, Apply calls, then
// Commit or Discard), and States or the file itself shows what remained. Checks on the file matter
// as much as checks on the store object, because a change may be right in memory and still be
// missing after a reload.
class JsonItemStoreTest : public ::testing::Test {
protected:
    // Replaces the file and loads it again, so a test may call it more than once. A failed load is
    // reported here with the store's message but still returns null, because a fatal ASSERT cannot
    // be used in a function that returns a value; callers therefore assert the pointer before
    // using it.
    std::unique_ptr<JsonItemStore> Write(const json& doc) {
        // The unnamed stream is closed at the end of this statement, which flushes the text before
        // Load opens the same path.
        std::ofstream(m_path) << doc.dump(2);
        std::string error;
        std::unique_ptr<JsonItemStore> store = JsonItemStore::Load(m_path.string(), error);
        EXPECT_TRUE(store) << error;
        return store;
    }
    // "luid:STATE" per listed item.
    static std::vector<std::string> States(JsonItemStore& store, const Text& did) {
        std::vector<ItemEntry> entries;
        EXPECT_TRUE(store.ListItems(did, {XCARD}, entries));
        // Indexed by the numeric value of ItemState, so the order of the names must follow that
        // enum. A reordered enum would give wrong names, and a further value would read past the
        // array.
        static const char* const kNames[] = {"UNCHANGED", "ADDED", "UPDATED", "DELETED"};
        std::vector<std::string> states;
        for (const ItemEntry& e : entries) {
            states.push_back(ToUtf8(e.luid) + ":" + kNames[static_cast<int>(e.state)]);
        }
        return states;
    }
    // Has one contact for each of the four stored states. Phone A is the home device, and phone B
    // has a record of p1 alone, dated January while p1 was modified in March. Tests rely on the
    // order of the items, since they look at the first listed state or at a fixed index.
    json Pim() const {
        return {
            {"side", "pim"},
            {"name", "PIM"},
            {"capabilities", {{"XCARD", {{"NAME_GIVEN", {1, 50}}}}}},
            {"homeDevice", "phone-a"},
            {"peers", {{"phone-b", {{"XCARD", {{"p1", "20260101T000000Z"}}}}}}},
            {"items",
             {Item("p1", "synced", "20260301T000000Z"), Item("p2", "changed", "20260301T000000Z"),
              Item("p3", "deleted", "20260301T000000Z"), Item("p4", "new", "20260301T000000Z")}}};
    }

    TempEnvironment m_env;
    // Uses m_env, so it must stay declared after it: members are initialised in the order of their
    // declaration.
    fs::path m_path = fs::path(m_env.Root()) / "store.json";
};

TEST_F(JsonItemStoreTest, StatesAndNamesArePerDevice) {
    std::unique_ptr<JsonItemStore> store = Write(Pim());
    ASSERT_TRUE(store);
    const std::vector<std::string> global = {"p1:UNCHANGED", "p2:UPDATED", "p3:DELETED",
                                             "p4:ADDED"};
    // The home device and a device without a "peers" entry get the same answer: the states as the
    // file has them. "synced" reads as UNCHANGED, "changed" as UPDATED, "deleted" as DELETED and
    // "new" as ADDED.
    EXPECT_EQ(States(*store, u"phone-a"), global);
    EXPECT_EQ(States(*store, u"phone-c"), global);
    // Phone B saw p1 at an older modification time: for it p1 is updated.
    EXPECT_EQ(States(*store, u"phone-b"),
              (std::vector<std::string>{"p1:UPDATED", "p2:UPDATED", "p3:DELETED", "p4:ADDED"}));
    EXPECT_EQ(store->GetNameFor(u"phone-a"), u"PIM");
    EXPECT_EQ(store->GetNameFor(u"phone-b"), u"PIM (phone-b)");
    ItemState state = ItemState::UNCHANGED;
    // An item marked deleted can still be read, and its state tells the caller about the deletion.
    // An unknown LUID such as p9 gives null instead.
    ASSERT_TRUE(store->ReadItem(u"phone-b", XCARD, u"p3", ItemVersion::CURRENT, &state));
    EXPECT_EQ(state, ItemState::DELETED);
    EXPECT_FALSE(store->ReadItem(u"phone-b", XCARD, u"p9", ItemVersion::CURRENT));

    // A store that has served nobody answers its name to the first device and makes it home.
    json fresh = Pim();
    fresh.erase("homeDevice");
    store = Write(fresh);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetNameFor(u"phone-b"), u"PIM");
    ASSERT_TRUE(store->BeginSession(u"phone-b"));
    ASSERT_TRUE(store->Commit(u"phone-b", {XCARD})) << store->LastError();
    // Read from the file, not from the store, to show that the home device is saved with the
    // commit. From then on phone A, although it is the home device in Pim(), gets the name with
    // its DID appended.
    EXPECT_EQ(json::parse(ReadFile(m_path))["homeDevice"], "phone-b");
    EXPECT_EQ(store->GetNameFor(u"phone-a"), u"PIM (phone-a)");
}

TEST_F(JsonItemStoreTest, AChangeFromAnotherPhoneInTheSecondThisPhoneSawTheItemReachesIt) {
    std::unique_ptr<JsonItemStore> store = Write(Pim());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->BeginSession(u"phone-b"));
    // A session without changes still counts as phone B having seen the store. This moves its
    // record of p1 from January to the current version, the starting point that the rest of the
    // test needs.
    ASSERT_TRUE(store->Commit(u"phone-b", {XCARD})) << store->LastError();
    ASSERT_EQ(States(*store, u"phone-b").front(), "p1:UNCHANGED");
    // Phone A's session, within the same second, brings new values for p1.
    std::unique_ptr<CXObject> update = CreateXObject(XCARD);
    update->SetPimLuid(u"p1");
    update->AddValue(CXObject::PARAM_VERSION, u"from phone A");
    // Exactly the modification time that p1 already has and that phone B has just seen. Comparing
    // times would find no difference, so the store has to recognise the change in another way.
    CDateTime sameSecond;
    CXUtils::UtcTextToDateTime(u"20260301T000000Z", sameSecond, true);
    update->SetLastModified(sameSecond);
    ASSERT_TRUE(store->BeginSession(u"phone-a"));
    ASSERT_EQ(store->ApplyUpdate(u"phone-a", u"p1", *update), ApplyResult::APPLIED);
    ASSERT_TRUE(store->Commit(u"phone-a", {XCARD})) << store->LastError();
    // Confirms that the time really did not move. Otherwise the UPDATED state expected for phone B
    // below could come from a newer time, and the test would prove nothing.
    EXPECT_EQ(json::parse(ReadFile(m_path))["items"][0]["modified"], "20260301T000000Z");
    EXPECT_EQ(States(*store, u"phone-a").front(), "p1:UNCHANGED");
    EXPECT_EQ(States(*store, u"phone-b").front(), "p1:UPDATED") << "phone B has not seen it";
    // Reloaded from the file, the same.
    std::string error;
    // A second store built from the file has none of the first one's memory, so the mark that
    // phone B is behind must have been written to disk.
    std::unique_ptr<JsonItemStore> reloaded = JsonItemStore::Load(m_path.string(), error);
    ASSERT_TRUE(reloaded) << error;
    EXPECT_EQ(States(*reloaded, u"phone-b").front(), "p1:UPDATED");
}

TEST_F(JsonItemStoreTest, CommitKeepsTheSessionDiscardAndAFailedCommitDoNot) {
    std::unique_ptr<JsonItemStore> store = Write(Pim());
    ASSERT_TRUE(store);
    const std::string before = ReadFile(m_path);
    std::unique_ptr<CXObject> added = CreateXObject(XCARD);
    added->AddValue(CXObject::PARAM_VERSION, u"x");
    // An ASSERT that fails in this lambda leaves the lambda, not the test. `provisional` starts as
    // true so that the check for false shows that ApplyAdd set it. The new LUID "P1" is handed out
    // while "p1" still exists, so LUIDs that differ in letter case are different items.
    auto applySome = [&] {
        ASSERT_TRUE(store->BeginSession(u"phone-b"));
        Text luid;
        bool provisional = true;
        ASSERT_TRUE(store->ApplyAdd(u"phone-b", u"60000000", *added, luid, provisional));
        EXPECT_FALSE(provisional);
        EXPECT_EQ(luid, u"P1");
        EXPECT_EQ(store->ApplyRemove(u"phone-b", XCARD, u"p1"), ApplyResult::APPLIED);
        EXPECT_EQ(store->ApplyRemove(u"phone-b", XCARD, u"p9"), ApplyResult::UNKNOWN);
    };

    applySome();
    store->Discard(u"phone-b");
    // Four again: the added P1 is gone and the removed p1 is back. The count includes p3, which is
    // marked deleted but stays in the store until a commit.
    EXPECT_EQ(store->GetItemCount(), 4u);
    EXPECT_EQ(States(*store, u"phone-b").front(), "p1:UPDATED");

    // The folder of the file is gone: the commit fails, names the file, and keeps nothing.
    std::unique_ptr<JsonItemStore> lost;
    {
        const fs::path dir = fs::path(m_env.Root()) / "gone";
        fs::create_directories(dir);
        std::ofstream(dir / "store.json") << Pim().dump(2);
        std::string error;
        lost = JsonItemStore::Load((dir / "store.json").string(), error);
        ASSERT_TRUE(lost) << error;
        // The folder goes after the load, so the store holds its content in memory and meets the
        // missing path when Commit tries to write.
        fs::remove_all(dir);
    }
    ASSERT_TRUE(lost->BeginSession(u"phone-b"));
    EXPECT_EQ(lost->ApplyRemove(u"phone-b", XCARD, u"p1"), ApplyResult::APPLIED);
    EXPECT_FALSE(lost->Commit(u"phone-b", {XCARD}));
    EXPECT_NE(lost->LastError().find("store.json"), std::string::npos) << lost->LastError();
    // p1 is listed again, and as UPDATED: the failed commit undid the removal and did not record
    // phone B as having seen the item.
    EXPECT_EQ(States(*lost, u"phone-b").front(), "p1:UPDATED");

    // Repeats the same session after the Discard. It expects the LUID P1 again, so the number
    // taken in the discarded session must have been given back.
    applySome();
    ASSERT_TRUE(store->Commit(u"phone-b", {XCARD})) << store->LastError();
    EXPECT_NE(ReadFile(m_path), before);
    const json doc = json::parse(ReadFile(m_path));
    std::vector<std::string> luids;
    for (const json& item : doc["items"]) {
        luids.push_back(item["luid"].get<std::string>() + ":" + item["state"].get<std::string>());
    }
    // The deleted items are gone, everything else is synced, and phone B saw all of it.
    EXPECT_EQ(luids, (std::vector<std::string>{"p2:synced", "p4:synced", "P1:synced"}));
    // The three are p2, p4 and P1. The record of p1 that phone B had at the start went away
    // together with the item.
    EXPECT_EQ(doc["peers"]["phone-b"]["XCARD"].size(), 3u);
    EXPECT_EQ(States(*store, u"phone-b"),
              (std::vector<std::string>{"p2:UNCHANGED", "p4:UNCHANGED", "P1:UNCHANGED"}));
}

// The store writes its file itself; the text is the JSON library's own layout of the same
// content, byte for byte: member order, indentation, every kind of escaped character, several
// and no values, last-synchronised content, peers, members the store does not use. A text that
// is not UTF-8 is refused as before.
TEST_F(JsonItemStoreTest, TheWrittenFileIsTheLibrarysLayoutOfTheContent) {
    json doc = Pim();
    // The library writes members sorted by name, so these two belong at opposite ends: "aUnknown"
    // before "capabilities" and "zzUnknown" after "side". A writer that put unknown members
    // together in one place would fail the comparison.
    doc["zzUnknown"] = {{"b", {1, 2.5, true, nullptr}}, {"a", json::object()}};
    doc["aUnknown"] = "x";
    doc["nextLuid"] = 7;
    doc["capabilities"]["XEVENT"] = {{"SUMMARY", {1, 20, 2}}};
    const std::string odd = std::string("q\"b\\s/\b\f\n\r\t") + '\x01' + '\x1f' + '\x7f' +
                            "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80";
    doc["items"].push_back({{"type", "XCARD"},
                            {"luid", "odd " + odd},
                            {"state", "changed"},
                            {"params",
                             {{"NAME_GIVEN", odd},
                              {"CELL_PHONE", {"+1", "+2", "+3"}},
                              {"NAME_FAMILY", json::array()}}},
                            {"synced", {{"NAME_GIVEN", "before"}}}});
    doc["items"].push_back({{"type", "XEVENT"}, {"luid", "e1"}, {"params", json::object()}});
    std::unique_ptr<JsonItemStore> store = Write(doc);
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->Save(error)) << error;
    const std::string saved = ReadFile(m_path);
    // Parsing the saved text and laying it out again checks the form alone; content lost on the
    // way would go unnoticed. The next check therefore compares a value, that of the fifth item,
    // which follows the four of Pim().
    EXPECT_EQ(saved, json::parse(saved).dump(2) + "\n");
    EXPECT_EQ(json::parse(saved)["items"][4]["params"]["NAME_GIVEN"], odd);

    // After a session: every item synced, the peers of the device written.
    ASSERT_TRUE(store->BeginSession(u"phone-c"));
    ASSERT_TRUE(store->Commit(u"phone-c", {XCARD, XEVENT})) << store->LastError();
    const std::string committed = ReadFile(m_path);
    EXPECT_EQ(committed, json::parse(committed).dump(2) + "\n");
    // Five contacts went in: p1 to p4 and the odd one. The deleted p3 is dropped at the commit,
    // which leaves four; the event e1 is not counted under XCARD.
    EXPECT_EQ(json::parse(committed)["peers"]["phone-c"]["XCARD"].size(), 4u);

    std::string label;
    // Edit accepts the bad byte, and the fault shows up in Save. The file must then still hold the
    // last committed text, so the failure may not leave it cut short or half written.
    ASSERT_EQ(store->Edit("update", XCARD, "p1", {{CXCard::PARAM_NAME_GIVEN, "bad \xff"}}, &label),
              JsonItemStore::EditResult::DONE);
    EXPECT_FALSE(store->Save(error));
    EXPECT_NE(error.find("invalid UTF-8"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(m_path), committed);
}

// Discard, and a Commit that cannot write the file, bring back every item, its place, the
// LUIDs handed out and the peers as they were at BeginSession, after changes of every kind.
TEST_F(JsonItemStoreTest, DiscardAndAFailedCommitBringBackTheStoreAsItWas) {
    const fs::path dir = fs::path(m_env.Root()) / "undo";
    fs::create_directories(dir);
    json doc = Pim();
    doc["capabilities"]["XEVENT"] = {{"SUMMARY", {1, 20}}};
    doc["items"].push_back({{"type", "XEVENT"}, {"luid", "e1"}, {"state", "synced"},
                            {"params", {{"SUMMARY", "one"}}}});
    doc["items"].push_back(Item("p5", "synced", "20260301T000000Z"));
    std::ofstream(dir / "store.json") << doc.dump(2);
    std::string error;
    std::unique_ptr<JsonItemStore> store = JsonItemStore::Load((dir / "store.json").string(), error);
    ASSERT_TRUE(store) << error;
    // Saves once before any session, so that the baseline is in the store's own layout. The text
    // written above has no final line feed, for one, and would never equal a later Save.
    ASSERT_TRUE(store->Save(error)) << error;
    const std::string baseline = ReadFile(dir / "store.json");
    std::unique_ptr<CXObject> changed = CreateXObject(XCARD);
    changed->AddValue(CXCard::PARAM_NAME_GIVEN, u"changed");
    // The same changes are undone first by Discard and then by a failed Commit. The second round
    // also depends on the first having restored everything, as it starts from the same store
    // object.
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        ASSERT_TRUE(store->BeginSession(u"phone-b"));
        Text luid;
        bool provisional = false;
        ASSERT_TRUE(store->ApplyAdd(u"phone-b", u"60000000", *changed, luid, provisional));
        EXPECT_EQ(store->ApplyUpdate(u"phone-b", u"p2", *changed), ApplyResult::APPLIED);
        EXPECT_EQ(store->ApplyUpdate(u"phone-b", u"p9", *changed), ApplyResult::UNKNOWN);
        EXPECT_EQ(store->ApplyRemove(u"phone-b", XCARD, u"p5"), ApplyResult::APPLIED);
        // p5 was removed one line earlier, yet the update is applied. The item thus changes twice
        // in one session, and undoing must lead back to its content from before the session, not
        // to the state in between.
        EXPECT_EQ(store->ApplyUpdate(u"phone-b", u"p5", *changed), ApplyResult::APPLIED);
        EXPECT_TRUE(store->ApplyRemoveAll(u"phone-b", XEVENT));
        if (commit) {
            fs::remove_all(dir);
            EXPECT_FALSE(store->Commit(u"phone-b", {XCARD, XEVENT}));
            // The folder is needed again for the Save below. The old file was deleted with it, so
            // a text equal to the baseline can come from the store's memory alone.
            fs::create_directories(dir);
        } else {
            store->Discard(u"phone-b");
        }
        ASSERT_TRUE(store->Save(error)) << error;
        EXPECT_EQ(ReadFile(dir / "store.json"), baseline);
        // The LUID handed out in the session is free again.
        ASSERT_TRUE(store->BeginSession(u"phone-b"));
        ASSERT_TRUE(store->ApplyAdd(u"phone-b", u"60000000", *changed, luid, provisional));
        EXPECT_EQ(luid, u"P1");
        // Ends the trial session, so that its added item does not carry over into the next round's
        // comparison with the baseline.
        store->Discard(u"phone-b");
    }
}

// The store reads its own files without the JSON library's document; what it reads is what the
// library reads: a store of varied content, laid out compactly, indented with tabs, with every
// character beyond ASCII escaped, is written back as the library's layout of the same content.
TEST_F(JsonItemStoreTest, ReadsEveryLayoutOfAFileAsTheLibraryDoes) {
    const std::vector<std::string> texts = {
        "plain", "", "q\"b\\s/\b\f\n\r\t", std::string("\x01\x1f\x7f", 3),
        "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", "+49 30 1234", "a.b@example.org"};
    // The fixed seed lets a failing run be repeated with the same content.
    std::mt19937 random(7);
    // The digit at the end keeps the result from ever being empty, which also keeps the LUIDs
    // below distinct: item 1 with the text "0" becomes "c10", while item 10 becomes at least
    // "c100".
    auto text = [&] { return texts[random() % texts.size()] + std::to_string(random() % 3); };
    for (const bool device : {false, true}) {
        SCOPED_TRACE(device);
        json doc = {{"side", device ? "device" : "pim"},
                    {"name", text()},
                    {"luidPrefix", "Q"},
                    {"nextLuid", 12},
                    {"capabilities", {{"XCARD", {{"NAME_GIVEN", {1, 50}}}},
                                      {"XEVENT", {{"SUMMARY", {1, 20, 2}}}}}},
                    {"zExtra", {{"k", {1, "two", nullptr, false}}}}};
        if (device) {
            doc["deviceId"] = "phone-q";
            doc["databases"] = {"contacts", "calendar"};
            doc["anchors"] = {{"contacts", "7"}};
        } else {
            // Includes records that are easily lost in a rewrite: an empty time for c2, a type
            // without items and a device without types. The expected text contains them, so they
            // must be written back as they were.
            doc["homeDevice"] = "phone-a";
            doc["peers"] = {{"phone-a", {{"XCARD", {{"c1", "20260101T000000Z"}, {"c2", ""}}},
                                         {"XEVENT", json::object()}}},
                            {"phone-b", json::object()}};
        }
        const char* const states[] = {"new", "changed", "deleted", "synced"};
        json items = json::array();
        for (int i = 0; i < 40; ++i) {
            // Every fourth item is an event, 10 of the 40, so the two types alternate within the
            // list and their order has to survive as well.
            const bool event = i % 4 == 3;
            json params = json::object();
            for (const char* key : event ? std::vector<const char*>{"SUMMARY", "LOCATION"}
                                         : std::vector<const char*>{"NAME_GIVEN", "NAME_FAMILY",
                                                                    "CELL_PHONE", "COMMENT"}) {
                // Four forms of a parameter: absent, an empty list, two values, or a single text.
                // The file must keep them apart; an empty list that came back as an absent member
                // would fail.
                switch (random() % 4) {
                    case 0:
                        break;
                    case 1:
                        params[key] = json::array();
                        break;
                    case 2:
                        params[key] = {text(), text()};
                        break;
                    default:
                        params[key] = text();
                }
            }
            json item = {{"type", event ? "XEVENT" : "XCARD"},
                         {"luid", "c" + std::to_string(i) + text()},
                         {"state", states[random() % 4]},
                         {"params", params}};
            if (random() % 2) {
                // Adding 10 keeps the seconds at two digits, from 10 to 59. A remainder of 27, for
                // example, gives 20260301T000037Z.
                item["modified"] = "20260301T0000" + std::to_string(10 + random() % 50) + "Z";
            }
            if (random() % 3 == 0) {
                item["synced"] = {{event ? "SUMMARY" : "NAME_GIVEN", "before " + text()}};
            }
            items.push_back(item);
        }
        doc["items"] = items;
        // One expected text serves all four layouts, since they differ in white space and escapes
        // but not in content.
        const std::string expected = doc.dump(2) + "\n";
        for (const std::string& layout :
             {doc.dump(), doc.dump(1, '\t'), doc.dump(-1, ' ', true), " \r\n" + doc.dump(3)}) {
            std::ofstream(m_path, std::ios::trunc) << layout;
            std::string error;
            std::unique_ptr<JsonItemStore> store = JsonItemStore::Load(m_path.string(), error);
            ASSERT_TRUE(store) << error;
            ASSERT_TRUE(store->Save(error)) << error;
            EXPECT_EQ(ReadFile(m_path), expected) << layout.substr(0, 60);
        }
    }
}

// What the quick reading leaves to the library is read as before: the last of two members of
// one name, parameters named by number, a fault named at its place.
TEST_F(JsonItemStoreTest, UnusualFilesAreReadAsTheLibraryReadsThem) {
    // Stops after a comma with the outer object still open; both cases below append their own
    // "items" and the closing brace.
    const std::string head = R"({"side": "pim", "name": "P", "capabilities": {"XCARD": {"NAME_GIVEN": [1, 50]}}, )";
    std::ofstream(m_path) << head
                          << R"("items": [{"type": "XCARD", "luid": "a", "params": {"NAME_GIVEN": "x"}, "params": {"NAME_GIVEN": "y"}}]})";
    std::string error;
    std::unique_ptr<JsonItemStore> store = JsonItemStore::Load(m_path.string(), error);
    ASSERT_TRUE(store) << error;
    // "y" comes from the second "params" member. Keeping the first one, or merging the two lists
    // of values, would give "x" here.
    std::unique_ptr<CXObject> item = store->ReadItem(u"d", XCARD, u"a", ItemVersion::CURRENT);
    ASSERT_TRUE(item);
    Text given;
    item->GetValue(CXCard::PARAM_NAME_GIVEN, given, 0);
    EXPECT_EQ(given, u"y");

    std::ofstream(m_path, std::ios::trunc)
        << head << R"("items": [{"type": "XCARD", "luid": "a", "state": "gone"}]})";
    EXPECT_FALSE(JsonItemStore::Load(m_path.string(), error));
    // The message gives the place as a path into the document, with the index of the item counted
    // from zero, and quotes the value it refused.
    EXPECT_NE(error.find("at /items/0/state: 'gone' is not one of"), std::string::npos) << error;
}

TEST_F(JsonItemStoreTest, ADeviceStoreServesOnlyItsOwnDid) {
    std::unique_ptr<JsonItemStore> store =
        Write({{"side", "device"},
               {"name", "Phone"},
               {"deviceId", "phone-a"},
               {"capabilities", {{"XCARD", {{"NAME_GIVEN", {1, 50}}}}}},
               {"anchors", {{"contacts", "41"}}},
               {"items", json::array()}});
    ASSERT_TRUE(store);
    EXPECT_FALSE(store->BeginSession(u"phone-b"));
    // The refusal names the DID that the store does serve. It leaves the store usable, as the
    // session for phone-a starts right after it.
    EXPECT_NE(store->LastError().find("phone-a"), std::string::npos) << store->LastError();
    ASSERT_TRUE(store->BeginSession(u"phone-a"));
    EXPECT_EQ(store->GetAnchor(u"phone-a", 101), u"41");
    // The next anchor is the stored one plus one, so 41 gives 42, and a database without an anchor
    // starts at 1. Asking for it stores nothing; that takes SetAnchor.
    EXPECT_EQ(store->NextAnchor(u"phone-a", 101), u"42");
    EXPECT_EQ(store->NextAnchor(u"phone-a", 102), u"1");
    store->SetAnchor(u"phone-a", 101, u"42");
    store->Discard(u"phone-a");
    // An anchor set during a session is undone like a change to an item, so 42 falls back to 41.
    // If it stayed, the store would claim a sync that was given up.
    EXPECT_EQ(store->GetAnchor(u"phone-a", 101), u"41");
}

}  // namespace
}  // namespace halyard::testing
