// The start time of the PIM's data request in a fast sync, from the anchor of the previous sync.

#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "support/ZoneAndClock.h"

namespace halyard::testing {
namespace {

struct AnchorCase {
    const char* name;
    const char* storedPcTime;
    const char16_t* start;
    const char* anchorLine;  // null: the line must not appear
};

// Contacts are used because they take no date filter: what reaches the PIM as a start time can
// then be traced to the anchor alone.
class TimeWindowAnchor : public EngineFixture, public ::testing::WithParamInterface<AnchorCase> {};

TEST_P(TimeWindowAnchor, StartTimeIsThePcTimeOfThePreviousSync) {
    const AnchorCase& c = GetParam();
    // The clock stands on 10 March, five days before the stored time of the first case. The
    // expected start is therefore the stored text itself, not limited to the present.
    ScopedZoneAndClock time(CentralEuropeanZone(), UtcTimeT(2006, 3, 10, 12));
    AddDevice({{"SyncContacts", "1"}, {"Contact.ForceFullSync", "0"}});
    AddAnchor(XCARD, "A1", c.storedPcTime);
    const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2");
    // Both cases must be accepted as fast syncs. An empty stored time does not turn the session
    // into a slow one; matching anchors decide that.
    ASSERT_EQ(200, r.status) << logs.Dump();
    int32_t status = 200;
    device->DoSync(r.sessionId, 101, &status);
    ASSERT_EQ(1u, pimSink->Count("GetData"));
    const SinkCall data = pimSink->CallsOf("GetData")[0];
    EXPECT_EQ(Text(c.start), data.text2);
    EXPECT_EQ(Text(), data.filter);

    const char* category = "engine.syncsession";
    EXPECT_TRUE(logs.Contains("This is not a full sync set start and stop time from sync anchor",
                              category));
    // The start is printed between the brackets as it was passed on, so the empty case must log
    // "from <>" and not leave the line out.
    EXPECT_TRUE(logs.Contains("Sync items from <" + ToUtf8(c.start) + "> with filter <> for XCARD",
                              category));
    EXPECT_TRUE(logs.Contains(c.anchorLine, category));
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimeWindowAnchor,
    ::testing::Values(
        AnchorCase{"StoredTime", "20060315T101500Z", u"20060315T101500Z",
                   "Sync anchor retrieved. Time window from <20060315T101500Z> for XCARD"},
        // An empty start time asks the PIM for all items.
        AnchorCase{"EmptyStoredTime", "", u"",
                   "Sync anchor retrieved. Time window from <> for XCARD"}),
    [](const ::testing::TestParamInfo<AnchorCase>& info) { return info.param.name; });

// The anchor matches as in the table above, yet ForceFullSync set to 1 must keep its time out of
// the request: the PIM gets an empty start. Nothing here depends on the current time, so the clock
// is left alone.
TEST_F(EngineFixture, FullSyncIgnoresTheAnchorTime) {
    AddDevice({{"SyncContacts", "1"}, {"Contact.ForceFullSync", "1"}});
    AddAnchor(XCARD, "A1", "20060315T101500Z");
    const SyncReqResult r = SyncReq(0, 101, u"200", u"A1", u"A2");
    int32_t status = 200;
    device->DoSync(r.sessionId, 101, &status);
    ASSERT_EQ(1u, pimSink->Count("GetData"));
    EXPECT_EQ(Text(), pimSink->CallsOf("GetData")[0].text2);
    EXPECT_TRUE(
        logs.Contains("This is a full sync don't set start and stop time from sync anchor"));
}

}  // namespace
}  // namespace halyard::testing
