/*
 * Converts between calendar fields, OLE dates and text. Calendar fields come in through
 * SystemTimeToVariantTime, and the getters and formatters go back through GetAsSystemTime, which
 * turns away a value whose status is not valid. Arithmetic leaves the raw number and works on the
 * linear scale, because an OLE date before the zero day does not grow evenly with time.
 */
#include "toolbox/VariantTime.h"

#include <cmath>
#include <cwchar>
#include <string>

namespace halyard {

namespace {

// strftime writes in the narrow code set of LC_CTYPE; a text that does not convert is taken as
// UTF-8.
Text FromLocaleText(std::string_view narrow) {
    // Goes through whole code points first, so that a failure part way drops everything converted
    // and retakes the full text as UTF-8.
    std::u32string wide;
    std::mbstate_t state{};
    const char* p = narrow.data();
    size_t left = narrow.size();
    while (left > 0) {
        wchar_t wc = 0;
        const size_t n = std::mbrtowc(&wc, p, left, &state);
        // The two casts are mbrtowc's answers for a bad and for a cut-off sequence. 0 means a NUL
        // character, which would leave the loop without progress.
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            return FromUtf8(narrow);
        }
        wide.push_back(static_cast<char32_t>(wc));
        p += n;
        left -= n;
    }
    Text text;
    for (char32_t c : wide) {
        // Characters above U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600, giving
        // D83D and DE00.
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            text.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            text.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else if (c < 0x10000 && (c < 0xD800 || c > 0xDFFF)) {
            text.push_back(static_cast<char16_t>(c));
        } else {
            // A lone surrogate or a number above 0x10FFFF has no UTF-16 form.
            text.push_back(u'\uFFFD');
        }
    }
    return text;
}

}  // namespace

CDateTime::CDateTime(const SystemTime& st) {
    m_status = SystemTimeToVariantTime(st, &m_dt) ? valid : invalid;
    // Equality compares the number as well as the status, so a failed conversion must hold 0.0 to
    // equal Invalid().
    if (m_status != valid) {
        m_dt = 0.0;
    }
}

CDateTime CDateTime::FromUtcTimeT(std::time_t t) {
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        return Invalid();
    }
    return CDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
}

int CDateTime::SetDateTime(int year, int month, int day, int hour, int minute, int second) {
    // The ranges are checked before the casts to 16 bits, where a year of 67560 would wrap to
    // 2024. The day is only held against 31 here; 30 February is left to the conversion.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        m_dt = 0.0;
        m_status = invalid;
        return 1;
    }
    SystemTime st;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    st.wHour = static_cast<uint16_t>(hour);
    st.wMinute = static_cast<uint16_t>(minute);
    st.wSecond = static_cast<uint16_t>(second);
    *this = CDateTime(st);
    return m_status == valid ? 0 : 1;
}

bool CDateTime::GetAsSystemTime(SystemTime& st) const {
    return m_status == valid && VariantTimeToSystemTime(m_dt, &st);
}

namespace {
// Converts the whole value again for each field, so a caller that needs several does better with
// one GetAsSystemTime.
template <class F>
int Field(const CDateTime& dt, F field) {
    SystemTime st;
    return dt.GetAsSystemTime(st) ? field(st) : -1;
}
}  // namespace

int CDateTime::GetYear() const {
    return Field(*this, [](const SystemTime& st) { return int{st.wYear}; });
}
int CDateTime::GetMonth() const {
    return Field(*this, [](const SystemTime& st) { return int{st.wMonth}; });
}
int CDateTime::GetDay() const {
    return Field(*this, [](const SystemTime& st) { return int{st.wDay}; });
}
int CDateTime::GetHour() const {
    return Field(*this, [](const SystemTime& st) { return int{st.wHour}; });
}
int CDateTime::GetMinute() const {
    return Field(*this, [](const SystemTime& st) { return int{st.wMinute}; });
}
int CDateTime::GetSecond() const {
    return Field(*this, [](const SystemTime& st) { return int{st.wSecond}; });
}
int CDateTime::GetDayOfWeek() const {
    return Field(*this, [](const SystemTime& st) { return int{st.wDayOfWeek}; });
}
int CDateTime::GetDayOfYear() const {
    return Field(*this, [](const SystemTime& st) {
        int day = st.wDay;
        // Adds the full months before this one: 1 March 2024 gives 1 + 31 + 29 = 61.
        for (int m = 1; m < st.wMonth; ++m) {
            day += DaysInMonth(st.wYear, m);
        }
        return day;
    });
}

Text CDateTime::Format(const char* format) const {
    SystemTime st;
    if (format == nullptr || !GetAsSystemTime(st)) {
        return Text();
    }
    std::tm tm{};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    tm.tm_wday = st.wDayOfWeek;
    tm.tm_yday = GetDayOfYear() - 1;
    // Daylight saving is marked unknown, as the value does not record whether it is local or UTC.
    tm.tm_isdst = -1;
    char buffer[256];
    // strftime returns 0 when the text and its terminator do not fit, and the buffer is then
    // unspecified; taking n characters gives the empty text.
    const size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
    return FromLocaleText(std::string_view(buffer, n));
}

Text CDateTime::FormatUtcText() const {
    SystemTime st;
    if (!GetAsSystemTime(st)) {
        return Text();
    }
    return FormatText("%04d%02d%02dT%02d%02d%02dZ", int{st.wYear}, int{st.wMonth}, int{st.wDay},
                      int{st.wHour}, int{st.wMinute}, int{st.wSecond});
}

CDateTime CDateTime::operator+(double days) const {
    if (m_status != valid) {
        return *this;
    }
    // Raw -1.25 is 29 December 1899 06:00, linear -0.75. Half a day more is linear -0.25, raw
    // -1.75 (18:00 that day); adding to the raw number would land on 30 December.
    const double linear = DateToLinear(m_dt) + days;
    // NaN passes both range comparisons, so it needs the isfinite test.
    if (!std::isfinite(linear) || linear < kMinDateTime || linear > kMaxDateTime) {
        return Invalid();
    }
    return CDateTime(LinearToDate(linear), valid);
}

double CDateTime::operator-(const CDateTime& other) const {
    return DateToLinear(m_dt) - DateToLinear(other.m_dt);
}

}  // namespace halyard
