/*
 * Checks which time window the engine asks of the PIM when a device starts a sync. The
 * parameterized test registers a device, stores anchors for the fast cases, opens a session with
 * SyncReq and runs DoSync, then reads start time and filter from the GetData call that the PIM's
 * sink recorded. Two further tests ask an open session for its date range directly. Where exact
 * times are compared, zone and clock are fixed first, because the window edges are local midnights
 * counted from the current day.
 */
#include <gtest/gtest.h>

#include "EngineFixture.h"
#include "support/ZoneAndClock.h"

namespace halyard::testing {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

struct WindowCase {
    const char* name;
    Settings extra;
    bool fastSync;  // anchors that match, stored PC time 20060301T000000Z
    int32_t smlType;
    const char16_t* start;
    const char16_t* filter;
};

class TimeWindowTest : public EngineFixture, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(TimeWindowTest, StartTimeAndFilterOfThePimsDataRequest) {
    const WindowCase& c = GetParam();
    // 10 March 2006 12:00 UTC, 13:00 in Central European time.
    ScopedZoneAndClock time(CentralEuropeanZone(), UtcTimeT(2006, 3, 10, 12));
    Settings settings = {{"SyncCalendar", "1"},
                         {"Calendar.ForceFullSync", "0"},
                         {"SyncContacts", "1"},
                         {"Contact.ForceFullSync", "0"}};
    settings.insert(settings.end(), c.extra.begin(), c.extra.end());
    AddDevice(settings);
    if (c.fastSync) {
        // The two types get different times, so a start taken from the wrong type's anchor fails
        // the test. The contact time even lies after the fixed clock, so it cannot come from
        // there.
        AddAnchor(XEVENT, "A1", "20060301T000000Z");
        AddAnchor(XCARD, "A1", "20060315T101500Z");
    }
    const SyncReqResult r = SyncReq(0, c.smlType, u"200", u"A1", u"A2");
    ASSERT_EQ(S_OK, r.hr);
    // Without a stored anchor the requested two-way sync (200) cannot go on from "A1"; the engine
    // answers 508 and the session becomes a slow one.
    EXPECT_EQ(c.fastSync ? 200 : 508, r.status);
    int32_t status = 200;
    device->DoSync(r.sessionId, c.smlType, &status);
    ASSERT_EQ(1u, pimSink->Count("GetData")) << logs.Dump();
    const SinkCall data = pimSink->CallsOf("GetData")[0];
    EXPECT_EQ(Text(c.start), data.text2);
    EXPECT_EQ(Text(), data.text3);  // no stop time
    EXPECT_EQ(Text(c.filter), data.filter);
}

// The edges are local midnights written in UTC. In range mode a fast sync starts 30 days before 10
// March, on 8 February 00:00, which is 7 February 23:00Z. Its end is 9 June 00:00, already summer
// time, hence 22:00Z. A slow sync reaches 90 days further back: 30 becomes 120, and the 5 of
// CalSyncPriorFuture becomes 95, giving 5 December.
INSTANTIATE_TEST_SUITE_P(
    Table, TimeWindowTest,
    ::testing::Values(
        WindowCase{"ContactsFastSync", {}, true, 101, u"20060315T101500Z", u""},
        WindowCase{"ContactsSlowSync", {}, false, 101, u"", u""},
        WindowCase{"RangeFastSync",
                   {},
                   true,
                   102,
                   u"20060301T000000Z",
                   u"START:20060207T230000Z;END:20060608T220000Z;"},
        WindowCase{"RangeSlowSync", {}, false, 102, u"", u"START:20051109T230000Z;"},
        WindowCase{"FutureFastSync",
                   {{"CalSyncFuture", "1"}},
                   true,
                   102,
                   u"20060301T000000Z",
                   u"START:20060217T230000Z;"},
        WindowCase{"FutureSlowSync",
                   {{"CalSyncFuture", "1"}, {"CalSyncPriorFuture", "5"}},
                   false,
                   102,
                   u"",
                   u"START:20051204T230000Z;"},
        WindowCase{"AllCalendarItems", {{"CalSyncAll", "1"}}, true, 102, u"20060301T000000Z", u""}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

TEST_F(EngineFixture, DateRangeOnlyForEventsInRangeMode) {
    AddDevice({{"SyncTodo", "1"}});
    const SyncReqResult r = SyncReq(0, 102);
    std::shared_ptr<CSyncSession> session = Session(r.sessionId);
    ASSERT_NE(nullptr, session);
    Text start = u"untouched";
    Text end = u"untouched";
    EXPECT_FALSE(session->GetDateRange(XTODO, start, end));
    EXPECT_EQ(Text(u"untouched"), start);
    EXPECT_EQ(Text(u"untouched"), end);
    EXPECT_TRUE(session->GetDateRange(XEVENT, start, end));
    // The form is 20060207T230000Z, 16 characters. The clock is not fixed here, so only the length
    // can be compared.
    EXPECT_EQ(16u, start.size());
    EXPECT_EQ(16u, end.size());
}

// The setting is the largest 32-bit signed value, so adding it to today must neither wrap around
// nor spoil the start, which is worked out from the days before.
TEST_F(EngineFixture, DateRangeWithTheLargestAfterDaysKeepsItsStart) {
    // 10 March 2006 12:00 UTC, 13:00 in Central European time.
    ScopedZoneAndClock time(CentralEuropeanZone(), UtcTimeT(2006, 3, 10, 12));
    AddDevice({{"SyncCalendar", "1"}, {"CalSyncAfter", "2147483647"}});
    const SyncReqResult r = SyncReq(0, 102);
    std::shared_ptr<CSyncSession> session = Session(r.sessionId);
    ASSERT_NE(nullptr, session);
    Text start;
    Text end = u"untouched";
    EXPECT_TRUE(session->GetDateRange(XEVENT, start, end));
    // A slow sync: 120 days back. The end lies beyond the calendar and has no text.
    EXPECT_EQ(Text(u"20051109T230000Z"), start);
    EXPECT_EQ(Text(), end);
}

}  // namespace
}  // namespace halyard::testing
