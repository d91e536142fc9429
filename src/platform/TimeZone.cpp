#include "platform/TimeZone.h"

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Clock.h"

namespace halyard {

namespace {

constexpr int kDefaultTransitionSeconds = 2 * 3600;
constexpr size_t kMaxZoneFileSize = 1 << 20;

struct State {
    std::mutex mutex;
    std::optional<TimeZoneInformation> forTests;
    bool cached = false;
    std::string cachedKey;
    TimeZoneInformation cachedZone;
    bool cachedKnown = false;  // the C library reads the same zone (a zone file or a rule)
};

State& GetState() {
    static State state;
    return state;
}

// A cursor over the rule text.
class RuleReader {
public:
    explicit RuleReader(std::string_view text) : m_text(text) {}
    bool AtEnd() const { return m_pos >= m_text.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    bool Accept(char c) {
        if (Peek() != c || AtEnd()) {
            return false;
        }
        ++m_pos;
        return true;
    }

    // A zone name: three or more letters, or any text between '<' and '>'.
    bool ReadName(std::string& name) {
        name.clear();
        if (Accept('<')) {
            while (!AtEnd() && Peek() != '>') {
                name.push_back(m_text[m_pos++]);
            }
            return Accept('>') && !name.empty();
        }
        while (!AtEnd() && std::isalpha(static_cast<unsigned char>(Peek()))) {
            name.push_back(m_text[m_pos++]);
        }
        return name.size() >= 3;
    }

    // A number of at most `maxDigits` digits.
    bool ReadNumber(int& value, int maxDigits) {
        int digits = 0;
        value = 0;
        while (!AtEnd() && std::isdigit(static_cast<unsigned char>(Peek())) && digits < maxDigits) {
            value = value * 10 + (m_text[m_pos++] - '0');
            ++digits;
        }
        return digits > 0;
    }

    // [+-]hh[:mm[:ss]] in seconds.
    bool ReadTime(int& seconds) {
        const bool negative = Accept('-');
        if (!negative) {
            Accept('+');
        }
        int hours = 0;
        int minutes = 0;
        int secs = 0;
        if (!ReadNumber(hours, 3)) {
            return false;
        }
        if (Accept(':') && (!ReadNumber(minutes, 2) || (Accept(':') && !ReadNumber(secs, 2)))) {
            return false;
        }
        if (minutes > 59 || secs > 59) {
            return false;
        }
        seconds = hours * 3600 + minutes * 60 + secs;
        if (negative) {
            seconds = -seconds;
        }
        return true;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

int DayOfWeek(int year, int month, int day) {
    SystemTime st;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    DATE dt = 0;
    SystemTime out;
    if (!SystemTimeToVariantTime(st, &dt) || !VariantTimeToSystemTime(dt, &out)) {
        return 0;
    }
    return out.wDayOfWeek;
}

int CurrentYear() {
    const std::time_t now = Clock().Now();
    std::tm tm{};
    gmtime_r(&now, &tm);
    return tm.tm_year + 1900;
}

// A day of the year (1-based, leap day counted) of the current year in the week form.
void DayOfYearToWeekRule(int dayOfYear, SystemTime& date) {
    const int year = CurrentYear();
    int month = 1;
    while (month < 12 && dayOfYear > DaysInMonth(year, month)) {
        dayOfYear -= DaysInMonth(year, month);
        ++month;
    }
    const int day = std::min(dayOfYear, DaysInMonth(year, month));
    date.wMonth = static_cast<uint16_t>(month);
    date.wDay = static_cast<uint16_t>((day - 1) / 7 + 1);
    date.wDayOfWeek = static_cast<uint16_t>(DayOfWeek(year, month, day));
}

// One transition rule: Mm.w.d, Jn or n, then an optional /time.
bool ReadTransition(RuleReader& in, SystemTime& date) {
    date = SystemTime{};
    int a = 0;
    if (in.Accept('M')) {
        int w = 0;
        int d = 0;
        if (!in.ReadNumber(a, 2) || !in.Accept('.') || !in.ReadNumber(w, 1) || !in.Accept('.') ||
            !in.ReadNumber(d, 1) || a < 1 || a > 12 || w < 1 || w > 5 || d > 6) {
            return false;
        }
        date.wMonth = static_cast<uint16_t>(a);
        date.wDay = static_cast<uint16_t>(w);
        date.wDayOfWeek = static_cast<uint16_t>(d);
    } else if (in.Accept('J')) {
        if (!in.ReadNumber(a, 3) || a < 1 || a > 365) {
            return false;
        }
        // Jn never counts 29 February: days after February move by one in a leap year.
        DayOfYearToWeekRule(a + (a > 59 && IsLeapYear(CurrentYear()) ? 1 : 0), date);
    } else {
        if (!in.ReadNumber(a, 3) || a > 365) {
            return false;
        }
        DayOfYearToWeekRule(a + 1, date);
    }
    int seconds = kDefaultTransitionSeconds;
    if (in.Accept('/') && !in.ReadTime(seconds)) {
        return false;
    }
    // The record holds a time of day: a time beyond the day moves to the neighbouring weekday.
    while (seconds < 0) {
        seconds += 86400;
        date.wDayOfWeek = static_cast<uint16_t>((date.wDayOfWeek + 6) % 7);
    }
    while (seconds >= 86400) {
        seconds -= 86400;
        date.wDayOfWeek = static_cast<uint16_t>((date.wDayOfWeek + 1) % 7);
    }
    date.wHour = static_cast<uint16_t>(seconds / 3600);
    date.wMinute = static_cast<uint16_t>(seconds / 60 % 60);
    date.wSecond = static_cast<uint16_t>(seconds % 60);
    return true;
}

bool ReadFile(const std::string& path, std::string& content) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    // At most one byte more than a zone file may have: a device or an endless file is refused
    // without being read whole.
    content.resize(kMaxZoneFileSize + 1);
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(file.gcount()));
    return !file.bad() && content.size() <= kMaxZoneFileSize;
}

int32_t ReadBigEndian32(const std::string& data, size_t offset) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<uint8_t>(data[offset + i]);
    }
    return static_cast<int32_t>(v);
}

// The offset in force after the last transition of the version 1 data block.
bool ReadLastOffset(const std::string& data, TimeZoneInformation& zone) {
    constexpr size_t kHeader = 44;
    if (data.size() < kHeader) {
        return false;
    }
    const int64_t isUtCount = ReadBigEndian32(data, 20);
    const int64_t isStdCount = ReadBigEndian32(data, 24);
    const int64_t leapCount = ReadBigEndian32(data, 28);
    const int64_t timeCount = ReadBigEndian32(data, 32);
    const int64_t typeCount = ReadBigEndian32(data, 36);
    const int64_t charCount = ReadBigEndian32(data, 40);
    if (isUtCount < 0 || isStdCount < 0 || leapCount < 0 || timeCount < 0 || typeCount <= 0 ||
        charCount < 0) {
        return false;
    }
    const int64_t typesAt = kHeader + timeCount * 5;
    const int64_t charsAt = typesAt + typeCount * 6;
    if (charsAt + charCount > static_cast<int64_t>(data.size())) {
        return false;
    }
    int64_t type = 0;
    if (timeCount > 0) {
        type = static_cast<uint8_t>(data[kHeader + timeCount * 4 + timeCount - 1]);
    }
    if (type >= typeCount) {
        return false;
    }
    const size_t at = static_cast<size_t>(typesAt + type * 6);
    const int32_t utOffset = ReadBigEndian32(data, at);
    const uint8_t nameIndex = static_cast<uint8_t>(data[at + 5]);
    zone = TimeZoneInformation{};
    zone.Bias = -utOffset / 60;
    if (nameIndex < charCount) {
        const std::string chars =
            data.substr(static_cast<size_t>(charsAt), static_cast<size_t>(charCount));
        zone.StandardName = FromUtf8(chars.c_str() + nameIndex);
    }
    return true;
}

std::string ZoneFilePath(const std::string& name) {
    if (!name.empty() && name[0] == '/') {
        return name;
    }
    const char* dir = std::getenv("TZDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
}

// The machine's zone record; *known tells whether the zone was read from a zone file or a
// POSIX rule, the same sources the C library reads.
TimeZoneInformation MachineZone(const char* tz, bool* known) {
    TimeZoneInformation zone;
    if (tz == nullptr) {
        *known = ReadZoneFile("/etc/localtime", &zone);
        return zone;
    }
    std::string value(tz);
    if (value.empty()) {
        *known = true;  // an empty TZ is UTC for the C library as well
        return zone;
    }
    if (value[0] == ':') {
        value.erase(0, 1);
        *known = ReadZoneFile(value.empty() ? std::string("/etc/localtime") : ZoneFilePath(value),
                              &zone);
        return zone;
    }
    *known = ReadZoneFile(ZoneFilePath(value), &zone) || ParsePosixTimeZone(value, &zone);
    return zone;
}

// Days from 1 January 1970 to the Gregorian date (negative before).
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t FieldsToSeconds(const SystemTime& st) {
    return DaysFromCivil(st.wYear, st.wMonth, st.wDay) * 86400 + st.wHour * 3600 + st.wMinute * 60 +
           st.wSecond;
}

// Calendar fields of seconds since 1970 read as UTC; false outside the years 100 to 9999.
bool SecondsToFields(int64_t seconds, SystemTime* out) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    const int64_t day = dayOfYear - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 100 || year > 9999) {
        return false;
    }
    SystemTime st;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    st.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 11) % 7);  // 1 January 1970: Thursday
    st.wHour = static_cast<uint16_t>(rest / 3600);
    st.wMinute = static_cast<uint16_t>(rest / 60 % 60);
    st.wSecond = static_cast<uint16_t>(rest % 60);
    *out = st;
    return true;
}

bool ValidFields(const SystemTime& st) {
    return st.wYear >= 100 && st.wYear <= 9999 && st.wMonth >= 1 && st.wMonth <= 12 &&
           st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth) && st.wHour < 24 &&
           st.wMinute < 60 && st.wSecond < 60;
}

// The zone's offset from UTC in seconds (local = UTC + offset) at the instant `utc`, by the C
// library's reading of TZ and the tz database.
bool OffsetAt(int64_t utc, int64_t* offset) {
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return false;
    }
    *offset = local.tm_gmtoff;
    return true;
}

}  // namespace

bool HostKnowsZone() {
    State& state = GetState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.forTests) {
            return false;
        }
    }
    GetTimeZoneInformation();  // fills the cache for the current TZ
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.cachedKnown;
}

bool HostUtcToLocal(const SystemTime& utc, SystemTime* local) {
    if (!ValidFields(utc)) {
        return false;
    }
    tzset();  // TZ may have changed since the last conversion
    const int64_t seconds = FieldsToSeconds(utc);
    int64_t offset = 0;
    return OffsetAt(seconds, &offset) && SecondsToFields(seconds + offset, local);
}

bool HostLocalToUtc(const SystemTime& local, SystemTime* utc) {
    if (!ValidFields(local)) {
        return false;
    }
    tzset();
    const int64_t wall = FieldsToSeconds(local);
    // The offsets in force a day before and a day after cover every change near this wall-clock
    // time. An offset fits when the instant it gives has that offset itself.
    int64_t before = 0;
    int64_t after = 0;
    if (!OffsetAt(wall - 86400, &before) || !OffsetAt(wall + 86400, &after)) {
        return false;
    }
    std::optional<int64_t> best;
    for (int64_t candidate : {before, after}) {
        int64_t actual = 0;
        if (OffsetAt(wall - candidate, &actual) && actual == candidate &&
            (!best || wall - candidate < *best)) {
            best = wall - candidate;  // of two readings (a time repeated), the earlier instant
        }
    }
    // A time that the change skipped is read with the offset in force before the change.
    return SecondsToFields(best ? *best : wall - before, utc);
}
bool ParsePosixTimeZone(std::string_view rule, TimeZoneInformation* out) {
    RuleReader in(rule);
    std::string standardName;
    int standardOffset = 0;
    if (!in.ReadName(standardName) || !in.ReadTime(standardOffset)) {
        return false;
    }
    TimeZoneInformation zone;
    zone.Bias = standardOffset / 60;
    zone.StandardName = FromUtf8(standardName);
    if (!in.AtEnd()) {
        std::string daylightName;
        if (!in.ReadName(daylightName)) {
            return false;
        }
        int daylightOffset = standardOffset - 3600;
        if (!in.AtEnd() && in.Peek() != ',' && !in.ReadTime(daylightOffset)) {
            return false;
        }
        zone.DaylightName = FromUtf8(daylightName);
        zone.DaylightBias = (daylightOffset - standardOffset) / 60;
        if (in.Accept(',')) {
            if (!ReadTransition(in, zone.DaylightDate) || !in.Accept(',') ||
                !ReadTransition(in, zone.StandardDate)) {
                return false;
            }
        } else {
            // A daylight name without rules: the POSIX default (second Sunday of March to the
            // first Sunday of November, both at 02:00).
            RuleReader defaults("M3.2.0,M11.1.0");
            ReadTransition(defaults, zone.DaylightDate);
            defaults.Accept(',');
            ReadTransition(defaults, zone.StandardDate);
        }
    }
    if (!in.AtEnd()) {
        return false;
    }
    *out = zone;
    return true;
}

bool ReadZoneFile(const std::string& path, TimeZoneInformation* out) {
    std::string data;
    if (!ReadFile(path, data) || data.size() < 5 || data.compare(0, 4, "TZif") != 0) {
        return false;
    }
    if (data[4] >= '2' && data.size() >= 2 && data.back() == '\n') {
        const size_t start = data.rfind('\n', data.size() - 2);
        if (start != std::string::npos) {
            const std::string footer = data.substr(start + 1, data.size() - start - 2);
            if (!footer.empty() && ParsePosixTimeZone(footer, out)) {
                return true;
            }
        }
    }
    TimeZoneInformation zone;
    if (!ReadLastOffset(data, zone)) {
        return false;
    }
    *out = zone;
    return true;
}

TimeZoneInformation GetTimeZoneInformation() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.forTests) {
        return *state.forTests;
    }
    const char* tz = std::getenv("TZ");
    const std::string key = tz == nullptr ? std::string("\x01") : std::string(tz);
    if (!state.cached || state.cachedKey != key) {
        state.cachedZone = MachineZone(tz, &state.cachedKnown);
        state.cachedKey = key;
        state.cached = true;
    }
    return state.cachedZone;
}

void SetTimeZoneForTests(std::optional<TimeZoneInformation> zone) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.forTests = std::move(zone);
}

}  // namespace halyard
