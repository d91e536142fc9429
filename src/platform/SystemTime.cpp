/*
 * Converts between calendar fields and day-count values by way of a whole day number, with the
 * time of day carried beside it as a fraction. On the way out, fields are range-checked, counted
 * as days from 1970, shifted to the 1899 epoch and joined to a fraction that takes the sign of the
 * day. On the way back, the value is split, the fraction is rounded to seconds and its carry
 * settled before the day number becomes a date. No state is kept between calls.
 */
#include "platform/SystemTime.h"

#include <cmath>

namespace halyard {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Days from 1970-01-01 back to the date-time epoch 1899-12-30.
constexpr int64_t kEpochOffsetDays = 25569;
constexpr int64_t kMinDay = -657434;  // 0100-01-01
constexpr int64_t kMaxDay = 2958465;  // 9999-12-31

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
    // Years are counted from March, so a leap day falls at the end of the year and the month
    // formula needs no leap test.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down to their
    // 400-year era.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& year, int& month, int& day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Removes the leap days before dividing by 365. The last term matters on an era's final day:
    // 146096 - 100 + 4 - 1 = 145999 gives year 399, not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

}  // namespace

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) {
        return 0;
    }
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

double DateToLinear(DATE value) {
    if (value >= 0.0) {
        return value;
    }
    const double day = std::trunc(value);
    return day + (day - value);  // the fraction counts forward from the (negative) day
}

DATE LinearToDate(double linear) {
    if (linear >= 0.0) {
        return linear;
    }
    // Rounds down, not toward zero: -0.75 gives day -1 and fraction 0.25, stored as -1.25.
    const double day = std::floor(linear);
    const double fraction = linear - day;
    return fraction == 0.0 ? day : day - fraction;
}

bool SystemTimeToVariantTime(const SystemTime& st, DATE* out) {
    if (st.wYear < 100 || st.wYear > 9999 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
        st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
        st.wSecond > 59) {
        return false;
    }
    const int64_t day = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kEpochOffsetDays;
    // For 29 December 1899 06:00, day -1 and fraction 0.25 must give -1.25; adding them would give
    // -0.75, which reads back as 30 December 18:00.
    const double fraction =
        static_cast<double>(st.wHour * 3600 + st.wMinute * 60 + st.wSecond) / kSecondsPerDay;
    *out = day >= 0 ? static_cast<double>(day) + fraction : static_cast<double>(day) - fraction;
    return true;
}

bool VariantTimeToSystemTime(DATE value, SystemTime* out) {
    // One day of slack on both sides, because -657434.75 is still 1 January 100, at 18:00. The
    // test also bounds the value before the cast to an integer.
    if (!std::isfinite(value) || value < static_cast<double>(kMinDay) - 1.0 ||
        value > static_cast<double>(kMaxDay) + 1.0) {
        return false;
    }
    int64_t day = static_cast<int64_t>(std::trunc(value));
    const double fraction = std::fabs(value - std::trunc(value));
    int64_t seconds = static_cast<int64_t>(std::floor(fraction * kSecondsPerDay + 0.5));
    if (seconds >= kSecondsPerDay) {
        // Rounded up to the start of the next day on the linear scale.
        ++day;
        seconds -= kSecondsPerDay;
    }
    // Tested after the carry, so a value that rounds up past the last second of 9999 is refused.
    if (day < kMinDay || day > kMaxDay) {
        return false;
    }
    int year = 0;
    int month = 0;
    int dayOfMonth = 0;
    CivilFromDays(day - kEpochOffsetDays, year, month, dayOfMonth);
    SystemTime st;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(dayOfMonth);
    // 1899-12-30 (day 0) was a Saturday.
    st.wDayOfWeek = static_cast<uint16_t>(((day % 7) + 7 + 6) % 7);
    st.wHour = static_cast<uint16_t>(seconds / 3600);
    st.wMinute = static_cast<uint16_t>(seconds / 60 % 60);
    st.wSecond = static_cast<uint16_t>(seconds % 60);
    st.wMilliseconds = 0;
    *out = st;
    return true;
}

}  // namespace halyard
