// The JSON store as an ItemStore, without a service: item states per device (the PIM's "peers"),
// the name it answers each device, Commit and Discard, a Commit that cannot write the file, and a
// device store that serves only its own DID.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connect/JsonItemStore.h"
#include "support/TempEnvironment.h"
#include "toolbox/XUtils.h"
#include "tools/ToolTestUtil.h"

namespace halyard::testing {
namespace {

namespace fs = std::filesystem;
using namespace halyard::connect;
using nlohmann::json;

json Item(const std::string& luid, const std::string& state, const std::string& modified) {
    return {{"type", "XCARD"},
            {"luid", luid},
            {"state", state},
            {"modified", modified},
            {"params", {{"NAME_GIVEN", luid}}}};
}

class JsonItemStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<JsonItemStore> Write(const json& doc) {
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
        static const char* const kNames[] = {"UNCHANGED", "ADDED", "UPDATED", "DELETED"};
        std::vector<std::string> states;
        for (const ItemEntry& e : entries) {
            states.push_back(ToUtf8(e.luid) + ":" + kNames[static_cast<int>(e.state)]);
        }
        return states;
    }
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
    fs::path m_path = fs::path(m_env.Root()) / "store.json";
};

TEST_F(JsonItemStoreTest, StatesAndNamesArePerDevice) {
    std::unique_ptr<JsonItemStore> store = Write(Pim());
    ASSERT_TRUE(store);
    const std::vector<std::string> global = {"p1:UNCHANGED", "p2:UPDATED", "p3:DELETED",
                                             "p4:ADDED"};
    EXPECT_EQ(States(*store, u"phone-a"), global);
    EXPECT_EQ(States(*store, u"phone-c"), global);
    // Phone B saw p1 at an older modification time: for it p1 is updated.
    EXPECT_EQ(States(*store, u"phone-b"),
              (std::vector<std::string>{"p1:UPDATED", "p2:UPDATED", "p3:DELETED", "p4:ADDED"}));
    EXPECT_EQ(store->GetNameFor(u"phone-a"), u"PIM");
    EXPECT_EQ(store->GetNameFor(u"phone-b"), u"PIM (phone-b)");
    ItemState state = ItemState::UNCHANGED;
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
    EXPECT_EQ(json::parse(ReadFile(m_path))["homeDevice"], "phone-b");
    EXPECT_EQ(store->GetNameFor(u"phone-a"), u"PIM (phone-a)");
}

TEST_F(JsonItemStoreTest, AChangeFromAnotherPhoneInTheSecondThisPhoneSawTheItemReachesIt) {
    std::unique_ptr<JsonItemStore> store = Write(Pim());
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->BeginSession(u"phone-b"));
    ASSERT_TRUE(store->Commit(u"phone-b", {XCARD})) << store->LastError();
    ASSERT_EQ(States(*store, u"phone-b").front(), "p1:UNCHANGED");
    // Phone A's session, within the same second, brings new values for p1.
    std::unique_ptr<CXObject> update = CreateXObject(XCARD);
    update->SetPimLuid(u"p1");
    update->AddValue(CXObject::PARAM_VERSION, u"from phone A");
    CDateTime sameSecond;
    CXUtils::UtcTextToDateTime(u"20260301T000000Z", sameSecond, true);
    update->SetLastModified(sameSecond);
    ASSERT_TRUE(store->BeginSession(u"phone-a"));
    ASSERT_EQ(store->ApplyUpdate(u"phone-a", u"p1", *update), ApplyResult::APPLIED);
    ASSERT_TRUE(store->Commit(u"phone-a", {XCARD})) << store->LastError();
    EXPECT_EQ(json::parse(ReadFile(m_path))["items"][0]["modified"], "20260301T000000Z");
    EXPECT_EQ(States(*store, u"phone-a").front(), "p1:UNCHANGED");
    EXPECT_EQ(States(*store, u"phone-b").front(), "p1:UPDATED") << "phone B has not seen it";
    // Reloaded from the file, the same.
    std::string error;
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
        fs::remove_all(dir);
    }
    ASSERT_TRUE(lost->BeginSession(u"phone-b"));
    EXPECT_EQ(lost->ApplyRemove(u"phone-b", XCARD, u"p1"), ApplyResult::APPLIED);
    EXPECT_FALSE(lost->Commit(u"phone-b", {XCARD}));
    EXPECT_NE(lost->LastError().find("store.json"), std::string::npos) << lost->LastError();
    EXPECT_EQ(States(*lost, u"phone-b").front(), "p1:UPDATED");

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
    EXPECT_EQ(doc["peers"]["phone-b"]["XCARD"].size(), 3u);
    EXPECT_EQ(States(*store, u"phone-b"),
              (std::vector<std::string>{"p2:UNCHANGED", "p4:UNCHANGED", "P1:UNCHANGED"}));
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
    EXPECT_NE(store->LastError().find("phone-a"), std::string::npos) << store->LastError();
    ASSERT_TRUE(store->BeginSession(u"phone-a"));
    EXPECT_EQ(store->GetAnchor(u"phone-a", 101), u"41");
    EXPECT_EQ(store->NextAnchor(u"phone-a", 101), u"42");
    EXPECT_EQ(store->NextAnchor(u"phone-a", 102), u"1");
    store->SetAnchor(u"phone-a", 101, u"42");
    store->Discard(u"phone-a");
    EXPECT_EQ(store->GetAnchor(u"phone-a", 101), u"41");
}

}  // namespace
}  // namespace halyard::testing
