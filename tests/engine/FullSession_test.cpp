// One whole session in process: the device's SyncReq, both sides' items, both DoSync calls and
// the device's SyncDone, then a second session that negotiates a fast sync from the stored
// anchors.
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "toolbox/XObjectCapabilities.h"

namespace halyard::testing {
namespace {

using FullSessionTest = EngineFixture;

Blob NamedCard(const char16_t* uid, const char16_t* given) {
    std::unique_ptr<CXObject> item = CreateXObject(XCARD);
    item->SetUID(uid);
    item->AddValue(1004, given);
    return ItemBlob(*item);
}

TEST_F(FullSessionTest, SlowSyncThenFastSync) {
    AddDevice({{"SyncContacts", "1"}, {"Contact.ForceFullSync", "0"}, {"ConflictRes", "0"}});
    CXObjectCapabilities caps;
    for (int32_t id : {1003, 1004}) {
        caps.SetMaxValueCount(id, 1);
        caps.SetMaxLength(id, 50);
        caps.SetAccess(id, 3);
    }
    pimSink->SetCapabilities(XCARD, caps);
    deviceSink->SetCapabilities(XCARD, caps);
    pimSink->SetEngine(pim);
    deviceSink->SetEngine(device);
    pimSink->SetReport(XCARD, {{ReportedItem::ADD, NamedCard(u"p1", u"Bob")}});

    SyncReqResult r = SyncReq(0, 101, u"200", u"", u"N1");
    ASSERT_EQ(S_OK, r.hr);
    EXPECT_EQ(508, r.status);
    EXPECT_EQ(Text(u"201"), r.syncType);
    const int32_t id = r.sessionId;
    int32_t status = 0;
    ASSERT_EQ(S_OK, device->Add(id, NamedCard(u"d1", u"Ann"), &status));
    status = 200;
    ASSERT_EQ(S_OK, device->DoSync(id, 101, &status));
    EXPECT_EQ(200, status);
    ASSERT_EQ(S_OK, pim->DoSync(id, XCARD, &status));
    EXPECT_EQ(200, status);
    pimSink->ClearCalls();
    deviceSink->ClearCalls();
    ASSERT_EQ(S_OK, device->SyncDone(id, &status)) << logs.Dump();
    EXPECT_EQ(1u, deviceSink->Count("Add"));
    EXPECT_EQ(1u, pimSink->Count("Add"));
    EXPECT_EQ(1u, pimSink->Count("SyncDone"));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"N1"}}),
              db.Rows("SELECT LastSync FROM SYNCINFO WHERE DID = 'dev1' AND DataType = 1"));
    // The device reports the LUID it gave the PIM's contact.
    status = 200;
    EXPECT_EQ(S_OK, device->MapLUID(id, u"dev1", XCARD, u"60000000", u"d2", &status));
    EXPECT_EQ(1, db.Count("SELECT COUNT(*) FROM PIMDATARECORD WHERE DID = 'dev1' AND LUID = 'd2'"));
    EXPECT_EQ(S_OK, device->AbortSync(id, 200));

    // The next session: the anchor matches, a fast sync.
    pimSink->SetReport(XCARD, {});
    r = SyncReq(0, 101, u"200", u"N1", u"N2");
    ASSERT_EQ(S_OK, r.hr);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(Text(u"200"), r.syncType);
    EXPECT_FALSE(Session(r.sessionId)->GetContext().IsFullSync(XCARD));
}

}  // namespace
}  // namespace halyard::testing
