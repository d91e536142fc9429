// A whole session in process through the two clients' SyncEngine objects: a slow sync that
// exchanges everything, then a session with the stored anchors that negotiates a fast sync and
// sends only the changes.

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/EngineFixture.h"
#include "toolbox/XCard.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard {
namespace {

using testing::ItemBlob;
using testing::SinkCall;

class EndToEndSession : public testing::EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        AddDevice({{"SyncContacts", "1"},
                   {"ConflictRes", "0"},
                   {"FullSyncType", "0"},
                   {"Contact.ForceFullSync", "0"},
                   {"DeleteContactInPim", "1"}});
        CXObjectCapabilities caps;
        for (int32_t id :
             {CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_NAME_FAMILY, CXCard::PARAM_HOME_PHONE}) {
            caps.SetMaxValueCount(id, 1);
            caps.SetMaxLength(id, 50);
            caps.SetAccess(id, CXObjectCapabilities::ACCESS_READ_WRITE);
        }
        pimSink->SetCapabilities(XCARD, caps);
        deviceSink->SetCapabilities(XCARD, caps);
    }

    static Blob Contact(const char16_t* uid, const char16_t* given, const char16_t* family) {
        std::unique_ptr<CXObject> item = CreateXObject(XCARD);
        item->SetUID(uid);
        item->AddValue(CXCard::PARAM_NAME_GIVEN, given);
        item->AddValue(CXCard::PARAM_NAME_FAMILY, family);
        return ItemBlob(*item);
    }

    static std::unique_ptr<CXObject> Sent(const testing::ScriptedSink& sink,
                                          const std::string& method, size_t n = 0) {
        std::unique_ptr<CXObject> item;
        const auto calls = sink.CallsOf(method);
        if (n < calls.size()) {
            UndoSerialize(item, calls[n].blob);
        }
        return item;
    }

    static Text Family(const CXObject& item) {
        Text value;
        item.GetValue(CXCard::PARAM_NAME_FAMILY, value, 0);
        return value;
    }

    // The rows as "DID|LUID|Status"; the PIM's rows of dev1 are keyed "PIM-DID", U+001F, "dev1",
    // shown as "PIM-DID/dev1".
    std::vector<std::string> Rows() const {
        std::vector<std::string> rows;
        for (auto r : db.Rows("SELECT DID, LUID, Status FROM PIMDATARECORD ORDER BY DID, LUID")) {
            std::replace(r[0].begin(), r[0].end(), '\x1f', '/');
            rows.push_back(r[0] + "|" + r[1] + "|" + r[2]);
        }
        return rows;
    }
};

TEST_F(EndToEndSession, SlowSyncThenFastSyncSendsOnlyTheChanges) {
    // --- Session 1: a slow sync of both sides' contacts ---
    testing::SyncReqResult req = SyncReq(0, 101, u"201", u"", u"A1");
    ASSERT_EQ(S_OK, req.hr);
    const int32_t s1 = req.sessionId;
    int32_t status = 0;
    ASSERT_EQ(S_OK, device->Add(s1, Contact(u"d1", u"Ann", u"Lee"), &status));
    ASSERT_EQ(S_OK, device->Add(s1, Contact(u"d2", u"Same", u"Person"), &status));
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "GetData") {
            int32_t st = 0;
            EXPECT_TRUE(call.luids.empty());
            EXPECT_EQ(S_OK, pim->Add(s1, Contact(u"p1", u"Bob", u"Kim"), &st));
            EXPECT_EQ(S_OK, pim->Add(s1, Contact(u"p2", u"Same", u"Person"), &st));
        }
    });
    ASSERT_EQ(S_OK, device->DoSync(s1, 101, &status));
    ASSERT_EQ(200, status);
    pimSink->SetHook(nullptr);
    ASSERT_EQ(S_OK, pim->DoSync(s1, XCARD, &status));
    EXPECT_EQ(1u, deviceSink->Count("GetData"));
    deviceSink->ClearCalls();
    pimSink->ClearCalls();
    ASSERT_EQ(S_OK, device->SyncDone(s1, &status));

    // Each side receives the other's contact; the pair both created alike is matched.
    ASSERT_EQ(1u, deviceSink->Count("Add"));
    EXPECT_EQ(u"Kim", Family(*Sent(*deviceSink, "Add")));
    EXPECT_EQ(u"60000000", Sent(*deviceSink, "Add")->GetDeviceLuid());
    ASSERT_EQ(1u, pimSink->Count("Add"));
    EXPECT_EQ(u"Lee", Family(*Sent(*pimSink, "Add")));
    EXPECT_EQ(1u, pimSink->Count("SyncDone"));
    // The rows of the two added items keep the provisional status (2) until MapLUID.
    EXPECT_EQ(
        (std::vector<std::string>{"PIM-DID/dev1|d1|2", "PIM-DID/dev1|p1|1", "PIM-DID/dev1|p2|1",
                                  "dev1|60000000|2", "dev1|d1|200", "dev1|d2|200"}),
        Rows());

    // Both sides report the LUIDs they gave to the added items.
    EXPECT_EQ(S_OK, device->MapLUID(s1, FromUtf8(testing::kDid), 101, u"60000000", u"d3", &status));
    EXPECT_EQ(S_OK, pim->MapLUID(s1, u"PIM-DID", XCARD, u"d1", u"p3", &status));
    EXPECT_EQ(
        (std::vector<std::string>{"PIM-DID/dev1|p1|200", "PIM-DID/dev1|p2|1", "PIM-DID/dev1|p3|200",
                                  "dev1|d1|200", "dev1|d2|200", "dev1|d3|200"}),
        Rows());
    EXPECT_EQ(S_OK, device->AbortSync(s1, 200));

    // --- Session 2: the stored anchor makes it a fast sync ---
    deviceSink->ClearCalls();
    pimSink->ClearCalls();
    req = SyncReq(0, 101, u"200", u"A1", u"A2");
    ASSERT_EQ(S_OK, req.hr);
    EXPECT_EQ(u"200", req.syncType);
    EXPECT_EQ(200, req.status);
    const int32_t s2 = req.sessionId;
    ASSERT_EQ(S_OK, device->Update(s2, Contact(u"d1", u"Ann", u"Lee-Park"), &status));
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "GetData") {
            int32_t st = 0;
            // The PIM is told what it had: it reports its changes only.
            std::vector<Text> luids = call.luids;
            std::sort(luids.begin(), luids.end());
            EXPECT_EQ((std::vector<Text>{u"p1", u"p2", u"p3"}), luids);
            EXPECT_EQ(S_OK, pim->Add(s2, Contact(u"p4", u"New", u"Contact"), &st));
        }
    });
    ASSERT_EQ(S_OK, device->DoSync(s2, 101, &status));
    pimSink->SetHook(nullptr);
    ASSERT_EQ(S_OK, pim->DoSync(s2, XCARD, &status));
    deviceSink->ClearCalls();
    pimSink->ClearCalls();
    ASSERT_EQ(S_OK, device->SyncDone(s2, &status));

    ASSERT_EQ(1u, deviceSink->Count("Add"));
    EXPECT_EQ(0u, deviceSink->Count("Update"));
    EXPECT_EQ(u"Contact", Family(*Sent(*deviceSink, "Add")));
    EXPECT_EQ(u"60000000", Sent(*deviceSink, "Add")->GetDeviceLuid());
    EXPECT_EQ(0u, pimSink->Count("Add"));
    ASSERT_EQ(1u, pimSink->Count("Update"));
    auto update = Sent(*pimSink, "Update");
    EXPECT_EQ(u"Lee-Park", Family(*update));
    EXPECT_EQ(u"p3", update->GetPimLuid());
    EXPECT_EQ(0u, pimSink->Count("Remove") + deviceSink->Count("Remove"));
    EXPECT_EQ(S_OK, device->AbortSync(s2, 200));
}

TEST_F(EndToEndSession, FailedSendEndsTheSyncAndKeepsTheOldAnchors) {
    testing::SyncReqResult req = SyncReq(0, 101, u"201", u"", u"A1");
    ASSERT_EQ(S_OK, req.hr);
    const int32_t s1 = req.sessionId;
    int32_t status = 0;
    pimSink->SetHook([&](const SinkCall& call) {
        if (call.method == "GetData") {
            int32_t st = 0;
            EXPECT_EQ(S_OK, pim->Add(s1, Contact(u"p1", u"Bob", u"Kim"), &st));
            EXPECT_EQ(S_OK, pim->Add(s1, Contact(u"p2", u"Eve", u"Ray"), &st));
        }
    });
    ASSERT_EQ(S_OK, device->DoSync(s1, 101, &status));
    pimSink->SetHook(nullptr);
    ASSERT_EQ(S_OK, pim->DoSync(s1, XCARD, &status));
    // The device accepts the first add with a success code other than S_OK.
    deviceSink->SetAnswer("Add", {S_FALSE, 200});
    EXPECT_EQ(E_FAIL, device->SyncDone(s1, &status));
    EXPECT_EQ(1u, deviceSink->Count("Add"));
    EXPECT_EQ(0u, pimSink->Count("SyncDone"));
    // The item that went out keeps its rows; the other was not sent.
    EXPECT_EQ(2, db.Count("SELECT COUNT(*) FROM PIMDATARECORD"));
    EXPECT_TRUE(logs.Contains("Something went terribly wrong. Send operation failed."));
    EXPECT_EQ(S_OK, device->AbortSync(s1, 200));

    // No anchor was stored: the next session must be slow.
    req = SyncReq(0, 101, u"200", u"A1", u"A2");
    ASSERT_EQ(S_OK, req.hr);
    EXPECT_EQ(u"201", req.syncType);
    EXPECT_EQ(508, req.status);
    EXPECT_EQ(S_OK, device->AbortSync(req.sessionId, 200));
}

}  // namespace
}  // namespace halyard
