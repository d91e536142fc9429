// Events, tasks and notes in iCalendar 2.0 and vCalendar 1.0: round trips, times, recurrence,
// alarms, merge.
#include <gtest/gtest.h>

#include <string>

#include "formats/FormatsTestUtil.h"
#include "formats/ItemFormat.h"
#include "support/ZoneAndClock.h"
#include "toolbox/XEvent.h"
#include "toolbox/XNote.h"
#include "toolbox/XTodo.h"

namespace halyard {
namespace {

using CAL = CXCalendar;
using testing::CentralEuropeanZone;
using testing::ScopedZoneAndClock;

// The zone and clock are replaced before the body of each TEST_F here and held until the fixture
// goes. The expected values depend on it: a floating 10:00 in July reads as 08:00 UTC because this
// zone is two hours ahead in summer, and a floating start written in April comes back unchanged
// for the same reason.
class CalendarFormats : public ::testing::Test {
protected:
    // Floating times read and write in the machine's zone: a fixed one.
    ScopedZoneAndClock m_zone{CentralEuropeanZone(), testing::UtcTimeT(2024, 3, 1)};
};

// Appends: the index is the present number of values, so repeated calls with one id build a list
// in call order. Lists with gaps can't be built this way, as the new value lands in the first free
// place.
void Add(CXObject& item, int32_t id, const char* value, const char* attribute = "") {
    item.SetValueAt(id, item.GetValueCount(id), T(value), T(attribute));
}

// An event with every mapped parameter. `zoned`: times bound to a zone and dates as such (what
// iCalendar keeps); otherwise UTC times (what vCalendar keeps).
std::unique_ptr<CXObject> FullEvent(bool zoned) {
    // Values are held in UTC whatever the zone; the attribute says how the time is to be written.
    // The flag therefore changes attributes alone, and both variants describe the same moments.
    auto e = CreateXObject(XEVENT);
    Add(*e, CXObject::PARAM_UID, "event-1@example.org");
    Add(*e, CXObject::PARAM_LAST_MODIFIED, "20240301T120000Z");
    // Semicolon and comma here, and the line break, backslash and non-ASCII letters in the
    // description, are the characters a text value can't hold as they are in one format or the
    // other, so a fault in escaping shows in the round trip.
    Add(*e, CAL::PARAM_SUMMARY, "Team meeting; weekly, of course");
    Add(*e, CAL::PARAM_DESCRIPTION, "Agenda:\n1. Ünïcödé\n2. \\backslash");
    Add(*e, CXEvent::PARAM_LOCATION, "Room 1");
    Add(*e, CAL::PARAM_PRIORITY, "3");
    Add(*e, CAL::PARAM_STATUS, "CONFIRMED");
    Add(*e, CAL::PARAM_CATEGORIES, "Business");
    // The comma inside this second category has to be told from the comma that separates the two:
    // iCalendar writes "Business,Meeting\, big", and reading must give two values again, not
    // three.
    Add(*e, CAL::PARAM_CATEGORIES, "Meeting, big");
    Add(*e, CAL::PARAM_CLASSIFICATION, "CONFIDENTIAL");
    Add(*e, CAL::PARAM_CREATION_DATE, "20240201T080000Z");
    Add(*e, CAL::PARAM_OBJECT_TYPE, "APPOINTMENT");
    const char* zone = zoned ? "TZID=Europe/Berlin" : "";
    // 09:00 UTC on 4 March is 10:00 in Berlin, one hour ahead in winter, so the zoned form is
    // written as 20240304T100000 with its TZID.
    Add(*e, CXEvent::PARAM_TIME_START, "20240304T090000Z", zone);
    Add(*e, CXEvent::PARAM_TIME_END, "20240304T100000Z", zone);
    Add(*e, CAL::PARAM_RRULE, "W1 MO WE #10");
    // Two exception dates of the same zone are written as one EXDATE line with a comma between
    // them; the read has to split them and give both the zone again.
    Add(*e, CAL::PARAM_EXDATES, "20240306T090000Z", zone);
    Add(*e, CAL::PARAM_EXDATES, "20240311T090000Z", zone);
    // Has no zone even in the zoned variant, so one event mixes UTC and zoned times and the writer
    // must choose the form by value, not by event.
    Add(*e, CAL::PARAM_RDATES, "20240402T090000Z");
    // An absolute time in the item, but 15 minutes before the start of 09:00, so iCalendar writes
    // it as TRIGGER:-PT15M and reading has to compute it back from the start.
    Add(*e, CAL::PARAM_TIME_REMINDER, "20240304T084500Z");
    // Attendees: the six lists pair up by index.
    e->SetValueAt(CAL::PARAM_ATTENDEE_ADDR, 0, u"boss@example.org");
    e->SetValueAt(CAL::PARAM_ATTENDEE_NAME, 0, u"The Boss");
    e->SetValueAt(CAL::PARAM_ATTENDEE_ROLE, 0, u"ORGANIZER");
    e->SetValueAt(CAL::PARAM_ATTENDEE_ADDR, 1, u"ann@example.org");
    e->SetValueAt(CAL::PARAM_ATTENDEE_NAME, 1, u"Ann");
    // The organizer has no value in this list, nor in the status and RSVP lists. The index is
    // therefore given outright: Add() would find an empty list, store Ann's value at 0 and so pair
    // it with the organizer.
    e->SetValueAt(CAL::PARAM_ATTENDEE_EXPECTED, 1, u"REQUIRE");
    e->SetValueAt(CAL::PARAM_ATTENDEE_ROLE, 1, u"ATTENDEE");
    e->SetValueAt(CAL::PARAM_ATTENDEE_STATUS, 1, u"ACCEPTED");
    e->SetValueAt(CAL::PARAM_ATTENDEE_RSVP, 1, u"YES");
    return e;
}

// The end is exclusive: 1 August up to midnight of 3 August covers two days. VALUE=DATE marks the
// midnights as plain dates, which are not shifted by the machine's zone. The count #0 means a rule
// without end.
std::unique_ptr<CXObject> AllDayEvent() {
    auto e = CreateXObject(XEVENT);
    Add(*e, CXObject::PARAM_UID, "holiday-1");
    Add(*e, CAL::PARAM_SUMMARY, "Holiday");
    Add(*e, CAL::PARAM_OBJECT_TYPE, "EVENT");
    Add(*e, CXEvent::PARAM_TIME_START, "20240801T000000Z", "VALUE=DATE");
    Add(*e, CXEvent::PARAM_TIME_END, "20240803T000000Z", "VALUE=DATE");
    Add(*e, CAL::PARAM_RRULE, "YM1 8 #0");
    return e;
}

// The zoned variant puts two forms in one task: a floating start, 07:00 UTC being 09:00 in the
// fixture's zone in April, and a due time in New York, where 21:00 UTC is 17:00. Completion and
// reminder stay UTC in both variants.
std::unique_ptr<CXObject> FullTodo(bool zoned) {
    auto t = CreateXObject(XTODO);
    Add(*t, CXObject::PARAM_UID, "todo-1");
    Add(*t, CAL::PARAM_SUMMARY, "File taxes");
    Add(*t, CAL::PARAM_DESCRIPTION, "All of them");
    Add(*t, CAL::PARAM_PRIORITY, "1");
    Add(*t, CAL::PARAM_STATUS, "COMPLETED");
    Add(*t, CAL::PARAM_CATEGORIES, "Home");
    Add(*t, CAL::PARAM_CLASSIFICATION, "PRIVATE");
    Add(*t, CAL::PARAM_OBJECT_TYPE, "TODO");
    Add(*t, CXTodo::PARAM_TIME_START, "20240401T070000Z", zoned ? "FLOATING" : "");
    Add(*t, CXTodo::PARAM_TIME_DUE, "20240415T210000Z", zoned ? "TZID=America/New_York" : "");
    Add(*t, CXTodo::PARAM_TIME_COMPLETED, "20240414T180000Z");
    Add(*t, CAL::PARAM_TIME_REMINDER, "20240415T200000Z");
    return t;
}

// The first line of the note matters beyond the text itself, because a VJOURNAL also carries it as
// SUMMARY; it must not turn up twice when the note is read back.
std::unique_ptr<CXObject> FullNote() {
    auto n = CreateXObject(XNOTE);
    Add(*n, CXObject::PARAM_UID, "note-1");
    Add(*n, CXObject::PARAM_LAST_MODIFIED, "20240301T120000Z");
    Add(*n, CXNote::PARAM_NOTE, "Shopping\nmilk, eggs; bread");
    Add(*n, CXNote::PARAM_CREATION_DATE, "20240301T110000Z");
    return n;
}

// Writes an item, reads the text and compares the parameters with those of the item it began with.
// This proves that writer and reader agree, not that the text is right; the exact wording is
// checked by the next test.
TEST_F(CalendarFormats, EveryMappedParameterSurvivesItemTextItem) {
    struct Case {
        const char* name;
        std::unique_ptr<CXObject> item;
        ItemFormat format;
    };
    Case cases[] = {
        {"event iCalendar", FullEvent(true), ItemFormat::ICalendar20},
        {"event vCalendar", FullEvent(false), ItemFormat::VCalendar10},
        {"all-day iCalendar", AllDayEvent(), ItemFormat::ICalendar20},
        {"all-day vCalendar", AllDayEvent(), ItemFormat::VCalendar10},
        {"task iCalendar", FullTodo(true), ItemFormat::ICalendar20},
        {"task vCalendar", FullTodo(false), ItemFormat::VCalendar10},
        {"note iCalendar", FullNote(), ItemFormat::ICalendar20},
        {"note plain text", nullptr, ItemFormat::PlainText},
    };
    // The index is tied to the plain text row, which starts with a null item. A row put in front
    // of it must move the index too, or the loop dereferences null. The note gets its text and no
    // UID or dates, unlike FullNote().
    cases[7].item = CreateXObject(XNOTE);
    Add(*cases[7].item, CXNote::PARAM_NOTE, "Just text\r\nwith two lines");
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = WriteItem(*c.item, c.format);
        ReadResult r = ReadItems(text, c.format);
        ASSERT_EQ(r.items.size(), 1u) << text;
        // A text of our own making must read without issues. ADD_FAILURE doesn't end the test, so
        // the comparison below still runs and shows which parameter suffered.
        for (const FormatIssue& issue : r.issues) {
            ADD_FAILURE() << issue.Describe();
        }
        ExpectSameParameters(*c.item, *r.items[0]);
        // HasFailure() speaks for the whole test so far, not for this row: after the first failing
        // row the texts of the later ones are printed as well.
        if (::testing::Test::HasFailure()) {
            std::cerr << text;
        }
    }
}

TEST_F(CalendarFormats, WrittenTextsNameTheirZonesAndFormsExactly) {
    std::string ics = WriteItem(*FullEvent(true), ItemFormat::ICalendar20);
    // The zoned times stand one hour later than the UTC values of FullEvent(). The ATTENDEE piece
    // stops in the middle of the address on purpose: it is 75 characters long, the length at which
    // iCalendar folds a line, so what follows may stand on a continuation line.
    for (const char* expected :
         {"BEGIN:VTIMEZONE\r\n", "TZID:Europe/Berlin\r\n",
          "DTSTART;TZID=Europe/Berlin:20240304T100000\r\n",
          "DTEND;TZID=Europe/Berlin:20240304T110000\r\n",
          "EXDATE;TZID=Europe/Berlin:20240306T100000,20240311T100000\r\n",
          "RDATE:20240402T090000Z\r\n", "RRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO,WE\r\n",
          "SUMMARY:Team meeting\\; weekly\\, of course\r\n",
          "CATEGORIES:Business,Meeting\\, big\r\n",
          "ORGANIZER;CN=The Boss:mailto:boss@example.org\r\n",
          "ATTENDEE;CN=Ann;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:ann",
          "TRIGGER:-PT15M\r\n"}) {
        EXPECT_NE(ics.find(expected), std::string::npos) << expected << "\n" << ics;
    }
    // Here an all-day event is written as local times without a zone: from midnight of the first
    // day to 23:59 of the last. The exclusive end of 3 August so becomes 20240802T235900, and the
    // engine's rule is written as it is.
    std::string vcs = WriteItem(*AllDayEvent(), ItemFormat::VCalendar10);
    for (const char* expected : {"VERSION:1.0\r\n", "DTSTART:20240801T000000\r\n",
                                 "DTEND:20240802T235900\r\n", "RRULE:YM1 8 #0\r\n"}) {
        EXPECT_NE(vcs.find(expected), std::string::npos) << expected << "\n" << vcs;
    }
    std::string allDayIcs = WriteItem(*AllDayEvent(), ItemFormat::ICalendar20);
    // iCalendar has a form for plain dates, so the date stands without time or zone. In the rule
    // below, the step of 1 and the count #0 are both defaults and leave no INTERVAL or COUNT.
    EXPECT_NE(allDayIcs.find("DTSTART;VALUE=DATE:20240801\r\n"), std::string::npos) << allDayIcs;
    EXPECT_NE(allDayIcs.find("RRULE:FREQ=YEARLY;BYMONTH=8\r\n"), std::string::npos) << allDayIcs;
    // Notes have no vCalendar form: the writer throws instead of returning a text that lacks the
    // note.
    EXPECT_THROW(WriteItem(*FullNote(), ItemFormat::VCalendar10), FormatError);
}

// The body must end in a line break, or END:VCALENDAR would be joined to its last line. It may
// hold calendar properties and zones as well as items, as it stands directly inside the VCALENDAR.
std::string Calendar(const std::string& body, const std::string& version = "2.0") {
    return "BEGIN:VCALENDAR\r\nVERSION:" + version + "\r\nPRODID:test\r\n" + body +
           "END:VCALENDAR\r\n";
}

// A zone of its own, so that the VTIMEZONE and not the tz database decides.
const char* kOwnZone =
    "BEGIN:VTIMEZONE\r\nTZID:My Zone\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
    "END:STANDARD\r\nEND:VTIMEZONE\r\n";

// One event body and what a single parameter reads as. Value and attribute are lists joined with
// commas, one entry per value, so an empty attribute still takes its place: ",,VALUE=DATE" is
// three values of which the last alone is a date.
struct TimeCase {
    const char* name;
    std::string body;
    const char* version;
    int32_t id;
    const char* value;
    const char* attribute;
};

TEST_F(CalendarFormats, ReadsTimesInEveryForm) {
    // Some rows worked out: 10:00 in Berlin in July is 08:00Z, 10:00 in New York in January
    // 15:00Z. A zone name is kept in the attribute as it was spelled, prefix included, but without
    // its quotes. The alarm related to the end goes back 1 week, 6 days and 15 hours from 25
    // January 10:00: 13 days give 12 January 10:00, 15 hours more 11 January 19:00. The 23:59 end
    // becomes the midnight after it, the exclusive end of a date.
    const TimeCase cases[] = {
        {"UTC", "DTSTART:20240105T100000Z\r\n", "2.0", CXEvent::PARAM_TIME_START,
         "20240105T100000Z", ""},
        {"tz database", "DTSTART;TZID=Europe/Berlin:20240705T100000\r\n", "2.0",
         CXEvent::PARAM_TIME_START, "20240705T080000Z", "TZID=Europe/Berlin"},
        {"tz database behind a prefix",
         "DTSTART;TZID=/softwarestudio.org/Tzfile/America/New_York:20240105T100000\r\n", "2.0",
         CXEvent::PARAM_TIME_START, "20240105T150000Z",
         "TZID=/softwarestudio.org/Tzfile/America/New_York"},
        {"Windows zone name", "DTSTART;TZID=\"W. Europe Standard Time\":20240105T100000\r\n", "2.0",
         CXEvent::PARAM_TIME_START, "20240105T090000Z", "TZID=W. Europe Standard Time"},
        {"floating", "DTSTART:20240705T100000\r\n", "2.0", CXEvent::PARAM_TIME_START,
         "20240705T080000Z", "FLOATING"},
        {"all-day", "DTSTART;VALUE=DATE:20240705\r\n", "2.0", CXEvent::PARAM_TIME_START,
         "20240705T000000Z", "VALUE=DATE"},
        {"end from a duration", "DTSTART:20240105T100000Z\r\nDURATION:PT1H30M\r\n", "2.0",
         CXEvent::PARAM_TIME_END, "20240105T113000Z", ""},
        {"offset", "DTSTART:2024-01-05T10:00:00+02:00\r\n", "2.0", CXEvent::PARAM_TIME_START,
         "20240105T080000Z", ""},
        {"vCalendar TZ", "DTSTART:20240105T100000\r\n", "1.0", CXEvent::PARAM_TIME_START,
         "20240105T070000Z", ""},
        {"vCalendar all-day to 23:59", "DTSTART:20240105T000000\r\nDTEND:20240105T235900\r\n",
         "1.0", CXEvent::PARAM_TIME_END, "20240106T000000Z", "VALUE=DATE"},
        {"relative alarm",
         "DTSTART:20240105T100000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
         "TRIGGER:-P1DT2H\r\nEND:VALARM\r\n",
         "2.0", CAL::PARAM_TIME_REMINDER, "20240104T080000Z", ""},
        {"alarm related to the end (weeks beside days)",
         "DTSTART:20240105T100000Z\r\nDTEND:20240125T100000Z\r\nBEGIN:VALARM\r\n"
         "TRIGGER;RELATED=END:-P1W6DT15H\r\nEND:VALARM\r\n",
         "2.0", CAL::PARAM_TIME_REMINDER, "20240111T190000Z", ""},
        {"absolute alarm",
         "BEGIN:VALARM\r\nTRIGGER;VALUE=DATE-TIME:20240101T000000Z\r\n"
         "END:VALARM\r\n",
         "2.0", CAL::PARAM_TIME_REMINDER, "20240101T000000Z", ""},
        {"vCalendar alarm", "DALARM:20240105T094500Z;PT5M;2;Wake up\r\n", "1.0",
         CAL::PARAM_TIME_REMINDER, "20240105T094500Z", ""},
        {"date with a zone letter", "RDATE;VALUE=DATE:20131210Z\r\n", "2.0", CAL::PARAM_RDATES,
         "20131210T000000Z", "VALUE=DATE"},
        {"exception dates of two lines",
         "EXDATE:20240101T100000Z,20240108T100000Z\r\nEXDATE;VALUE=DATE:20240115\r\n", "2.0",
         CAL::PARAM_EXDATES, "20240101T100000Z,20240108T100000Z,20240115T000000Z", ",,VALUE=DATE"},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The TZ property belongs to the calendar, so it goes in front of the event. It moves the
        // time without a zone letter, 10:00 at +03 being 07:00Z, but neither the alarm that ends
        // in Z nor the all-day end.
        std::string body = std::string(std::string(c.version) == "1.0" ? "TZ:+03\r\n" : "") +
                           "BEGIN:VEVENT\r\nUID:x\r\n" + c.body + "END:VEVENT\r\n";
        // ICalendar20 is passed for the 1.0 rows too, so they must also read correctly when the
        // caller names the other calendar format.
        ReadResult r = ReadItems(Calendar(body, c.version), ItemFormat::ICalendar20);
        ASSERT_EQ(r.items.size(), 1u);
        std::string values, attributes;
        // Collects all the values, not just the first, so that a surplus or missing one fails the
        // row. The exception dates of two lines must come out as one list in the order of the
        // text.
        for (int32_t i = 0; i < r.items[0]->GetValueCount(c.id); ++i) {
            values += (i ? "," : "") + ToUtf8(ValueOf(*r.items[0], c.id, i));
            attributes += (i ? "," : "") + ToUtf8(AttributeOf(*r.items[0], c.id, i));
        }
        EXPECT_EQ(values, c.value);
        EXPECT_EQ(attributes, c.attribute);
    }
    // The calendar's own VTIMEZONE decides over the tz database.
    ReadResult own = ReadItems(
        Calendar(std::string(kOwnZone) +
                 "BEGIN:VEVENT\r\nDTSTART;TZID=My Zone:20240105T100000\r\nEND:VEVENT\r\n"),
        ItemFormat::ICalendar20);
    ASSERT_EQ(own.items.size(), 1u);
    // 10:00 at the +0300 of the calendar's own zone is 07:00Z. In the fixture's zone it would be
    // 09:00Z, so a reader that passed over the VTIMEZONE would fail here.
    EXPECT_EQ(ToUtf8(ValueOf(*own.items[0], CXEvent::PARAM_TIME_START)), "20240105T070000Z");
}

// An RRULE and the rule it must become. When exact is false, the engine rule is only the nearest
// one: the read then reports one issue and keeps the original in the attribute as "RRULE=..." for
// later writing.
struct RuleCase {
    const char* rrule;
    // Eight characters mean a date, more a time. The start also supplies what the rule leaves out:
    // MONTHLY from 5 January becomes "MD3 5", YEARLY from 5 July "YM1 7". The last Monday of
    // August can be "MP12 1- MO" because the start lies in August; the last Sunday of March with a
    // January start has no exact form.
    const char* start;  // DTSTART value
    const char* engine;
    bool exact;
};

// RRULE forms and the engine rules they become.
const RuleCase kRules[] = {
    {"FREQ=DAILY;COUNT=10", "20240105T100000Z", "D1 #10", true},
    {"FREQ=DAILY;INTERVAL=2;UNTIL=20240131T235959Z", "20240105T100000Z", "D2 20240131T235959Z",
     true},
    {"FREQ=WEEKLY;BYDAY=MO,WE,FR", "20240105T100000Z", "W1 MO WE FR #0", true},
    {"FREQ=DAILY;BYDAY=MO,TU,WE,TH,FR", "20240105T100000Z", "W1 MO TU WE TH FR #0", true},
    {"FREQ=MONTHLY;BYDAY=1TU,-1FR;COUNT=6", "20240105T100000Z", "MP1 1+ TU 1- FR #6", true},
    {"FREQ=MONTHLY;BYDAY=TU", "20240105T100000Z", "MP1 1+ 2+ 3+ 4+ 5+ TU #0", true},
    {"FREQ=MONTHLY;BYMONTHDAY=1,15,-1", "20240105T100000Z", "MD1 1 15 LD #0", true},
    {"FREQ=MONTHLY;INTERVAL=3", "20240105T100000Z", "MD3 5 #0", true},
    {"FREQ=YEARLY;BYMONTH=6,7;COUNT=4", "20240105T100000Z", "YM1 6 7 #4", true},
    {"FREQ=YEARLY", "20240705", "YM1 7 #0", true},
    {"FREQ=YEARLY;BYYEARDAY=1,100", "20240105T100000Z", "YD1 1 100 #0", true},
    {"FREQ=YEARLY;BYMONTH=8;BYDAY=-1MO", "20240826", "MP12 1- MO #0", true},
    {"FREQ=YEARLY;BYMONTH=5;BYMONTHDAY=24;UNTIL=20300101", "20240524", "MD12 24 20300101T235959Z",
     true},
    // Forms the grammar cannot express: the nearest rule.
    {"FREQ=HOURLY;INTERVAL=4", "20240105T100000Z", "D1 #0", false},
    {"FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1", "20240105T100000Z",
     "MP1 1- MO TU WE TH FR #0", false},
    {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "20240105T100000Z", "YM1 3 #0", false},
    {"FREQ=WEEKLY;BYDAY=1MO", "20240105T100000Z", "W1 MO #0", false},
    {"FREQ=DAILY;BYHOUR=9,17", "20240105T100000Z", "D1 #0", false},
    {"FREQ=MONTHLY;BYMONTHDAY=13;BYDAY=FR", "20240105T100000Z", "MD1 13 #0", false},
};

// Takes each rule through its whole life in order: read, written afresh, read again, merged after
// an unrelated change, written for the device, and merged after a change of the rule itself. The
// steps share one item, so their order matters.
TEST_F(CalendarFormats, RecurrenceRulesBecomeEngineRulesAndInexpressibleOnesStayAsTheyWere) {
    for (const RuleCase& c : kRules) {
        SCOPED_TRACE(c.rrule);
        std::string text =
            Calendar("BEGIN:VEVENT\r\nUID:r\r\nDTSTART" +
                     std::string(std::string(c.start).size() == 8 ? ";VALUE=DATE:" : ":") +
                     c.start + "\r\nRRULE:" + c.rrule + "\r\nX-KEEP:1\r\nEND:VEVENT\r\n");
        ReadResult r = ReadItems(text, ItemFormat::ICalendar20);
        ASSERT_EQ(r.items.size(), 1u);
        CXObject& item = *r.items[0];
        EXPECT_EQ(ToUtf8(ValueOf(item, CAL::PARAM_RRULE)), c.engine);
        EXPECT_EQ(ToUtf8(AttributeOf(item, CAL::PARAM_RRULE)),
                  c.exact ? std::string() : std::string("RRULE=") + c.rrule);
        // The loss of precision must be reported once, and a rule that fits must not be reported
        // at all.
        EXPECT_EQ(r.issues.size(), c.exact ? 0u : 1u);
        // The PIM side keeps its rule: merged, the RRULE is the original; written afresh, an
        // inexpressible one is the original too, an expressible one reads as the same rule.
        std::string written = WriteItem(item, ItemFormat::ICalendar20);
        // The original comes from the attribute here, as WriteItem gets no text to take it from.
        // An exact rule may be spelled differently: DAILY on the five weekdays has become a weekly
        // rule.
        if (!c.exact) {
            EXPECT_NE(written.find(std::string("RRULE:") + c.rrule), std::string::npos);
        }
        ReadResult again = ReadItems(written, ItemFormat::ICalendar20);
        ASSERT_EQ(again.items.size(), 1u);
        // Reading what was written must lead to the same engine rule, or an item would drift a
        // little with each pass.
        EXPECT_EQ(ToUtf8(ValueOf(*again.items[0], CAL::PARAM_RRULE)), c.engine);
        // The change is to another parameter, so that the merge has something to write while the
        // RRULE line must still come through character for character.
        item.SetValue(CAL::PARAM_SUMMARY, u"changed");
        std::string merged = MergeItem(text, item);
        EXPECT_NE(merged.find(std::string("\r\nRRULE:") + c.rrule + "\r\n"), std::string::npos);
        // The device gets the nearest rule.
        std::string vcs = WriteItem(item, ItemFormat::VCalendar10);
        EXPECT_NE(vcs.find(std::string("\r\nRRULE:") + c.engine + "\r\n"), std::string::npos);
        // Once the device changes the rule, the new one is written.
        item.SetValue(CAL::PARAM_RRULE, u"D1 #5", AttributeOf(item, CAL::PARAM_RRULE));
        // The attribute still holds the old RRULE for inexact rows, though the value is new. The
        // merge must therefore compare rule and original and not simply write the attribute back,
        // or the device's change would be lost.
        EXPECT_NE(MergeItem(text, item).find("\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"),
                  std::string::npos);
    }
}

TEST_F(CalendarFormats, EngineRulesBecomeRRules) {
    // Positions apply to all the weekdays behind them up to the next position: "1+ 2- MO FR 3+ TU"
    // gives 1MO,1FR,-2MO,-2FR and then 3TU. LD is the last day, -1, and "3-" the third from the
    // end, -3. An end date given as midnight is widened to 23:59:59, so that an occurrence later
    // on that day still counts.
    const std::pair<const char*, const char*> cases[] = {
        {"D2 #10", "FREQ=DAILY;INTERVAL=2;COUNT=10"},
        {"W1 MO WE #0", "FREQ=WEEKLY;BYDAY=MO,WE"},
        {"W2 TU 20240601T000000Z", "FREQ=WEEKLY;INTERVAL=2;UNTIL=20240601T235959Z;BYDAY=TU"},
        {"MP1 1+ 2- MO FR 3+ TU #12", "FREQ=MONTHLY;COUNT=12;BYDAY=1MO,1FR,-2MO,-2FR,3TU"},
        {"MD1 LD 3- 15 #5", "FREQ=MONTHLY;COUNT=5;BYMONTHDAY=-1,-3,15"},
        {"YM1 6 7 #10", "FREQ=YEARLY;COUNT=10;BYMONTH=6,7"},
        {"YD1 1 100 #5", "FREQ=YEARLY;COUNT=5;BYYEARDAY=1,100"},
    };
    for (const auto& [engine, rrule] : cases) {
        SCOPED_TRACE(engine);
        auto e = CreateXObject(XEVENT);
        Add(*e, CXEvent::PARAM_TIME_START, "20240105T100000Z");
        Add(*e, CAL::PARAM_RRULE, engine);
        std::string ics = WriteItem(*e, ItemFormat::ICalendar20);
        // The line breaks on both sides make this a match of the whole line: a part too many, such
        // as INTERVAL=1 or COUNT=0, would fail.
        EXPECT_NE(ics.find(std::string("\r\nRRULE:") + rrule + "\r\n"), std::string::npos) << ics;
    }
}

TEST_F(CalendarFormats, StatusWordsMapPerFormatAndType) {
    // The item holds words with blanks where iCalendar has hyphens, and IN PROGRESS for
    // IN-PROCESS, so the reader must translate and the writer translate back.
    struct Case {
        const char* component;
        const char* text;
        const char* word;
        const char* back;  // the iCalendar word written for the model word
    } cases[] = {
        {"VTODO", "NEEDS-ACTION", "NEEDS ACTION", "NEEDS-ACTION"},
        {"VTODO", "IN-PROCESS", "IN PROGRESS", "IN-PROCESS"},
        {"VTODO", "COMPLETED", "COMPLETED", "COMPLETED"},
        {"VEVENT", "TENTATIVE", "TENTATIVE", "TENTATIVE"},
        {"VEVENT", "CANCELLED", "CANCELLED", "CANCELLED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string comp = c.component;
        // The component has nothing but its status: an item without UID or start must still be
        // read.
        ReadResult r = ReadItems(
            Calendar("BEGIN:" + comp + "\r\nSTATUS:" + c.text + "\r\nEND:" + comp + "\r\n"),
            ItemFormat::ICalendar20);
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(ToUtf8(ValueOf(*r.items[0], CAL::PARAM_STATUS)), c.word);
        EXPECT_NE(WriteItem(*r.items[0], ItemFormat::ICalendar20)
                      .find(std::string("STATUS:") + c.back + "\r\n"),
                  std::string::npos);
    }
    // vCalendar keeps the model's words; its underscore spelling is read too.
    ReadResult v = ReadItems(Calendar("BEGIN:VTODO\r\nSTATUS:NEEDS_ACTION\r\nEND:VTODO\r\n", "1.0"),
                             ItemFormat::VCalendar10);
    ASSERT_EQ(v.items.size(), 1u);
    EXPECT_EQ(ToUtf8(ValueOf(*v.items[0], CAL::PARAM_STATUS)), "NEEDS ACTION");
    // Written afresh, the word has the blank of the model, not the underscore it was read with.
    EXPECT_NE(WriteItem(*v.items[0], ItemFormat::VCalendar10).find("STATUS:NEEDS ACTION\r\n"),
              std::string::npos);
}

TEST_F(CalendarFormats, MergeKeepsEverythingUnmappedAndTheZonesOfChangedTimes) {
    // The lines end in a bare LF, which the merge has to keep for old and new lines alike. The
    // second VEVENT has the same UID and a RECURRENCE-ID; it must come through the merge untouched
    // although it is not an item.
    const std::string original =
        "BEGIN:VCALENDAR\n"
        "VERSION:2.0\n"
        "PRODID:-//Mozilla.org/NONSGML Mozilla Calendar V1.1//EN\n"
        "BEGIN:VTIMEZONE\n"
        "TZID:Europe/Berlin\n"
        "BEGIN:STANDARD\n"
        "DTSTART:19701025T030000\n"
        "TZOFFSETFROM:+0200\n"
        "TZOFFSETTO:+0100\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\n"
        "END:STANDARD\n"
        "BEGIN:DAYLIGHT\n"
        "DTSTART:19700329T020000\n"
        "TZOFFSETFROM:+0100\n"
        "TZOFFSETTO:+0200\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\n"
        "END:DAYLIGHT\n"
        "END:VTIMEZONE\n"
        "BEGIN:VEVENT\n"
        "UID:ev-1\n"
        "DTSTAMP:20240101T000000Z\n"
        "SUMMARY;LANGUAGE=de:Besprechung\n"
        "DTSTART;TZID=Europe/Berlin:20240304T100000\n"
        "DTEND;TZID=Europe/Berlin:20240304T110000\n"
        "ATTENDEE;CN=Ann;X-NUM-GUESTS=0;PARTSTAT=ACCEPTED:mailto:ann@example.org\n"
        "X-MOZ-GENERATION:3\n"
        "BEGIN:VALARM\n"
        "ACTION:DISPLAY\n"
        "TRIGGER:-PT15M\n"
        "X-WR-ALARMUID:a1\n"
        "END:VALARM\n"
        "END:VEVENT\n"
        "BEGIN:VEVENT\n"
        "UID:ev-1\n"
        "RECURRENCE-ID;TZID=Europe/Berlin:20240311T100000\n"
        "SUMMARY:Moved instance\n"
        "END:VEVENT\n"
        "END:VCALENDAR\n";
    ReadResult r = ReadItems(original, ItemFormat::ICalendar20);
    ASSERT_EQ(r.items.size(), 1u);  // the instance is not an item of its own
    CXObject& item = *r.items[0];
    // With nothing changed the merge must return the very same text. This comes before the changes
    // below, so that a difference found later is due to them.
    EXPECT_EQ(MergeItem(original, item), original);
    // The device moves the event by an hour and renames it; it knows nothing of zones.
    item.SetValue(CXEvent::PARAM_TIME_START, u"20240304T100000Z");
    // Times are set without an attribute, as a device would send them. The zone then comes from
    // the original line: 11:00 UTC in March is written as 12:00 in Berlin.
    item.SetValue(CXEvent::PARAM_TIME_END, u"20240304T110000Z");
    item.SetValue(CAL::PARAM_SUMMARY, u"Meeting");
    std::string merged = MergeItem(original, item);
    std::string expected = original;
    // Applies one expected edit to the first match. The ASSERT leaves only the lambda, not the
    // test, so a mistyped pattern is reported and the comparison at the end still runs.
    auto replace = [&](const std::string& from, const std::string& to) {
        size_t at = expected.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        expected.replace(at, from.size(), to);
    };
    // The parameters of a changed line stay: LANGUAGE=de remains although the text is new.
    replace("SUMMARY;LANGUAGE=de:Besprechung\n", "SUMMARY;LANGUAGE=de:Meeting\n");
    replace("DTSTART;TZID=Europe/Berlin:20240304T100000\n",
            "DTSTART;TZID=Europe/Berlin:20240304T110000\n");
    replace("DTEND;TZID=Europe/Berlin:20240304T110000\n",
            "DTEND;TZID=Europe/Berlin:20240304T120000\n");
    // The reminder kept its time; relative to the new start it is now 75 minutes before.
    replace("BEGIN:VALARM\nACTION:DISPLAY\nTRIGGER:-PT15M\nX-WR-ALARMUID:a1\nEND:VALARM\n",
            "BEGIN:VALARM\nACTION:DISPLAY\nDESCRIPTION:Reminder\nTRIGGER:-PT1H15M\n"
            "END:VALARM\n");
    // The alarm is the one component that is written anew, since its trigger had to change: it
    // gains a DESCRIPTION and loses X-WR-ALARMUID. The comparison of the whole text proves that
    // the zone, the attendee's own parameters and the moved instance are as before.
    EXPECT_EQ(merged, expected);
}

TEST_F(CalendarFormats, MergeOntoVCalendarAndNotes) {
    const std::string vcs =
        "BEGIN:VCALENDAR\nVERSION:1.0\nBEGIN:VEVENT\nDTSTART:20061005T080000Z\n"
        "SUMMARY:Test\nX-EPOCAGENDAENTRYTYPE:APPOINTMENT\nAALARM;TYPE=X-EPOCSOUND:"
        "20061005T075000Z;;0;0x100048ac\nEND:VEVENT\nEND:VCALENDAR\n";
    // at(0) throws if nothing was read, which fails the test instead of using a missing item. The
    // item is moved out because the ReadResult is a temporary and ends with this statement.
    auto item = std::move(ReadItems(vcs, ItemFormat::VCalendar10).items.at(0));
    EXPECT_EQ(MergeItem(vcs, *item), vcs);
    item->SetValue(CAL::PARAM_SUMMARY, T("Prüfung"));
    // A non-ASCII letter makes the changed line take a charset and quoted-printable, ü being the
    // two bytes C3 BC. The AALARM line, sound parameters included, stays as it was because the
    // reminder didn't change.
    EXPECT_EQ(MergeItem(vcs, *item),
              "BEGIN:VCALENDAR\nVERSION:1.0\nBEGIN:VEVENT\nDTSTART:20061005T080000Z\n"
              "SUMMARY;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Pr=C3=BCfung\n"
              "X-EPOCAGENDAENTRYTYPE:APPOINTMENT\nAALARM;TYPE=X-EPOCSOUND:"
              "20061005T075000Z;;0;0x100048ac\nEND:VEVENT\nEND:VCALENDAR\n");

    const std::string memo =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VJOURNAL\r\nUID:m1\r\nSUMMARY:Title\r\n"
        "DESCRIPTION:Title\\nbody\r\nX-EVOLUTION-KEEP:1\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n";
    auto note = std::move(ReadItems(memo, ItemFormat::ICalendar20).items.at(0));
    // SUMMARY repeats the first line of DESCRIPTION, so the title must appear once in the note,
    // not twice.
    EXPECT_EQ(ToUtf8(ValueOf(*note, CXNote::PARAM_NOTE)), "Title\nbody");
    note->SetValue(CXNote::PARAM_NOTE, u"New title\nnew body");
    // One changed parameter updates two lines: the first line of the note goes to SUMMARY, the
    // whole text to DESCRIPTION. If SUMMARY were left alone, the memo would keep its old title
    // beside the new text.
    EXPECT_EQ(MergeItem(memo, *note),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VJOURNAL\r\nUID:m1\r\nSUMMARY:New title\r\n"
              "DESCRIPTION:New title\\nnew body\r\nX-EVOLUTION-KEEP:1\r\nEND:VJOURNAL\r\n"
              "END:VCALENDAR\r\n");
}

}  // namespace
}  // namespace halyard
