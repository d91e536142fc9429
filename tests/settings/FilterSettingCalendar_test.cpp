// The calendar window filter and the device clean-up, on 10 March 2006 in Central European time.

#include <gtest/gtest.h>

#include <algorithm>

#include "FilterFixture.h"
#include "infra/Logger.h"
#include "settings/FilterCalendarCleanDevice.h"
#include "settings/FilterSettingCalendar.h"

namespace halyard::testing {
namespace {

using Settings = std::vector<std::pair<const char16_t*, const char16_t*>>;

// --- The window ---

struct WindowCase {
    const char* name;
    // Written over the fixture's settings, which have CalSyncAll switched off; a name not listed
    // keeps its value.
    Settings settings;
    // Both bounds are compared as UTC texts, though they are taken from local days.
    const char* start;  // UTC text
    const char* end;
};

class CalendarWindow : public FilterTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(CalendarWindow, FollowsTheSettingsAndToday) {
    for (const auto& [name, value] : GetParam().settings) {
        m_context->GetSettings().SetValue(name, value);
    }
    CFilterSettingCalendar filter;
    // The window is computed directly, without ApplyFilter, since these cases need no items.
    filter.InitCalendarWindow(*m_context);
    EXPECT_EQ(GetParam().start, ToUtf8(filter.GetWindowStart().FormatUtcText()));
    EXPECT_EQ(GetParam().end, ToUtf8(filter.GetWindowEnd().FormatUtcText()));
}

// The days are counted from the local date, 10 March. 30 days back is 8 February, whose midnight
// at UTC+1 is 23:00 UTC the day before. 90 days on is 8 June, whose last second at UTC+2 is
// 21:59:59 UTC. With both values at 0 the window is the local day of 10 March itself.
INSTANTIATE_TEST_SUITE_P(
    Table, CalendarWindow,
    ::testing::Values(
        // 8 February 00:00 CET to 8 June 23:59:59 CEST.
        WindowCase{"Defaults", {}, "20060207T230000Z", "20060608T215959Z"},
        WindowCase{"PriorAndAfter",
                   {{u"CalSyncPrior", u"0"}, {u"CalSyncAfter", u"0"}},
                   "20060309T230000Z",
                   "20060310T225959Z"},
        // Local midnight five days ago, open end.
        WindowCase{"FutureWithFivePriorDays",
                   {{u"CalSyncFuture", u"1"}, {u"CalSyncPriorFuture", u"5"}},
                   "20060304T230000Z",
                   "99991231T235959Z"},
        // The start keeps the zero date of construction.
        WindowCase{"SyncAll", {{u"CalSyncAll", u"1"}}, "18991230T000000Z", "99991231T235959Z"}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

TEST_F(FilterTest, CalendarWindowIsComputedAnewAtEveryRun) {
    CFilterSettingCalendar filter;
    filter.ApplyFilter(m_transMgr, *m_context);
    // 30 days later it is 9 April, and 30 days back from there is 10 March. Its midnight is still
    // winter time, hence 23:00 UTC on 9 March, although the clock has moved into summer time. A
    // window kept from the first run would still start on 7 February.
    m_time.Clock().Advance(std::chrono::hours(24 * 30));
    filter.ApplyFilter(m_transMgr, *m_context);
    EXPECT_EQ("20060309T230000Z", ToUtf8(filter.GetWindowStart().FormatUtcText()));
}

// The filter sits in a block of its own so that its destructor has logged before the checks. The
// lines carry the name of the base class, whose constructor and destructor write them.
TEST_F(FilterTest, CalendarFiltersTraceTheirConstruction) {
    { CFilterCalendarCleanDevice filter; }
    const char* category = "engine.syncsession.settings.calendarfilter";
    EXPECT_TRUE(m_logs.Contains("CFilterSettingCalendar invoked.", category));
    EXPECT_TRUE(m_logs.Contains("~CFilterSettingCalendar invoked.", category));
}

// --- Is an event within the window? ---

struct EventCase {
    const char* name;
    int32_t type;
    // Null or empty leaves the event without that value.
    const char16_t* start;
    const char16_t* end;
    // W1 #10 from 1 January 2006 has its last occurrence nine weeks later, on 5 March, and so
    // reaches into the window. W1 #3 from 1 October 2005 ends on 15 October, before it. #0 never
    // ends, so only the start counts: 2003 is inside, 9 June 2006 at 22:00 UTC is too late.
    const char16_t* rule;
    bool within;
    // It tells apart the ways to the same answer: an event can be within because its dates fit,
    // because they cannot be read, or because the item is no event at all.
    const char* line;  // a line the decision logs
    int32_t level;
};

class EventWithinWindow : public FilterTest, public ::testing::WithParamInterface<EventCase> {};

// Touching the window is enough. An event is out when it ends before the window starts or starts
// after the window ends: an end at 20060207T230000Z is inside, one second earlier is not.
TEST_P(EventWithinWindow, ComparesStrictlyInUtc) {
    const EventCase& c = GetParam();
    // Types other than events are created bare, as the window does not look at their dates.
    std::unique_ptr<CXObject> item =
        c.type == XEVENT ? Event(XORIGIN_PIM, c.start, c.end, c.rule) : CreateXObject(c.type);
    CFilterSettingCalendar filter;
    filter.InitCalendarWindow(*m_context);
    EXPECT_EQ(c.within, filter.IsEventWithinCalendarWindow(item.get()));
    const auto lines = m_logs.Find(c.line, "engine.syncsession.settings.calendarfilter");
    // Exactly one such line may appear, so a decision logged twice fails as well.
    ASSERT_EQ(1u, lines.size()) << m_logs.Dump();
    EXPECT_EQ(c.level, lines[0].level);
}

// Window: 20060207T230000Z to 20060608T215959Z.
INSTANTIATE_TEST_SUITE_P(
    Table, EventWithinWindow,
    ::testing::Values(
        EventCase{"EndsExactlyAtWindowStart", XEVENT, u"20060207T220000Z", u"20060207T230000Z",
                  nullptr, true, "The Event is a normal event", log::LEVEL_DEBUG},
        EventCase{"EndsASecondBeforeWindowStart", XEVENT, u"20060207T220000Z", u"20060207T225959Z",
                  nullptr, false, "Event item not in time window. Do not sync.", log::LEVEL_FATAL},
        EventCase{"StartsExactlyAtWindowEnd", XEVENT, u"20060608T215959Z", u"20060608T225959Z",
                  nullptr, true, "The Event is a normal event", log::LEVEL_DEBUG},
        EventCase{"StartsASecondAfterWindowEnd", XEVENT, u"20060608T220000Z", u"20060608T230000Z",
                  nullptr, false, "Event item not in time window. Do not sync.", log::LEVEL_FATAL},
        EventCase{"WeeklySinceThreeYearsNeverEnding", XEVENT, u"20030301T090000Z",
                  u"20030301T100000Z", u"W1 #0", true,
                  "ZVDR_DEBUG_RECURRENT Infinite recurrent event!", log::LEVEL_DEBUG},
        EventCase{"NeverEndingFromTheDayAfterTheWindow", XEVENT, u"20060609T220000Z",
                  u"20060609T230000Z", u"W1 #0", false,
                  "Infinite recurring item not in sync Window", log::LEVEL_DEBUG},
        EventCase{"RecurrenceFinishedBeforeTheWindow", XEVENT, u"20051001T080000Z",
                  u"20051001T090000Z", u"W1 #3", false, "No recurring items in sync Window",
                  log::LEVEL_DEBUG},
        EventCase{"RecurrenceReachingIntoTheWindow", XEVENT, u"20060101T080000Z",
                  u"20060101T090000Z", u"W1 #10", true,
                  "ZVDR_DEBUG_RECURRENT Recurrent Event = 20060101T080000Z to 20060305T090000Z",
                  log::LEVEL_DEBUG},
        // Dates that cannot be read never take an event out of the window.
        EventCase{"WithoutStartTime", XEVENT, u"", u"20050310T100000Z", nullptr, true,
                  "cannot be read; it counts as inside the calendar window", log::LEVEL_WARNING},
        EventCase{"WithoutEndTime", XEVENT, u"20050310T090000Z", u"", nullptr, true,
                  "cannot be read; it counts as inside the calendar window", log::LEVEL_WARNING},
        EventCase{"UnreadableStartTime", XEVENT, u"soon", u"20050310T100000Z", nullptr, true,
                  "cannot be read; it counts as inside the calendar window", log::LEVEL_WARNING},
        EventCase{"UnreadableEndOfRecurringEvent", XEVENT, u"20050310T090000Z", u"later", u"W1 #3",
                  true, "cannot be read; it counts as inside the calendar window",
                  log::LEVEL_WARNING},
        // A rule without end part lasts two occurrences: Fridays 3 and 10 March 2006.
        EventCase{"RuleWithoutEndPart", XEVENT, u"20060301T080000Z", u"20060301T090000Z", u"W1 FR",
                  true,
                  "ZVDR_DEBUG_RECURRENT Recurrent Event = 20060301T080000Z to 20060310T090000Z",
                  log::LEVEL_DEBUG},
        EventCase{"RuleWithoutEndPartLongPast", XEVENT, u"20050105T080000Z", u"20050105T090000Z",
                  u"W1 FR", false, "No recurring items in sync Window", log::LEVEL_DEBUG},
        EventCase{"Contact", XCARD, nullptr, nullptr, nullptr, true,
                  "Calendar window is not used for and bCalSyncAll ", log::LEVEL_DEBUG}),
    [](const ::testing::TestParamInfo<EventCase>& info) { return info.param.name; });

TEST_F(FilterTest, SyncAllKeepsEveryEventAndCleansNothing) {
    // The fixture switches this setting off for the filter tests; here it is on again.
    m_context->GetSettings().SetValue(u"CalSyncAll", u"1");
    // Both the stored row and the PIM's event date from 1999, which the default window would leave
    // out.
    AddDeviceRow(XEVENT, "d1", "g1", "19990101T080000Z", "19990101T090000Z");
    CXObject* old =
        Output(m_transMgr.GetUpdatesToDevice(),
               Event(XORIGIN_PIM, u"19990101T080000Z", u"19990101T090000Z"), XOPERATION_UPDATED);
    CFilterSettingCalendar window;
    CFilterCalendarCleanDevice clean;
    EXPECT_TRUE(window.ApplyFilter(m_transMgr, *m_context));
    EXPECT_TRUE(clean.ApplyFilter(m_transMgr, *m_context));
    // ApplyFilter has set up the window by now, so the direct question must give the same answer
    // as the run.
    EXPECT_TRUE(window.IsEventWithinCalendarWindow(old));
    EXPECT_EQ(1, m_transMgr.GetUpdatesToDevice().GetCount());
    EXPECT_EQ(0, m_transMgr.GetRemovesToDevice().GetCount());
    EXPECT_TRUE(Gets().empty());
    EXPECT_TRUE(m_logs.Contains("Sync all calendar items",
                                "engine.syncsession.settings.cleancalendarfilter"));
    // The clean-up has to end before it asks the database for events outside the window.
    EXPECT_FALSE(m_logs.Contains("Retrieve events occuring before"));
}

// --- Withholding the PIM's events ---

TEST_F(FilterTest, PimEventsOutsideTheWindowAreWithheldButKept) {
    // Withholding an event must not touch its stored row, so the dump is compared at the end.
    const std::string before = m_db.Dump();
    CXObject* inside =
        Output(m_transMgr.GetUpdatesToDevice(),
               FromPim(Event(XORIGIN_PIM, u"20060310T090000Z", u"20060310T100000Z"), u"p1", u"d1"),
               XOPERATION_UPDATED);
    // Same day and hour as the event above, one year earlier, so that only the window separates
    // the two.
    CXObject* outside =
        Output(m_transMgr.GetUpdatesToDevice(),
               FromPim(Event(XORIGIN_PIM, u"20050310T090000Z", u"20050310T100000Z"), u"p2", u"d2"),
               XOPERATION_UPDATED);
    CFilterSettingCalendar filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    ASSERT_EQ(1, m_transMgr.GetUpdatesToDevice().GetCount());
    EXPECT_EQ(inside, m_transMgr.GetUpdatesToDevice().GetAt(0));
    // Only the output loses its pointer; the item stays with its owner and remains valid for other
    // users.
    EXPECT_TRUE(m_transMgr.GetAllItems().Contains(outside));
    // This filter does not delete the withheld event on the device. That is left to
    // CFilterCalendarCleanDevice.
    EXPECT_EQ(0, m_transMgr.GetRemovesToDevice().GetCount());
    EXPECT_TRUE(m_logs.Contains("Removed 1 events because they were outside the calendar window."));
    EXPECT_EQ(before, m_db.Dump());
}

// --- Cleaning the device ---

TEST_F(FilterTest, CleanUpDeletesDeviceEventsOutsideTheWindow) {
    // Stored dates outside the window: deleted by the device itself, moved into the window by
    // the device in this session, and one the device cannot deliver. One stored inside.
    AddDeviceRow(XEVENT, "d-del", "g-del", "20051001T080000Z", "20051001T090000Z");
    AddDeviceRow(XEVENT, "d-moved", "g-moved", "20051002T080000Z", "20051002T090000Z");
    // The PIM row shares the GUID g-moved with the device row. Through it the deletion gets its
    // PIM LUID, p-moved.
    AddPimRow(XEVENT, "p-moved", "g-moved");
    // No item is set on the device for this row, so fetching it fails.
    AddDeviceRow(XEVENT, "d-gone", "g-gone", "20051003T080000Z", "20051003T090000Z");
    AddDeviceRow(XEVENT, "d-in", "g-in", "20060310T080000Z", "20060310T090000Z");

    // The device has already deleted d-del. The clean-up must neither fetch it nor delete it
    // again, although its stored dates are outside.
    Output(m_transMgr.GetRemovesToPim(), FromDevice(Event(XORIGIN_DEVICE, u"", u""), u"d-del"),
           XOPERATION_REMOVED);
    CXObject* moved = Output(
        m_transMgr.GetUpdatesToPim(),
        FromDevice(Event(XORIGIN_DEVICE, u"20060315T080000Z", u"20060315T090000Z"), u"d-moved"),
        XOPERATION_UPDATED);
    // This event has no row in the database, so the clean-up can find it only among the updates to
    // the PIM.
    CXObject* added = Output(
        m_transMgr.GetUpdatesToPim(),
        FromDevice(Event(XORIGIN_DEVICE, u"20050101T080000Z", u"20050101T090000Z"), u"d-new"),
        XOPERATION_ADDED);
    m_device->SetItem(u"d-moved", *moved);

    CFilterCalendarCleanDevice filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));

    std::vector<std::string> gets = Gets();
    // The order of the fetches is not part of the rule, so they are sorted before the comparison.
    std::sort(gets.begin(), gets.end());
    EXPECT_EQ((std::vector<std::string>{"d-gone", "d-moved"}), gets);
    // The new event comes before the one found through the database. d-moved is deleted because of
    // its stored date of 2 October 2005, even though the device now has it on 15 March 2006,
    // inside the window.
    EXPECT_EQ((std::vector<std::string>{"d-new", "d-moved"}),
              DeviceLuids(m_transMgr.GetRemovesToDevice()));
    // The device's own changes still go to the PIM; the deletion of the new event is a copy.
    EXPECT_EQ((std::vector<std::string>{"d-moved", "d-new"}),
              DeviceLuids(m_transMgr.GetUpdatesToPim()));
    // The operation is stored in the item. One shared item could not be an addition for the PIM
    // and a removal for the device at the same time.
    EXPECT_NE(added, m_transMgr.GetRemovesToDevice().GetAt(0));
    CXObject* deletion = m_transMgr.GetRemovesToDevice().GetAt(1);
    EXPECT_EQ(XOPERATION_REMOVED, deletion->GetOperation());
    EXPECT_EQ(805, deletion->GetStatus());
    EXPECT_EQ(u"g-moved", deletion->GetGuid());
    EXPECT_EQ(u"p-moved", deletion->GetPimLuid());
    // A deletion made by the filter must be handed to the transaction manager, since the output
    // does not own it.
    EXPECT_TRUE(m_transMgr.GetAllItems().Contains(deletion));

    // An event that cannot be fetched costs a warning and is skipped; the run goes on and still
    // succeeds.
    ExpectOneLine("Calendaritem with Luid d-gone could not be fetched from device (database)",
                  log::LEVEL_WARNING);
    EXPECT_TRUE(m_logs.Contains("RemovedFromDevice size 1"));
    EXPECT_TRUE(m_logs.Contains("UpdatedFromDevice size 2"));
    EXPECT_TRUE(m_logs.Contains("1 items are outside of sync window"));
    // Both deletions count, d-new and d-moved; d-gone does not, as nothing was deleted for it.
    EXPECT_TRUE(
        m_logs.Contains("Removed 2 calendaritems in device because they were outside syncwindow"));
    // These are the bounds of the default window in UTC, written without the closing Z.
    EXPECT_TRUE(m_logs.Contains(
        "Retrieve events occuring before 20060207T230000 and after 20060608T215959"));
}

// The stored dates alone settle the matter here, so the device is not asked for anything, and the
// summary is still logged with a count of 0.
TEST_F(FilterTest, CleanUpWithNothingOutside) {
    AddDeviceRow(XEVENT, "d-in", "g-in", "20060310T080000Z", "20060310T090000Z");
    CFilterCalendarCleanDevice filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    EXPECT_TRUE(Gets().empty());
    EXPECT_TRUE(m_logs.Contains("No events outside of sync window."));
    EXPECT_TRUE(
        m_logs.Contains("Removed 0 calendaritems in device because they were outside syncwindow"));
}

TEST_F(FilterTest, CleanUpStopsWhenTheDatabaseFails) {
    m_db.Exec("DROP TABLE PIMDATARECORD");
    // The same dates as the new event that is deleted in the test above, so a clean-up that went
    // on after the failed query would show up as a deletion.
    Output(m_transMgr.GetUpdatesToPim(),
           FromDevice(Event(XORIGIN_DEVICE, u"20050101T080000Z", u"20050101T090000Z"), u"d-new"),
           XOPERATION_ADDED);
    CFilterCalendarCleanDevice filter;
    // A failing database ends the clean-up but does not count as a failure of the filter, so the
    // filter list would not report an error for it.
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    EXPECT_TRUE(m_logs.Contains("Failed to retrieve events outside of sync window from database."));
    EXPECT_EQ(0, m_transMgr.GetRemovesToDevice().GetCount());
    EXPECT_TRUE(Gets().empty());
}

}  // namespace
}  // namespace halyard::testing

namespace halyard::testing {
namespace {

TEST_F(FilterTest, WindowThatCannotBeComputedDeletesNothingOnTheDevice) {
    // A prior-days value that reaches before the calendar's first year.
    m_context->GetSettings().SetValue(u"CalSyncPrior", u"1000000");
    // This event lies on the current day. It would be deleted only if the clean-up went on with
    // bounds that were never properly set.
    AddDeviceRow(XEVENT, "d1", "g1", "20060310T080000Z", "20060310T090000Z");
    CFilterCalendarCleanDevice filter;
    EXPECT_TRUE(filter.ApplyFilter(m_transMgr, *m_context));
    // A million days is about 2738 years, which from 2006 leads to before year 1. The window stays
    // marked as not computed, and the clean-up must then leave the device alone, because without
    // bounds no event can be called outside.
    EXPECT_FALSE(filter.IsWindowComputed());
    EXPECT_TRUE(m_logs.Contains("Daterange for calendar sync window could not be created",
                                "engine.syncsession.settings.calendarfilter"));
    EXPECT_TRUE(Gets().empty());
    EXPECT_EQ(0, m_transMgr.GetRemovesToDevice().GetCount());

    // The next run with a sound value computes the window again.
    m_context->GetSettings().SetValue(u"CalSyncPrior", u"30");
    // The same filter object is used again, so the mark of the failed attempt must not stick.
    filter.InitCalendarWindow(*m_context);
    EXPECT_TRUE(filter.IsWindowComputed());
}

}  // namespace
}  // namespace halyard::testing
