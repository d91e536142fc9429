// The engine's time functions: UTC and local time under the machine's zone (through the C
// library, or the engine's own daylight-saving computation for a zone known only by its record),
// date-time values and UTC date-time texts, the calendar
// synchronisation window, and the start and end of a calendar item as the mapping database keeps
// them.
//
// The zone record comes from platform/TimeZone.h and the current time from platform/Clock.h;
// tests replace both there.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/SystemTime.h"
#include "platform/Text.h"
#include "platform/TimeZone.h"
#include "toolbox/VariantTime.h"

namespace halyard {

class CXObject;

class CXUtils {
public:
    CXUtils() = delete;

    // The UTC date-time text form and the end of a recurrence that never ends.
    static constexpr const char* UTC_TEXT_FORMAT = "%Y%m%dT%H%M%SZ";
    static constexpr const char16_t* INFINITE_END_TEXT = u"99991231T235959Z";

    // Flags of GetStartAndEndDate.
    static constexpr uint8_t FLAG_RECURRING = 1;  // the end is the end of the last occurrence
    static constexpr uint8_t FLAG_END = 2;        // the event has an End Time
    static constexpr uint8_t FLAG_START = 4;      // the event has a Start Time

    // UTC calendar fields to local ones under `zone`: Bias first, then DaylightBias when the
    // time after the Bias step lies inside the daylight period of the input's year (northern:
    // strictly between daylight and standard start; southern: not strictly between standard and
    // daylight start). StandardBias plays no part. False when the input or the result has no
    // calendar fields. This is the engine's own rule for a zone known only by its record; the
    // machine's zone goes through the C library where it knows the zone (UtcToLocal).
    static bool SystemTimeToTzSpecificLocalTime(const TimeZoneInformation& zone,
                                                const SystemTime& utc, SystemTime& local);

    // The days of month of the daylight and standard transitions in `year`: the wDay-th
    // wDayOfWeek of the month, the fifth taken as the last (months counted with 28 days for
    // February in every year). False when the zone has no daylight saving, both rules are equal,
    // or no day of the month has the weekday.
    static bool GetDay(const TimeZoneInformation& zone, int year, int& daylightDay,
                       int& standardDay);

    // UTC to local time under the machine's zone: through the C library and the tz database when
    // the C library knows the zone (HostKnowsZone, exact in every year), otherwise by
    // SystemTimeToTzSpecificLocalTime on the zone record. False (out untouched) when `in` is not
    // valid or has no calendar fields; otherwise true, and out has the status invalid when the
    // conversion gives no calendar fields.
    static bool UtcToLocal(const CDateTime& in, CDateTime& out);
    // Local time to UTC: through the C library likewise (a repeated local time is the earlier
    // instant, a skipped one takes the offset before the change), otherwise the record's
    // computation with the zone's biases negated.
    static bool LocalToUtc(const CDateTime& in, CDateTime& out);

    // The UTC date-time text of dt, converted from local time first unless bUtc. Sets and
    // returns out: the empty text when dt (or its conversion) is not valid.
    static Text DateTimeToUtcText(const CDateTime& dt, bool bUtc, Text& out);

    // Reads a UTC date-time text: "YYYYMMDD" (8 to 14 characters) or "YYYYMMDDThhmmss..."
    // (15 or more; the characters at 9 and after 15 are not examined). Shorter texts give null;
    // fields out of range give invalid; an hour of 24 or more carries into the days. Converted
    // to local time unless bUtc (unconverted when that fails).
    static void UtcTextToDateTime(std::u16string_view text, CDateTime& out, bool bUtc);

    // The calendar window in UTC: from today's local date 00:00:00 minus daysBack days to
    // today plus daysForward days, 23:59:59 local. False, with a log line, when either end
    // cannot be converted.
    static bool GetCalendarWindow(CDateTime& start, CDateTime& end, int daysBack, int daysForward);

    // The start and end texts of an event as the mapping database keeps them: start from Start
    // Time, end from End Time, or for a recurring event (a rule or recurrence dates) the end of its
    // last occurrence (CXEvent::GetRealisticEndTime; INFINITE_END_TEXT when it never ends). Returns
    // the FLAG_* set; 0 with both texts untouched for an item that is not an event (or none).
    static uint8_t GetStartAndEndDate(const CXObject* item, Text& start, Text& end);

    // The current time in UTC and in local time under the machine's zone (platform/Clock.h).
    static CDateTime GetCurrentUtcTime();
    static CDateTime GetCurrentLocalTime();
};

}  // namespace halyard
