/*
 * Checks what CXUtils::GetStartAndEndDate reports for calendar items: a flag byte and two texts.
 * The fixture's factory builds an item from optional start, end and rule texts, and the tests
 * compare the function's outputs or its log lines with exact values. One table covers plain and
 * recurring events, and the later tests cover the log output and the inputs that are not events.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "infra/Logger.h"
#include "support/LogCapture.h"
#include "support/TempEnvironment.h"
#include "support/ZoneAndClock.h"
#include "toolbox/XEvent.h"
#include "toolbox/XTodo.h"
#include "toolbox/XUtils.h"

namespace halyard {
namespace {

// Events under UTC as the machine's zone, with the "toolbox.utils" log lines recorded.
class EventDatesTest : public ::testing::Test {
protected:
    std::vector<std::string> Lines() const { return m_log.Messages("toolbox.utils"); }

    // A null argument leaves its property unset instead of setting an empty text, so a table row
    // can describe an event that lacks it.
    static std::unique_ptr<CXObject> Event(const char16_t* start, const char16_t* end,
                                           const char16_t* rule) {
        auto event = CreateXObject(XEVENT);
        if (start != nullptr) {
            event->SetValue(CXEvent::PARAM_TIME_START, start);
        }
        if (end != nullptr) {
            event->SetValue(CXEvent::PARAM_TIME_END, end);
        }
        if (rule != nullptr) {
            event->SetValue(CXCalendar::PARAM_RRULE, rule);
        }
        return event;
    }

    testing::TempEnvironment m_env;
    testing::LogCapture m_log;
    testing::ScopedZoneAndClock m_time{testing::UtcZone()};
};

// In the table a start adds 4 to the flags, an end 2 and a rule 1, so an event with all three
// gives 4 + 2 + 1 = 7. The flags follow what is set on the event: the row with a start and a rule
// but no end gives 5, though it still receives an end text.
struct EventCase {
    const char16_t* start;
    const char16_t* end;
    const char16_t* rule;
    uint8_t flags;
    const char16_t* startText;
    const char16_t* endText;
};

TEST_F(EventDatesTest, StartAndEndOfEvents) {
    // "D1 #3" from 1 March occurs on 1, 2 and 3 March, so the end is 3 March 10:00. A rule with a
    // closing date gives that date itself, not the end of the last occurrence before it. "#0" has
    // no last occurrence and gives the maximum date.
    const EventCase cases[] = {
        {u"20060301T090000Z", u"20060301T100000Z", nullptr, 6, u"20060301T090000Z",
         u"20060301T100000Z"},
        // The texts are taken as they stand.
        {u"2006-03-01", nullptr, nullptr, 4, u"2006-03-01", u""},
        {nullptr, u"20060301T100000Z", nullptr, 2, u"", u"20060301T100000Z"},
        {nullptr, nullptr, nullptr, 0, u"", u""},
        // Recurring: the end of the last occurrence.
        {u"20060301T090000Z", u"20060301T100000Z", u"D1 #3", 7, u"20060301T090000Z",
         u"20060303T100000Z"},
        {u"20060301T090000Z", u"20060301T100000Z", u"D1 20060310T000000Z", 7, u"20060301T090000Z",
         u"20060310T000000Z"},
        {u"20060301T090000Z", u"20060301T100000Z", u"D1 #0", 7, u"20060301T090000Z",
         u"99991231T235959Z"},
        {u"20060301T090000Z", nullptr, u"D1 #0", 5, u"20060301T090000Z", u"99991231T235959Z"},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.start ? ToUtf8(c.start) : "-") << " " << (c.end ? ToUtf8(c.end) : "-")
                     << " " << (c.rule ? ToUtf8(c.rule) : "-"));
        const auto event = Event(c.start, c.end, c.rule);
        // The stale values show that an event without a start or end clears the matching text.
        Text start = u"stale";
        Text end = u"stale";
        EXPECT_EQ(CXUtils::GetStartAndEndDate(event.get(), start, end), c.flags);
        EXPECT_EQ(start, c.startText);
        EXPECT_EQ(end, c.endText);
    }
}

TEST_F(EventDatesTest, RecurringEventsLogTheirEnd) {
    Text start;
    Text end;
    // The temporary event lives until the end of the full expression, so the raw pointer stays
    // valid during the call.
    CXUtils::GetStartAndEndDate(Event(u"20060301T090000Z", u"20060301T100000Z", u"D1 #3").get(),
                                start, end);
    EXPECT_EQ(Lines(),
              std::vector<std::string>{"GetStartAndEndDate: ZVDR_DELETE_OLD_RECURRENT szDate = "
                                       "20060303T100000Z"});
    // The comparison below is on the whole list, so the line from the first call has to go.
    m_log.Clear();
    CXUtils::GetStartAndEndDate(Event(u"20060301T090000Z", u"20060301T100000Z", u"D1 #0").get(),
                                start, end);
    EXPECT_EQ(Lines(),
              (std::vector<std::string>{
                  "GetStartAndEndDate: ZVDR_DELETE_OLD_RECURRENT GetRealisticEndTime Infinite",
                  "GetRealisticEndTime returning maxdate"}));
}

TEST_F(EventDatesTest, OtherItemsGiveNoFlagsAndKeepTheTexts) {
    auto todo = CreateXObject(XTODO);
    // The start time shows that the 0 comes from the kind of item and not from a missing property.
    // Unlike an event without times, which also gives 0, this item leaves both texts alone.
    todo->SetValue(CXTodo::PARAM_TIME_START, u"20060301T090000Z");
    Text start = u"kept";
    Text end = u"kept";
    EXPECT_EQ(CXUtils::GetStartAndEndDate(todo.get(), start, end), 0);
    EXPECT_EQ(CXUtils::GetStartAndEndDate(nullptr, start, end), 0);
    EXPECT_EQ(start, u"kept");
    EXPECT_EQ(end, u"kept");
}

}  // namespace
}  // namespace halyard
