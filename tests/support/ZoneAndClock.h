// Test fixture pieces for time: zone records of a few well-known zones, and a scope that installs
// a zone record and a fixed clock and restores the machine's on leaving.
#pragma once

#include <ctime>
#include <memory>
#include <optional>

#include "platform/Clock.h"
#include "platform/TimeZone.h"

namespace halyard::testing {

// A yearly transition: the week-th (5 = last) dayOfWeek of month at hour:minute.
inline SystemTime ZoneRule(int month, int week, int dayOfWeek, int hour, int minute = 0) {
    SystemTime st;
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(week);
    st.wDayOfWeek = static_cast<uint16_t>(dayOfWeek);
    st.wHour = static_cast<uint16_t>(hour);
    st.wMinute = static_cast<uint16_t>(minute);
    return st;
}

// CET-1CEST,M3.5.0,M10.5.0/3: UTC+1, daylight UTC+2 from the last Sunday of March 02:00 to the
// last Sunday of October 03:00.
inline TimeZoneInformation CentralEuropeanZone() {
    TimeZoneInformation zone;
    zone.Bias = -60;
    zone.StandardName = u"CET";
    zone.StandardDate = ZoneRule(10, 5, 0, 3);
    zone.DaylightName = u"CEST";
    zone.DaylightDate = ZoneRule(3, 5, 0, 2);
    zone.DaylightBias = -60;
    return zone;
}

// A southern zone: UTC+10, daylight UTC+11 from the last Sunday of October 02:00 to the last
// Sunday of March 03:00.
inline TimeZoneInformation SouthernZone() {
    TimeZoneInformation zone;
    zone.Bias = -600;
    zone.StandardName = u"AEST";
    zone.StandardDate = ZoneRule(3, 5, 0, 3);
    zone.DaylightName = u"AEDT";
    zone.DaylightDate = ZoneRule(10, 5, 0, 2);
    zone.DaylightBias = -60;
    return zone;
}

inline TimeZoneInformation UtcZone() {
    return TimeZoneInformation{};
}

// The UTC instant of calendar fields as time_t.
inline std::time_t UtcTimeT(int year, int month, int day, int hour = 0, int minute = 0,
                            int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm);
}

// Installs `zone` as the machine's zone record and a fixed clock at `now` for its lifetime.
class ScopedZoneAndClock {
public:
    explicit ScopedZoneAndClock(const TimeZoneInformation& zone, std::time_t now = 0)
        : m_clock(std::make_shared<FixedClock>(now)) {
        SetTimeZoneForTests(zone);
        SetClockForTests(m_clock);
    }
    ~ScopedZoneAndClock() {
        SetClockForTests(nullptr);
        SetTimeZoneForTests(std::nullopt);
    }
    ScopedZoneAndClock(const ScopedZoneAndClock&) = delete;
    ScopedZoneAndClock& operator=(const ScopedZoneAndClock&) = delete;

    void SetZone(const TimeZoneInformation& zone) { SetTimeZoneForTests(zone); }
    FixedClock& Clock() { return *m_clock; }

private:
    std::shared_ptr<FixedClock> m_clock;
};

}  // namespace halyard::testing
