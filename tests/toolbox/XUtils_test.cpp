/*
 * Tests the CXUtils conversions between UTC and local time, together with the text parsing,
 * transition-day search and calendar window built around them. Most values enter as text through
 * UtcTextToDateTime, are converted, and are compared again as text from FormatUtcText, so local
 * times carry a trailing Z here too. The first fixture works on an installed zone record, whose
 * fixed yearly rules the engine evaluates itself; the second sets TZ and relies on the machine's
 * zone data. Zone, clock and TZ are state shared with the code under test, so a test has to set
 * them before it converts.
 */
#include "toolbox/XUtils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "infra/Logger.h"
#include "support/LogCapture.h"
#include "support/TempEnvironment.h"
#include "support/ZoneAndClock.h"

namespace halyard {
namespace {

using testing::CentralEuropeanZone;
using testing::ScopedZoneAndClock;
using testing::SouthernZone;
using testing::UtcTimeT;
using testing::UtcZone;
using testing::ZoneRule;

// Installs a zone record and a fixed clock in a temporary home, and records every log line.
class XUtilsTest : public ::testing::Test {
protected:
    // Matches category, level and full text exactly, but neither position nor count. A line left
    // by an earlier conversion in the same test therefore also satisfies it.
    bool Logged(std::string_view category, int32_t level, std::string_view message) const {
        for (const testing::LogLine& line : m_log.Lines()) {
            if (line.category == category && line.level == level && line.message == message) {
                return true;
            }
        }
        return false;
    }

    // Passing false makes the parser convert the UTC value to local time. The Z in the result
    // belongs to the text format; the digits are local wall-clock time.
    static Text Local(const char16_t* utcText) {
        CDateTime dt;
        CXUtils::UtcTextToDateTime(utcText, dt, false);
        return dt.FormatUtcText();
    }

    testing::TempEnvironment m_env;
    testing::LogCapture m_log;
    // The clock stands at 10:00 UTC, which is 11:00 local. The window and current-time tests
    // depend on this instant.
    ScopedZoneAndClock m_time{CentralEuropeanZone(), UtcTimeT(2006, 3, 10, 10)};
};

constexpr const char* kTz = "CXUtils::SystemTimeToTzSpecificLocalTime";

// The same pairs serve both directions; the local text is wall-clock time despite its Z.
struct Conversion {
    const char16_t* utc;
    const char16_t* local;
};

TEST_F(XUtilsTest, NorthernZoneCompensatesInsideTheDaylightPeriod) {
    // Local time is UTC minus Bias, then minus DaylightBias inside the daylight period. 15 July
    // 12:00 becomes 13:00 and then 14:00. On 26 March 01:00:01 becomes 02:00:01, which is past
    // 02:00:00, so it moves on to 03:00:01. On 29 October 02:00:00 becomes 03:00:00, which is no
    // longer before the standard transition, and stays there.
    const Conversion cases[] = {
        {u"20060715T120000Z", u"20060715T140000Z"},
        {u"20060115T120000Z", u"20060115T130000Z"},
        {u"20060326T005959Z", u"20060326T015959Z"},
        // Compared after the Bias step and strictly: the transition instant itself is not
        // compensated.
        {u"20060326T010000Z", u"20060326T020000Z"},
        {u"20060326T010001Z", u"20060326T030001Z"},
        {u"20061029T005959Z", u"20061029T025959Z"},
        {u"20061029T020000Z", u"20061029T030000Z"},
        {u"20061231T233000Z", u"20070101T003000Z"},
    };
    for (const Conversion& c : cases) {
        SCOPED_TRACE(ToUtf8(c.utc));
        EXPECT_EQ(Local(c.utc), c.local);
    }
    EXPECT_TRUE(Logged(kTz, log::LEVEL_DEBUG,
                       "Retrieved UniversalTime. Compensated with Bias. Bias = -60"));
    EXPECT_TRUE(Logged(kTz, log::LEVEL_INFO, "Before GetDay"));
    EXPECT_TRUE(Logged(kTz, log::LEVEL_INFO, "GetDay Succeeded"));
    // Days 26 and 29 are the last Sundays of March and October 2006, resolved from the zone's
    // week-and-weekday rules.
    EXPECT_TRUE(Logged(kTz, log::LEVEL_DEBUG,
                       "Daylight: Year = 2006, Month = 3, Day = 26, Hour = 2, Minute = 0, "
                       "Second(mSecond) = 0"));
    EXPECT_TRUE(Logged(kTz, log::LEVEL_DEBUG,
                       "StandardDate: Year = 2006, Month = 10, Day = 29, Hour = 3, Minute = 0, "
                       "Second(mSecond) = 0"));
    EXPECT_TRUE(Logged(kTz, log::LEVEL_INFO, "Northern Hemisphere"));
    EXPECT_TRUE(Logged(kTz, log::LEVEL_INFO,
                       "Inside: if( cTime > cDaylightTime && cTime < cStandardTime )! "
                       "Compensating for Daylight Saving Time (DST). DayLightBias = -60"));
    EXPECT_TRUE(
        Logged(kTz, log::LEVEL_INFO, "Before return cTime.GetAsSystemTime( *lpLocalTime )"));
}

TEST_F(XUtilsTest, SouthernZoneCompensatesOutsideTheStandardPeriod) {
    // Noon UTC becomes 22:00 in July, ten hours ahead, and 23:00 in January with the extra
    // daylight hour. Daylight time here spans the new year, so it is tested as everything outside
    // the standard period; that is why 31 December is still compensated.
    m_time.SetZone(SouthernZone());
    EXPECT_EQ(Local(u"20060115T120000Z"), u"20060115T230000Z");
    EXPECT_EQ(Local(u"20060715T120000Z"), u"20060715T220000Z");
    EXPECT_EQ(Local(u"20061231T120000Z"), u"20061231T230000Z");
    EXPECT_TRUE(Logged(kTz, log::LEVEL_INFO, "Southern Hemisphere"));
    EXPECT_TRUE(Logged(kTz, log::LEVEL_INFO,
                       "Inside: if( !(cTime > cStandardTime && cTime < cDaylightTime) )! "
                       "Compensating for Daylight Saving Time (DST). DayLightBias = -60"));
}

TEST_F(XUtilsTest, LocalToUtcRunsTheSameComputationWithNegatedBiases) {
    const Conversion cases[] = {
        {u"20060715T120000Z", u"20060715T140000Z"},
        {u"20060115T120000Z", u"20060115T130000Z"},
        {u"20061231T233000Z", u"20070101T003000Z"},
    };
    for (const Conversion& c : cases) {
        SCOPED_TRACE(ToUtf8(c.local));
        CDateTime local;
        // Parsing with true keeps the digits as they stand, so the local wall-clock time reaches
        // LocalToUtc unconverted. From 14:00 in July the two negated biases take off an hour
        // apiece, giving 12:00.
        CXUtils::UtcTextToDateTime(c.local, local, true);
        CDateTime utc;
        ASSERT_TRUE(CXUtils::LocalToUtc(local, utc));
        EXPECT_EQ(utc.FormatUtcText(), c.utc);
    }
}

TEST_F(XUtilsTest, ZoneWithoutDaylightSavingUsesTheBiasAlone) {
    TimeZoneInformation zone;
    // A positive Bias lies west of UTC: 12:00 minus 300 minutes is 07:00.
    zone.Bias = 300;
    m_time.SetZone(zone);
    EXPECT_EQ(Local(u"20060715T120000Z"), u"20060715T070000Z");
    EXPECT_TRUE(Logged("CUtils.cpp: GetDay", log::LEVEL_INFO,
                       "This time zone does not have day light saving time. Returning FALSE."));
    EXPECT_TRUE(Logged(kTz, log::LEVEL_INFO, "GetDay returned FALSE."));

    // Both transitions on the same rule: the Bias alone, and an error line.
    zone.DaylightDate = ZoneRule(3, 5, 0, 2);
    // The hours differ, 2 and 3, but month, week and weekday agree, so both transitions fall on
    // one day and are treated as the same date.
    zone.StandardDate = ZoneRule(3, 5, 0, 3);
    // With a daylight bias present, a result of 07:00 instead of 08:00 shows that no daylight hour
    // was added.
    zone.DaylightBias = -60;
    m_time.SetZone(zone);
    EXPECT_EQ(Local(u"20060715T120000Z"), u"20060715T070000Z");
    EXPECT_TRUE(Logged("CXUtils.cpp", log::LEVEL_ERROR,
                       "The DLS start and end date is the same. Cannot calculate a valid DLS "
                       "compensation from this. Returning FALSE"));
}

TEST_F(XUtilsTest, StandardBiasPlaysNoPartAndMillisecondsServeAsSeconds) {
    TimeZoneInformation zone = CentralEuropeanZone();
    // If this bias took part, the January result below would be 12:30 instead of 13:00.
    zone.StandardBias = 30;
    zone.DaylightDate.wMilliseconds = 30;  // daylight from 02:00:30
    m_time.SetZone(zone);
    EXPECT_EQ(Local(u"20060115T120000Z"), u"20060115T130000Z");
    // After the Bias step this is 02:00:10, still before 02:00:30, so no daylight hour is added.
    // The next case reaches 02:00:31 and gets one.
    EXPECT_EQ(Local(u"20060326T010010Z"), u"20060326T020010Z");
    EXPECT_EQ(Local(u"20060326T010031Z"), u"20060326T030031Z");
}

// In the two rules wDay is a week number within the month, with 5 standing for the last such
// weekday, while the expected days are days of the month.
struct DayCase {
    SystemTime daylight;
    SystemTime standard;
    int year;
    int daylightDay;
    int standardDay;
};

TEST_F(XUtilsTest, GetDayFindsTheTransitionDays) {
    // ZoneRule takes month, week, weekday and hour, with Sunday as 0. For example (10, 3, 6, 2) is
    // the third Saturday of October: in 2006 the Saturdays fall on 7, 14 and 21, so the day is 21.
    const DayCase cases[] = {
        {ZoneRule(3, 5, 0, 2), ZoneRule(10, 5, 0, 3), 2006, 26, 29},
        {ZoneRule(3, 5, 0, 2), ZoneRule(10, 5, 0, 3), 2007, 25, 28},
        {ZoneRule(3, 2, 0, 2), ZoneRule(11, 1, 0, 2), 2007, 11, 4},
        {ZoneRule(4, 1, 0, 2), ZoneRule(10, 3, 6, 2), 2006, 2, 21},
        // The fifth Sunday of a February with four Sundays is the fourth.
        {ZoneRule(2, 5, 0, 2), ZoneRule(10, 5, 0, 3), 2009, 22, 25},
        {ZoneRule(2, 5, 0, 2), ZoneRule(10, 5, 0, 3), 2006, 26, 29},
        // February always counts 28 days: in 2004 the 29th is a Sunday, the rule gives the 22nd.
        {ZoneRule(2, 5, 0, 2), ZoneRule(10, 5, 0, 3), 2004, 22, 31},
    };
    for (const DayCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.year << " " << c.daylight.wMonth << "/" << c.daylight.wDay);
        TimeZoneInformation zone = CentralEuropeanZone();
        zone.DaylightDate = c.daylight;
        zone.StandardDate = c.standard;
        int daylightDay = 0;
        int standardDay = 0;
        ASSERT_TRUE(CXUtils::GetDay(zone, c.year, daylightDay, standardDay));
        EXPECT_EQ(daylightDay, c.daylightDay);
        EXPECT_EQ(standardDay, c.standardDay);
    }
    EXPECT_TRUE(Logged("CUtils.cpp: GetDay", log::LEVEL_INFO, "Start of GetDay"));
    EXPECT_TRUE(Logged("CUtils.cpp: GetDay", log::LEVEL_INFO, "Returning TRUE."));
}

TEST_F(XUtilsTest, GetDayFailsWithoutAMatchingWeekday) {
    TimeZoneInformation zone = CentralEuropeanZone();
    // Weekdays run from 0 to 6, so 7 matches no day and the search runs through the 31 days of
    // March before it gives up.
    zone.DaylightDate.wDayOfWeek = 7;
    int daylightDay = -1;
    int standardDay = -1;
    EXPECT_FALSE(CXUtils::GetDay(zone, 2006, daylightDay, standardDay));
    // The daylight output keeps its value on this failure, so a caller must not use it without
    // checking the result.
    EXPECT_EQ(daylightDay, -1);
    EXPECT_TRUE(Logged("CUtils.cpp: GetDay", log::LEVEL_ERROR,
                       "No match was found. Returning from loop. nDay = 31. Returning FALSE."));
    // The conversion then uses the Bias alone.
    m_time.SetZone(zone);
    // One hour for the Bias and none for daylight: 13:00, where the intact zone gives 14:00.
    EXPECT_EQ(Local(u"20060715T120000Z"), u"20060715T130000Z");
}

TEST_F(XUtilsTest, SystemTimeToTzSpecificLocalTimeNeedsCalendarFields) {
    SystemTime utc;
    utc.wYear = 2006;
    utc.wMonth = 2;
    // 30 February is no calendar date, so the input is refused and the output stays untouched; the
    // year 1 set below serves as the marker for that.
    utc.wDay = 30;
    SystemTime local;
    local.wYear = 1;
    EXPECT_FALSE(CXUtils::SystemTimeToTzSpecificLocalTime(CentralEuropeanZone(), utc, local));
    EXPECT_EQ(local.wYear, 1);

    // This input is a real date, but one hour later is the year 10000, past the end of the
    // calendar. Here the result is what fails, not the input.
    utc.wYear = 9999;
    utc.wMonth = 12;
    utc.wDay = 31;
    utc.wHour = 23;
    EXPECT_FALSE(CXUtils::SystemTimeToTzSpecificLocalTime(CentralEuropeanZone(), utc, local));
}

TEST_F(XUtilsTest, ConversionsRefuseValuesThatAreNotValid) {
    CDateTime out(2006, 1, 1, 0, 0, 0);
    const CDateTime before = out;
    EXPECT_FALSE(CXUtils::UtcToLocal(CDateTime::Null(), out));
    EXPECT_FALSE(CXUtils::LocalToUtc(CDateTime::Invalid(), out));
    // A status of valid is not enough: the number must also lie within the calendar range.
    EXPECT_FALSE(CXUtils::UtcToLocal(CDateTime(1e300, CDateTime::valid), out));
    EXPECT_EQ(out, before);

    // A result beyond the calendar: true, with the status invalid.
    EXPECT_TRUE(CXUtils::UtcToLocal(CDateTime(9999, 12, 31, 23, 30, 0), out));
    EXPECT_EQ(out.GetStatus(), CDateTime::invalid);
    EXPECT_TRUE(CXUtils::LocalToUtc(CDateTime(100, 1, 1, 0, 30, 0), out));
    EXPECT_EQ(out.GetStatus(), CDateTime::invalid);
}

TEST_F(XUtilsTest, DateTimeToUtcText) {
    Text out = u"stale";
    // With false the value is taken as local time and converted, 14:00 in July giving 12:00 UTC.
    // With true it is taken as UTC already and formatted unchanged. The text is both returned and
    // stored in the last argument.
    EXPECT_EQ(CXUtils::DateTimeToUtcText(CDateTime(2006, 7, 15, 14, 0, 0), false, out),
              u"20060715T120000Z");
    EXPECT_EQ(out, u"20060715T120000Z");
    EXPECT_EQ(CXUtils::DateTimeToUtcText(CDateTime(2006, 7, 15, 14, 0, 0), true, out),
              u"20060715T140000Z");
    EXPECT_EQ(CXUtils::DateTimeToUtcText(CDateTime::Null(), true, out), u"");
    EXPECT_EQ(out, u"");
    // The previous call left the text empty, so it is filled again before the next check.
    out = u"stale";
    EXPECT_EQ(CXUtils::DateTimeToUtcText(CDateTime::Invalid(), false, out), u"");
    // A local time whose UTC has no calendar fields gives the empty text as well.
    EXPECT_EQ(CXUtils::DateTimeToUtcText(CDateTime(100, 1, 1, 0, 0, 0), false, out), u"");
}

struct TextCase {
    const char16_t* text;
    CDateTime::DateTimeStatus status;
    const char16_t* utc;  // the value as UTC text, when valid
};

TEST_F(XUtilsTest, UtcTextToDateTimeReadsTheFields) {
    // Fewer than eight characters give null. The time is read from 15 characters on; with fewer it
    // stays midnight. The character between date and time may be anything, and text after the
    // seconds is ignored. Hours above 23 carry into the date: 49:05 on 15 March is two days and
    // 01:05, so 17 March 01:05. Minute 60 is refused. A field may hold a plus sign or a leading
    // space, as in "+3".
    const TextCase cases[] = {
        {u"20060315T143000Z", CDateTime::valid, u"20060315T143000Z"},
        {u"20060315", CDateTime::valid, u"20060315T000000Z"},
        {u"20060315T1430", CDateTime::valid, u"20060315T000000Z"},
        {u"20060315T14300", CDateTime::valid, u"20060315T000000Z"},
        {u"20060315X143000", CDateTime::valid, u"20060315T143000Z"},
        {u"20060315T143000Z and more", CDateTime::valid, u"20060315T143000Z"},
        {u"20060315T240000Z", CDateTime::valid, u"20060316T000000Z"},
        {u"20060315T490500Z", CDateTime::valid, u"20060317T010500Z"},
        {u"20061231T240000Z", CDateTime::valid, u"20070101T000000Z"},
        {u"99991231T240000Z", CDateTime::invalid, nullptr},
        {u"200603", CDateTime::null, nullptr},
        {u"2006031", CDateTime::null, nullptr},
        {u"", CDateTime::null, nullptr},
        {u"20061315T000000Z", CDateTime::invalid, nullptr},
        {u"20060230", CDateTime::invalid, nullptr},
        {u"20060315T-10000Z", CDateTime::invalid, nullptr},
        {u"20060315T006000Z", CDateTime::invalid, nullptr},
        {u"abcdefgh", CDateTime::invalid, nullptr},
        {u"00990101", CDateTime::invalid, nullptr},
        {u"2006+3 5T 1 3 5Z", CDateTime::valid, u"20060305T010305Z"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(ToUtf8(c.text));
        // Starting from a valid date shows that null and invalid results really overwrite the old
        // value.
        CDateTime dt(2000, 1, 1, 0, 0, 0);
        CXUtils::UtcTextToDateTime(c.text, dt, true);
        EXPECT_EQ(dt.GetStatus(), c.status);
        if (c.utc != nullptr) {
            EXPECT_EQ(dt.FormatUtcText(), c.utc);
        }
    }
    // Parsing as UTC runs no zone conversion, so none of the conversion's log lines may appear,
    // even for unreadable text.
    EXPECT_TRUE(m_log.Lines().empty()) << m_log.Dump();
}

TEST_F(XUtilsTest, UtcTextToDateTimeConvertsToLocalUnlessUtc) {
    EXPECT_EQ(Local(u"20060315"), u"20060315T010000Z");
    // The carry comes first, to 16 March 00:00 UTC, and the hour of Bias is added afterwards.
    EXPECT_EQ(Local(u"20060315T240000Z"), u"20060316T010000Z");
    CDateTime dt;
    // When the text gives no valid value, asking for local time does not change the status: it
    // stays invalid here and null below.
    CXUtils::UtcTextToDateTime(u"20060230", dt, false);
    EXPECT_EQ(dt.GetStatus(), CDateTime::invalid);
    CXUtils::UtcTextToDateTime(u"2006", dt, false);
    EXPECT_EQ(dt.GetStatus(), CDateTime::null);
}

TEST_F(XUtilsTest, CalendarWindowFromTheLocalDate) {
    // 10 March 2006 11:00 local.
    CDateTime start;
    CDateTime end;
    // The window runs from the start of the day 7 days back to the last second of the day 14 days
    // ahead, in local days. 3 March 00:00 local is 2 March 23:00 UTC, and 24 March 23:59:59 local
    // is 22:59:59 UTC.
    ASSERT_TRUE(CXUtils::GetCalendarWindow(start, end, 7, 14));
    EXPECT_EQ(start.FormatUtcText(), u"20060302T230000Z");
    EXPECT_EQ(end.FormatUtcText(), u"20060324T225959Z");

    // The end inside daylight time converts with the daylight offset.
    ASSERT_TRUE(CXUtils::GetCalendarWindow(start, end, 0, 30));
    EXPECT_EQ(start.FormatUtcText(), u"20060309T230000Z");
    EXPECT_EQ(end.FormatUtcText(), u"20060409T215959Z");

    // 00:30 local on 10 March is still 9 March in UTC: the local date counts.
    m_time.Clock().Set(UtcTimeT(2006, 3, 9, 23, 30));
    ASSERT_TRUE(CXUtils::GetCalendarWindow(start, end, 7, 14));
    EXPECT_EQ(start.FormatUtcText(), u"20060302T230000Z");
    EXPECT_EQ(end.FormatUtcText(), u"20060324T225959Z");
}

TEST_F(XUtilsTest, CalendarWindowFailureLeavesTheEnds) {
    CDateTime start = CDateTime::Null();
    CDateTime end = CDateTime::Null();
    // Four million days are more than ten thousand years, outside the calendar in either
    // direction. In the second call the start alone could be computed, yet it is not written
    // either.
    EXPECT_FALSE(CXUtils::GetCalendarWindow(start, end, 4000000, 14));
    EXPECT_FALSE(CXUtils::GetCalendarWindow(start, end, 7, 4000000));
    EXPECT_EQ(start.GetStatus(), CDateTime::null);
    EXPECT_EQ(end.GetStatus(), CDateTime::null);
    EXPECT_TRUE(Logged("toolbox.utils", log::LEVEL_ERROR, "Failed to convert Local time to UTC"));
}

TEST_F(XUtilsTest, CurrentTimeComesFromTheClock) {
    EXPECT_EQ(CXUtils::GetCurrentUtcTime().FormatUtcText(), u"20060310T100000Z");
    EXPECT_EQ(CXUtils::GetCurrentLocalTime().FormatUtcText(), u"20060310T110000Z");
    // The clock still shows the same instant; changing the zone is enough to change the local
    // time.
    m_time.SetZone(UtcZone());
    EXPECT_EQ(CXUtils::GetCurrentLocalTime().FormatUtcText(), u"20060310T100000Z");
}

// The machine's zone named by TZ, without a zone record installed: conversions go through the C
// library and the tz database.
class HostZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because a later setenv may invalidate the pointer from getenv. An
        // unset TZ is kept apart from an empty one.
        m_saved = tz ? std::optional<std::string>(tz) : std::nullopt;
    }
    void TearDown() override {
        // TZ belongs to the whole process, so it goes back to its earlier state, including unset,
        // for the tests that follow.
        if (m_saved) {
            setenv("TZ", m_saved->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    static void UseZone(const char* name) {
        setenv("TZ", name, 1);
        // Makes the C library take up the new TZ; changing the variable alone does not guarantee
        // that for every conversion function.
        tzset();
    }
    static Text Convert(const char16_t* text, bool toLocal) {
        CDateTime in;
        // The text is read with true in both directions, so its digits arrive unshifted and the
        // conversion below is the one being tested.
        CXUtils::UtcTextToDateTime(text, in, true);
        CDateTime out = CDateTime::Null();
        // EXPECT is needed here, since the ASSERT macros return without a value and do not compile
        // in a function that returns one. If the conversion fails, the test carries on with the
        // null date.
        EXPECT_TRUE(toLocal ? CXUtils::UtcToLocal(in, out) : CXUtils::LocalToUtc(in, out));
        return out.FormatUtcText();
    }

    std::optional<std::string> m_saved;
};

// Each change of the clocks in both directions, one second before and at the change; local times
// are written in the same text form without a zone.
TEST_F(HostZoneTest, ConversionsFollowTheTzDatabaseAcrossEachChange) {
    // In Berlin 00:59:59 UTC is 01:59:59 at +1, and one second later the offset is +2, giving
    // 03:00:00. In autumn 01:30 UTC is 02:30 at +1, the same local time that 00:30 UTC had at +2.
    // For New York in 2006, the present daylight dates would turn 12:00 UTC into 08:00 in both
    // rows instead of 07:00.
    struct Case {
        const char* zone;
        const char16_t* utc;
        const char16_t* local;
    } cases[] = {
        {"Europe/Berlin", u"20260329T005959Z", u"20260329T015959Z"},
        {"Europe/Berlin", u"20260329T010000Z", u"20260329T030000Z"},
        {"Europe/Berlin", u"20261025T005959Z", u"20261025T025959Z"},
        {"Europe/Berlin", u"20261025T013000Z", u"20261025T023000Z"},  // the second 02:30
        {"Europe/Berlin", u"20260115T120000Z", u"20260115T130000Z"},
        {"Europe/Berlin", u"20260715T120000Z", u"20260715T140000Z"},
        {"America/New_York", u"20260308T065959Z", u"20260308T015959Z"},
        {"America/New_York", u"20260308T070000Z", u"20260308T030000Z"},
        {"America/New_York", u"20261101T055959Z", u"20261101T015959Z"},
        {"America/New_York", u"20261101T063000Z", u"20261101T013000Z"},  // the second 01:30
        // Before 2007 the daylight period ran from April to October.
        {"America/New_York", u"20060315T120000Z", u"20060315T070000Z"},
        {"America/New_York", u"20061101T120000Z", u"20061101T070000Z"},
        {"Australia/Sydney", u"20260404T155959Z", u"20260405T025959Z"},
        {"Australia/Sydney", u"20260404T163000Z", u"20260405T023000Z"},  // the second 02:30
        {"Australia/Sydney", u"20261003T155959Z", u"20261004T015959Z"},
        {"Australia/Sydney", u"20261003T160000Z", u"20261004T030000Z"},
        // Casablanca keeps UTC+1 except during Ramadan, which no yearly rule can express.
        {"Africa/Casablanca", u"20260301T120000Z", u"20260301T120000Z"},
        {"Africa/Casablanca", u"20260401T120000Z", u"20260401T130000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + ToUtf8(c.utc));
        UseZone(c.zone);
        // Stops the test if the machine has no data for the zone, since the conversions below
        // would then not be testing that data.
        ASSERT_TRUE(HostKnowsZone());
        EXPECT_EQ(ToUtf8(Convert(c.utc, true)), ToUtf8(c.local));
    }
}

TEST_F(HostZoneTest, LocalTimesRepeatedOrSkippedByAChangeHaveOneReading) {
    // A skipped time takes the offset before the change: Berlin 02:30 on 29 March at +1 is 01:30
    // UTC, which converts back to 03:30. A repeated time takes the earlier instant: 02:30 on 25
    // October at +2 is 00:30 UTC. A round trip therefore need not return the starting value, as
    // 01:30 UTC on that day comes back as 00:30.
    struct Case {
        const char* zone;
        const char16_t* local;
        const char16_t* utc;
    } cases[] = {
        {"Europe/Berlin", u"20260715T140000Z", u"20260715T120000Z"},
        {"Europe/Berlin", u"20260329T015959Z", u"20260329T005959Z"},
        {"Europe/Berlin", u"20260329T030000Z", u"20260329T010000Z"},
        {"Europe/Berlin", u"20260329T023000Z", u"20260329T013000Z"},  // skipped: the offset before
        {"Europe/Berlin", u"20261025T023000Z", u"20261025T003000Z"},  // repeated: the earlier
        {"America/New_York", u"20260308T023000Z", u"20260308T073000Z"},
        {"America/New_York", u"20261101T013000Z", u"20261101T053000Z"},
        {"America/New_York", u"20060315T070000Z", u"20060315T120000Z"},
        {"Australia/Sydney", u"20260405T023000Z", u"20260404T153000Z"},
        {"Australia/Sydney", u"20261004T023000Z", u"20261003T163000Z"},
        {"Africa/Casablanca", u"20260301T120000Z", u"20260301T120000Z"},
        {"Africa/Casablanca", u"20260401T130000Z", u"20260401T120000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + ToUtf8(c.local));
        UseZone(c.zone);
        EXPECT_EQ(ToUtf8(Convert(c.local, false)), ToUtf8(c.utc));
    }
}

TEST_F(HostZoneTest, ARecordAloneKeepsTheEnginesOwnRule) {
    UseZone("Europe/Berlin");
    // The engine's own rule reads the autumn hour after the change as daylight time; a record
    // installed for tests is converted by that rule, the machine's zone is not.
    EXPECT_EQ(ToUtf8(Convert(u"20261025T013000Z", true)), "20261025T023000Z");
    ScopedZoneAndClock record(CentralEuropeanZone());
    // TZ still names Berlin, but an installed record takes precedence over it.
    EXPECT_FALSE(HostKnowsZone());
    // The Bias step gives 02:30, which is before the 03:00 transition on the record's local scale,
    // so the daylight hour is added as well.
    EXPECT_EQ(ToUtf8(Convert(u"20261025T013000Z", true)), "20261025T033000Z");
    // An unknown zone name is neither a zone file nor a rule.
    SetTimeZoneForTests(std::nullopt);
    UseZone("Nowhere/Atlantis");
    EXPECT_FALSE(HostKnowsZone());
}

}  // namespace
}  // namespace halyard
