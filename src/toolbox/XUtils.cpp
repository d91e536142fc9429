/*
 * Converts date-times between UTC and the machine's local zone, and builds the text forms, the
 * current local time and the calendar window on those conversions. UtcToLocal and LocalToUtc use
 * the host's conversion when HostKnowsZone says so; otherwise the zone record goes through
 * SystemTimeToTzSpecificLocalTime, which gets its transition days from GetDay. Both directions
 * share that computation, the reverse one with negated biases. A conversion can fail in two ways,
 * by returning false or by returning true with an invalid date, so callers have to consider both.
 */
#include "toolbox/XUtils.h"

#include "infra/Logger.h"
#include "platform/Clock.h"

namespace halyard {

namespace {

constexpr const char* kTzCategory = "CXUtils::SystemTimeToTzSpecificLocalTime";
constexpr const char* kGetDayCategory = "CUtils.cpp: GetDay";
constexpr const char* kXUtilsCategory = "CXUtils.cpp";
constexpr const char* kUtilsCategory = "toolbox.utils";

// 23:59:59 as a fraction of a day.
constexpr double kEndOfDay = 0.9999884259259259;

// Length of a month as the daylight-saving rule counts it: February always has 28 days.
int RuleMonthLength(int month) {
    switch (month) {
        case 2:
            return 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

// The day of month of the wDay-th wDayOfWeek of `rule`'s month; false when no day of the month
// has that weekday.
bool TransitionDay(const SystemTime& rule, int year, int& day) {
    // The first match lies within days 1 to 7 when the month and weekday are valid. The loop runs
    // out only if no date it builds is valid or the weekday value matches no day.
    int d = 1;
    for (; d <= 31; ++d) {
        const CDateTime date(year, rule.wMonth, d, 0, 0, 0);
        if (date.IsValid() && date.GetDayOfWeek() == rule.wDayOfWeek) {
            break;
        }
    }
    if (d > 31) {
        log::Error(kGetDayCategory,
                   "No match was found. Returning from loop. nDay = %d. Returning FALSE.", 31);
        return false;
    }
    // If the first matching weekday is the 4th, wDay 5 gives 4 + 28 = 32, which exceeds a 31-day
    // month and drops back to 25, the last one. One step back is enough for wDay up to 5, because
    // the first match is at most 7 and 7 + 28 - 7 = 28 fits every month.
    day = d + 7 * (rule.wDay - 1);
    if (day > RuleMonthLength(rule.wMonth)) {
        day -= 7;
    }
    return true;
}

// A transition instant: the rule's month and time in `year` on `day`; the rule's millisecond
// field serves as the seconds.
CDateTime TransitionInstant(const SystemTime& rule, int year, int day) {
    return CDateTime(year, rule.wMonth, day, rule.wHour, rule.wMinute, rule.wMilliseconds);
}

void LogTransition(const char* format, const SystemTime& rule, int year, int day) {
    log::Debug(kTzCategory, format, year, int{rule.wMonth}, day, int{rule.wHour}, int{rule.wMinute},
               int{rule.wMilliseconds});
}

// Converts `in` with the zone computation of SystemTimeToTzSpecificLocalTime under `zone`.
bool ConvertWithZone(const CDateTime& in, CDateTime& out, const TimeZoneInformation& zone) {
    SystemTime fields;
    if (!in.IsValid() || !in.GetAsSystemTime(fields)) {
        return false;
    }
    SystemTime converted;
    if (CXUtils::SystemTimeToTzSpecificLocalTime(zone, fields, converted)) {
        out = CDateTime(converted);
    } else {
        // The input was usable but the result has no calendar fields. That is reported through the
        // status of `out`, while a false return means `out` was not written.
        out = CDateTime::Invalid();
    }
    return true;
}

// Converts `in` with the host's conversion of the machine's zone (platform/TimeZone.h).
bool ConvertOnHost(const CDateTime& in, CDateTime& out,
                   bool (*convert)(const SystemTime&, SystemTime*)) {
    SystemTime fields;
    if (!in.IsValid() || !in.GetAsSystemTime(fields)) {
        return false;
    }
    SystemTime converted;
    out = convert(fields, &converted) ? CDateTime(converted) : CDateTime::Invalid();
    return true;
}

}  // namespace

// Biases are minutes to subtract. With Bias -60 and DaylightBias -60, 12:00 UTC becomes 13:00
// after the first step, and 14:00 if that time falls in the daylight period.
bool CXUtils::SystemTimeToTzSpecificLocalTime(const TimeZoneInformation& zone,
                                              const SystemTime& utc, SystemTime& local) {
    // A record alone: the engine's own yearly rule (the machine's zone goes through the C
    // library in UtcToLocal and LocalToUtc when the C library knows it).
    CDateTime t = CDateTime(utc) - zone.Bias * CDateTime::kOneMinute;
    log::Debug(kTzCategory, "Retrieved UniversalTime. Compensated with Bias. Bias = %d", zone.Bias);
    SystemTime fields;
    if (!t.GetAsSystemTime(fields)) {
        return false;
    }

    log::Info(kTzCategory, "Before GetDay");
    int daylightDay = 0;
    int standardDay = 0;
    if (!GetDay(zone, fields.wYear, daylightDay, standardDay)) {
        log::Info(kTzCategory, "GetDay returned FALSE.");
        // Having no usable daylight rule is not a failure: `fields` already holds the time
        // corrected by Bias, and that is the answer.
        local = fields;
        return true;
    }

    log::Info(kTzCategory, "GetDay Succeeded");
    const int year = utc.wYear;
    const CDateTime daylight = TransitionInstant(zone.DaylightDate, year, daylightDay);
    const CDateTime standard = TransitionInstant(zone.StandardDate, year, standardDay);
    LogTransition(
        "Daylight: Year = %d, Month = %d, Day = %d, Hour = %d, Minute = %d, Second(mSecond) = %d",
        zone.DaylightDate, year, daylightDay);
    LogTransition(
        "StandardDate: Year = %d, Month = %d, Day = %d, Hour = %d, Minute = %d, Second(mSecond) = "
        "%d",
        zone.StandardDate, year, standardDay);

    // When standard time starts earlier in the year than daylight time, the daylight period spans
    // New Year, so the test is inverted. With standard from April and daylight from October, only
    // times between the two go without DaylightBias. A time equal to a transition counts as
    // daylight in this branch but not in the northern one.
    if (standard <= daylight) {
        log::Info(kTzCategory, "Southern Hemisphere");
        if (!(t > standard && t < daylight)) {
            log::Info(kTzCategory,
                      "Inside: if( !(cTime > cStandardTime && cTime < cDaylightTime) )! "
                      "Compensating for Daylight Saving Time (DST). DayLightBias = %d",
                      zone.DaylightBias);
            t -= zone.DaylightBias * CDateTime::kOneMinute;
        }
    } else {
        log::Info(kTzCategory, "Northern Hemisphere");
        if (t > daylight && t < standard) {
            log::Info(kTzCategory,
                      "Inside: if( cTime > cDaylightTime && cTime < cStandardTime )! "
                      "Compensating for Daylight Saving Time (DST). DayLightBias = %d",
                      zone.DaylightBias);
            t -= zone.DaylightBias * CDateTime::kOneMinute;
        }
    }

    log::Info(kTzCategory, "Before return cTime.GetAsSystemTime( *lpLocalTime )");
    return t.GetAsSystemTime(local);
}

bool CXUtils::GetDay(const TimeZoneInformation& zone, int year, int& daylightDay,
                     int& standardDay) {
    log::Info(kGetDayCategory, "Start of GetDay");
    const SystemTime& dl = zone.DaylightDate;
    const SystemTime& st = zone.StandardDate;
    if (dl.wMonth == 0 && st.wMonth == 0) {
        log::Info(kGetDayCategory,
                  "This time zone does not have day light saving time. Returning FALSE.");
        return false;
    }
    // Only month, week and weekday are compared, so two rules that differ just in their time of
    // day also count as the same.
    if (dl.wMonth == st.wMonth && dl.wDay == st.wDay && dl.wDayOfWeek == st.wDayOfWeek) {
        log::Error(kXUtilsCategory,
                   "The DLS start and end date is the same. Cannot calculate a valid DLS "
                   "compensation from this. Returning FALSE");
        return false;
    }
    // The days are found in locals first, so the caller's variables stay unchanged unless both
    // transitions exist.
    int daylight = 0;
    int standard = 0;
    if (!TransitionDay(dl, year, daylight) || !TransitionDay(st, year, standard)) {
        return false;
    }
    daylightDay = daylight;
    standardDay = standard;
    log::Info(kGetDayCategory, "Returning TRUE.");
    return true;
}

bool CXUtils::UtcToLocal(const CDateTime& in, CDateTime& out) {
    if (HostKnowsZone()) {
        return ConvertOnHost(in, out, HostUtcToLocal);
    }
    return ConvertWithZone(in, out, GetTimeZoneInformation());
}

bool CXUtils::LocalToUtc(const CDateTime& in, CDateTime& out) {
    if (HostKnowsZone()) {
        return ConvertOnHost(in, out, HostLocalToUtc);
    }
    // The shared computation subtracts biases, so negating them in this copy of the record
    // reverses the direction: with Bias -60, 12:00 local has +60 subtracted and becomes 11:00 UTC.
    TimeZoneInformation zone = GetTimeZoneInformation();
    zone.Bias = -zone.Bias;
    zone.StandardBias = -zone.StandardBias;
    zone.DaylightBias = -zone.DaylightBias;
    return ConvertWithZone(in, out, zone);
}

Text CXUtils::DateTimeToUtcText(const CDateTime& dt, bool bUtc, Text& out) {
    if (!dt.IsValid()) {
        out.clear();
        return out;
    }
    // Starts as a copy because LocalToUtc leaves its output untouched when it returns false; the
    // text is then formed from `dt` as it stands.
    CDateTime utc = dt;
    if (!bUtc) {
        LocalToUtc(dt, utc);
    }
    out = utc.FormatUtcText();
    return out;
}

void CXUtils::UtcTextToDateTime(std::u16string_view text, CDateTime& out, bool bUtc) {
    out = CDateTime::Null();
    // Besides rejecting texts without a full date, the length checks here and below keep each
    // substr start within the text, since substr throws when it starts past the end.
    if (text.size() < 8) {
        return;
    }
    const auto field = [&text](size_t at, size_t length) {
        return static_cast<int>(TextToInt(text.substr(at, length)));
    };
    const int year = field(0, 4);
    const int month = field(4, 2);
    const int day = field(6, 2);
    int hour = 0;
    int minute = 0;
    int second = 0;
    if (text.size() >= 15) {
        hour = field(9, 2);
        minute = field(11, 2);
        second = field(13, 2);
    }
    // "20240131T250000" has hour 25, so days is 1 and the hour left is 1. The date is set to 31
    // January 01:00, and adding the day gives 1 February 01:00.
    const int days = hour >= 24 ? hour / 24 : 0;
    out.SetDateTime(year, month, day, hour - days * 24, minute, second);
    if (days > 0) {
        out += days;
    }
    if (!bUtc) {
        // A separate variable keeps the UTC value in `out` if the conversion returns false.
        CDateTime local;
        if (UtcToLocal(out, local)) {
            out = local;
        }
    }
}

bool CXUtils::GetCalendarWindow(CDateTime& start, CDateTime& end, int daysBack, int daysForward) {
    const CDateTime now = GetCurrentLocalTime();
    const CDateTime today(now.GetYear(), now.GetMonth(), now.GetDay(), 0, 0, 0);
    // On 10 May with daysBack 1 and daysForward 2, the local window runs from 9 May 00:00:00 to 12
    // May 23:59:59. Each end is converted on its own, so the two may have different offsets when a
    // clock change lies between them. The temporaries keep the caller's values intact on failure.
    CDateTime utcStart;
    CDateTime utcEnd;
    // A result without calendar fields counts as a failed conversion as well.
    if (!LocalToUtc(today - static_cast<double>(daysBack), utcStart) || !utcStart.IsValid() ||
        !LocalToUtc(today + (static_cast<double>(daysForward) + kEndOfDay), utcEnd) ||
        !utcEnd.IsValid()) {
        log::Error(kUtilsCategory, "Failed to convert Local time to UTC");
        return false;
    }
    start = utcStart;
    end = utcEnd;
    return true;
}

CDateTime CXUtils::GetCurrentUtcTime() {
    return CDateTime::FromUtcTimeT(Clock().Now());
}

CDateTime CXUtils::GetCurrentLocalTime() {
    // The result of UtcToLocal is not checked, so starting as invalid makes a failed conversion
    // visible to the caller.
    CDateTime local = CDateTime::Invalid();
    UtcToLocal(GetCurrentUtcTime(), local);
    return local;
}

}  // namespace halyard
