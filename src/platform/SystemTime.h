// Calendar fields and their conversion to and from date-time values (OLE Automation dates), the
// stand-in for the platform's system-time record and its variant-time conversions.
//
// A date-time value (DATE) is a count of days since 30 December 1899 00:00. The whole part is the
// day and the fraction the time of day. Before 30 December 1899 the value is negative and the
// fraction still counts forward from the start of the day: -1.25 is 29 December 1899 06:00 (day -1
// plus a quarter of a day), not 28 December 18:00. -0.5 and 0.5 are the same instant.
#pragma once

#include <cstdint>

namespace halyard {

using DATE = double;

// The platform's system-time record: every field is 16 bits.
struct SystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;      // 1 to 12
    uint16_t wDayOfWeek = 0;  // 0 Sunday to 6 Saturday
    uint16_t wDay = 0;        // 1 to 31
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;

    friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

// The range of date-time values that have calendar fields: 1 January 100 00:00:00 to
// 31 December 9999 23:59:59.
inline constexpr DATE kMinDateTime = -657434.0;
inline constexpr DATE kMaxDateTime = 2958465.99998842592592592;

// Calendar fields to a date-time value. Year 100 to 9999, month 1 to 12, a day that the month has
// (Gregorian leap years), hour below 24, minute and second below 60. wDayOfWeek and wMilliseconds
// are ignored. Returns false and leaves *out untouched for fields outside these ranges.
bool SystemTimeToVariantTime(const SystemTime& st, DATE* out);

// A date-time value to calendar fields, rounded to the nearest whole second (a half second rounds
// up, away from the start of the day); wMilliseconds is always 0 and wDayOfWeek is filled.
// Returns false and leaves *out untouched for NaN and values outside kMinDateTime..kMaxDateTime
// (after rounding).
bool VariantTimeToSystemTime(DATE value, SystemTime* out);

// Days of a month in the Gregorian calendar (29 for February of a leap year); 0 for a month
// outside 1..12.
int DaysInMonth(int year, int month);
bool IsLeapYear(int year);

// A date-time value as a point on a linear day scale (the ordinary number line: -0.75 for
// 29 December 1899 06:00) and back. Arithmetic and ordering of date-time values use this scale.
double DateToLinear(DATE value);
DATE LinearToDate(double linear);

}  // namespace halyard
