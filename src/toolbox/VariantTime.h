// The date-time value of the item model: an OLE Automation date (days since 30 December 1899
// 00:00, see platform/SystemTime.h for negative values) with a status.
//
// "Local" and "UTC" are not recorded in the value; every operation that cares says which one it
// expects (toolbox/XUtils.h converts between them).
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/SystemTime.h"
#include "platform/Text.h"

namespace halyard {

class CDateTime {
public:
    enum DateTimeStatus : int32_t {
        valid = 0,
        invalid = 1,
        null = 2,
    };

    // One second and one minute as fractions of a day.
    static constexpr double kOneSecond = 1.0 / 86400.0;
    static constexpr double kOneMinute = 1.0 / 1440.0;

    // 30 December 1899 00:00, valid (the zero date-time).
    CDateTime() = default;
    // A raw value and status, as a blob stores them. No check is made.
    CDateTime(DATE dt, DateTimeStatus status) : m_dt(dt), m_status(status) {}
    // From calendar fields; see SetDateTime.
    CDateTime(int year, int month, int day, int hour, int minute, int second) {
        SetDateTime(year, month, day, hour, minute, second);
    }
    // From calendar fields (wDayOfWeek and wMilliseconds ignored); invalid when they do not
    // convert.
    explicit CDateTime(const SystemTime& st);

    static CDateTime Null() { return CDateTime(0.0, null); }
    static CDateTime Invalid() { return CDateTime(0.0, invalid); }
    // A time_t as UTC calendar fields (what gmtime gives).
    static CDateTime FromUtcTimeT(std::time_t t);

    // Sets the value from calendar fields: year 100 to 9999, month 1 to 12, a day the month has,
    // hour 0 to 23, minute and second 0 to 59. Returns 0 and the status valid on success; 1 and
    // the status invalid (value 0) otherwise.
    int SetDateTime(int year, int month, int day, int hour, int minute, int second);
    int SetDate(int year, int month, int day) { return SetDateTime(year, month, day, 0, 0, 0); }
    void SetStatus(DateTimeStatus status) { m_status = status; }

    DateTimeStatus GetStatus() const { return m_status; }
    bool IsValid() const { return m_status == valid; }

    // The calendar fields, rounded to whole seconds. False (st untouched) when the value is not
    // valid or out of range.
    bool GetAsSystemTime(SystemTime& st) const;
    // Single fields; -1 when the value is not valid or out of range.
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const;  // 0 Sunday to 6 Saturday
    int GetDayOfYear() const;  // 1 for 1 January

    // Formats the calendar fields with strftime (the C library's locale-dependent conversions:
    // "%x", "%c", "%X" follow LC_TIME), at most 255 characters. Empty when not valid.
    Text Format(const char* format) const;
    // The UTC date-time text form "%Y%m%dT%H%M%SZ" of the fields as they stand (no conversion),
    // always 16 characters (the year with four digits). Empty when not valid.
    Text FormatUtcText() const;

    // Moves the value by a span of days on the linear scale. A value that is not valid keeps
    // its value and status; a result outside the calendar range becomes invalid.
    CDateTime operator+(double days) const;
    CDateTime operator-(double days) const { return *this + (-days); }
    CDateTime& operator+=(double days) { return *this = *this + days; }
    CDateTime& operator-=(double days) { return *this = *this + (-days); }
    // The span from other to this in days (linear scale). REQUIRES: both valid.
    double operator-(const CDateTime& other) const;

    // Equality: same status and exactly the same value.
    friend bool operator==(const CDateTime& a, const CDateTime& b) {
        return a.m_status == b.m_status && a.m_dt == b.m_dt;
    }
    // Ordering on the linear scale (status not considered).
    friend bool operator<(const CDateTime& a, const CDateTime& b) {
        return DateToLinear(a.m_dt) < DateToLinear(b.m_dt);
    }
    friend bool operator>(const CDateTime& a, const CDateTime& b) { return b < a; }
    friend bool operator<=(const CDateTime& a, const CDateTime& b) { return !(b < a); }
    friend bool operator>=(const CDateTime& a, const CDateTime& b) { return !(a < b); }

    // The raw value and status (public as in a plain record: any pair is representable).
    DATE m_dt = 0.0;
    DateTimeStatus m_status = valid;
};

}  // namespace halyard
