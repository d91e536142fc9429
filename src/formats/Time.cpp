/*
 * Parses date-time texts into civil fields, formats fields back to text, and converts between
 * fields, epoch seconds and local time. Epoch seconds are the common form: day arithmetic and zone
 * shifts are done on them, and the calendar functions here map them to and from year, month and
 * day. Parsing records a zone letter or offset in the fields without applying it; ParseUtcText
 * applies the offset, while FieldsToEpoch ignores the zone flags. The local conversions go through
 * CXUtils and fall back to unshifted fields when it fails.
 */
#include "formats/Time_p.h"

#include <cstdio>

#include "toolbox/VariantTime.h"
#include "toolbox/XUtils.h"

namespace halyard::formats_detail {

namespace {

// Reads exactly n digits. `out` is left alone on failure and a position past the end simply fails,
// so callers can probe for optional parts.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) {
        return false;
    }
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// Day number relative to 1970-01-01, computed in 400-year eras of 146097 days. Years are counted
// from March so that the leap day comes last. For 1970-01-01: year 1969, era 4, year of era 369,
// day of year 306, day of era 135080; 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The -3 is converted to unsigned and wraps, but the sum wraps back, because it is used only
    // for months above 2.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, through the same March-based years and eras.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days gathered so far out of the day count before dividing by 365, so the last
    // day of a leap year stays in its year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// REQUIRES: m is 1..12, as it indexes the table.
int DaysInMonth(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) {
        return 29;
    }
    return kDays[m - 1];
}

}  // namespace

std::optional<DateTimeFields> ParseDateTime(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    DateTimeFields f;
    size_t pos = 0;
    // The length test must come first, since s[4] is read straight away. The dash there tells
    // 2024-01-31 from 20240131.
    bool extended = s.size() >= 10 && s[4] == '-';
    if (!Digits(s, 0, 4, f.year)) {
        return std::nullopt;
    }
    pos = 4 + (extended ? 1 : 0);
    if (!Digits(s, pos, 2, f.month)) {
        return std::nullopt;
    }
    pos += 2;
    if (extended) {
        if (pos >= s.size() || s[pos] != '-') {
            return std::nullopt;
        }
        ++pos;
    }
    if (!Digits(s, pos, 2, f.day)) {
        return std::nullopt;
    }
    pos += 2;
    // The month is checked before DaysInMonth uses it as an index; the order of these conditions
    // matters.
    if (f.month < 1 || f.month > 12 || f.year < 1 || f.day < 1 ||
        f.day > DaysInMonth(f.year, f.month)) {
        return std::nullopt;
    }
    if (pos == s.size() || (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z'))) {
        return f;  // a date (some writers put a zone letter behind it)
    }
    if (s[pos] != 'T' && s[pos] != 't') {
        return std::nullopt;
    }
    ++pos;
    f.hasTime = true;
    if (!Digits(s, pos, 2, f.hour)) {
        return std::nullopt;
    }
    pos += 2;
    // Each colon is optional by itself, whichever form the date has, so "2024-01-31T1000" is read
    // too.
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
    }
    if (!Digits(s, pos, 2, f.minute)) {
        return std::nullopt;
    }
    pos += 2;
    if (pos < s.size() && s[pos] == ':') {
        ++pos;
    }
    // Seconds may be missing: the failed read leaves them 0 and the position in place, so "T1000Z"
    // goes on at the Z.
    if (Digits(s, pos, 2, f.second)) {
        pos += 2;
    }
    // Fractions of a second are dropped.
    if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
        ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            ++pos;
        }
    }
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        f.utc = true;
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int hh = 0, mm = 0;
        if (!Digits(s, pos, 2, hh)) {
            return std::nullopt;
        }
        pos += 2;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
        }
        // "+01" leaves the minutes at 0; "-0330" gives -(3 * 60 + 30) = -210.
        if (Digits(s, pos, 2, mm)) {
            pos += 2;
        }
        if (hh > 23 || mm > 59) {
            return std::nullopt;
        }
        f.hasOffset = true;
        f.offsetMinutes = sign * (hh * 60 + mm);
    }
    if (pos != s.size()) {
        return std::nullopt;
    }
    // Has to precede the range check, which rejects hour 24. 20240131T240000 becomes
    // 20240201T000000.
    if (f.hour == 24 && f.minute == 0 && f.second == 0) {
        // End of day written as 24:00:00: the next day's midnight.
        int64_t e = FieldsToEpoch(DateTimeFields{f.year, f.month, f.day, 0, 0, 0, true}) + 86400;
        DateTimeFields n = EpochToFields(e);
        // EpochToFields marks its result as UTC, so the zone marks of the text are put back; a
        // floating time stays floating.
        n.utc = f.utc;
        n.hasOffset = f.hasOffset;
        n.offsetMinutes = f.offsetMinutes;
        n.utc = f.utc;
        return n;
    }
    if (f.hour > 23 || f.minute > 59 || f.second > 60) {
        return std::nullopt;
    }
    // A leap second is folded into the second before it, so the minute does not roll over.
    if (f.second == 60) {
        f.second = 59;
    }
    return f;
}

int64_t FieldsToEpoch(const DateTimeFields& f) {
    return DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) *
               86400 +
           f.hour * 3600 + f.minute * 60 + f.second;
}

DateTimeFields EpochToFields(int64_t epoch) {
    // Rounds down for times before 1970 as well: -1 gives day -1 and 86399 seconds, which is
    // 1969-12-31 23:59:59.
    int64_t days = epoch >= 0 ? epoch / 86400 : -((-epoch + 86399) / 86400);
    int64_t rest = epoch - days * 86400;
    DateTimeFields f;
    CivilFromDays(days, f.year, f.month, f.day);
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest / 60 % 60);
    f.second = static_cast<int>(rest % 60);
    f.hasTime = true;
    f.utc = true;
    return f;
}

std::string UtcText(int64_t epoch) {
    return FormatBasic(EpochToFields(epoch), true, true);
}

std::optional<int64_t> ParseUtcText(std::string_view text) {
    auto f = ParseDateTime(text);
    if (!f) {
        return std::nullopt;
    }
    // An offset east of UTC is subtracted: 10:00 at +0100 is 09:00 UTC.
    return FieldsToEpoch(*f) - (f->hasOffset ? f->offsetMinutes * 60 : 0);
}

// `utc` only adds the letter and shifts nothing, so the fields must already be in UTC. Without a
// time it has no effect.
std::string FormatBasic(const DateTimeFields& f, bool withTime, bool utc) {
    char buf[40];
    if (!withTime) {
        std::snprintf(buf, sizeof buf, "%04d%02d%02d", f.year % 10000, f.month, f.day);
    } else {
        std::snprintf(buf, sizeof buf, "%04d%02d%02dT%02d%02d%02d%s", f.year % 10000, f.month,
                      f.day, f.hour, f.minute, f.second, utc ? "Z" : "");
    }
    return buf;
}

int64_t LocalToEpoch(const DateTimeFields& local) {
    CDateTime in(local.year, local.month, local.day, local.hour, local.minute, local.second);
    CDateTime out;
    SystemTime st;
    if (!in.IsValid() || !CXUtils::LocalToUtc(in, out) || !out.GetAsSystemTime(st)) {
        // If the engine cannot convert the time, the fields are taken as UTC, so callers get a
        // value in any case.
        return FieldsToEpoch(local);
    }
    return FieldsToEpoch(
        DateTimeFields{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, true});
}

DateTimeFields EpochToLocal(int64_t epoch) {
    DateTimeFields u = EpochToFields(epoch);
    CDateTime in(u.year, u.month, u.day, u.hour, u.minute, u.second);
    CDateTime out;
    SystemTime st;
    if (!in.IsValid() || !CXUtils::UtcToLocal(in, out) || !out.GetAsSystemTime(st)) {
        // The unshifted time is handed back as a floating one; keeping the flag would make it
        // differ from the normal result, which has utc false.
        u.utc = false;
        return u;
    }
    DateTimeFields l{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, true};
    return l;
}

}  // namespace halyard::formats_detail
