// Rule texts: parsing, the normalised forms, the ends, the occurrence estimates and the comparison.
#include "toolbox/XRecurrencyRule.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string_view>

#include "infra/Logger.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {

constexpr const char* kRuleCategory = "Toolbox.xrecurrencyrule";
constexpr const char* kDailyCategory = "toolbox.recurrence.daily";
constexpr const char* kWeeklyCategory = "toolbox.recurrence.weekly";

// One blank is the only separator the readers know, so a tab or another space character stays part
// of its token.
constexpr char16_t kBlank = u' ';
constexpr std::u16string_view kDigits = u"0123456789";

// The index in this table is the stored weekday number, so the order has to match XWEEKDAY_MONDAY
// to XWEEKDAY_SUNDAY; FindToken and GetWeekdayToken both depend on it.
const char16_t* const kWeekdayTokens[7] = {u"MO", u"TU", u"WE", u"TH", u"FR", u"SA", u"SU"};
// The index is the stored position number. PositionOrdinal splits the range at 5, so the five
// forward tokens have to come before the five backward ones.
const char16_t* const kPositionTokens[10] = {u"1+", u"2+", u"3+", u"4+", u"5+",
                                             u"1-", u"2-", u"3-", u"4-", u"5-"};

bool InSet(char16_t c, std::u16string_view set) {
    return set.find(c) != std::u16string_view::npos;
}

// Length of the leading run of characters of `set`.
size_t RunLength(std::u16string_view text, std::u16string_view set) {
    size_t i = 0;
    while (i < text.size() && InSet(text[i], set)) {
        ++i;
    }
    return i;
}

// Strips characters by membership, in whatever order and number they occur, not a fixed prefix.
void TrimSet(std::u16string_view& text, std::u16string_view set) {
    text.remove_prefix(RunLength(text, set));
}

// The next token: the text up to the next blank (empty at the end of the text).
std::u16string_view Token(std::u16string_view text) {
    // Without a blank, find gives npos and substr returns the whole remainder. A text that begins
    // with a blank yields an empty token, which ends the list readers; that is why the blanks
    // behind each accepted piece are removed at once.
    return text.substr(0, text.find(kBlank));
}

// Removes an accepted token and the blanks behind it.
void AcceptToken(std::u16string_view& text, std::u16string_view token) {
    // The token must be the view taken from the front of this same text. Both point into the
    // caller's rule text, so shortening one leaves the other readable.
    text.remove_prefix(token.size());
    TrimSet(text, u" ");
}

int FindToken(std::u16string_view token, const char16_t* const* table, int size) {
    for (int i = 0; i < size; ++i) {
        if (token == table[i]) {
            return i;
        }
    }
    return -1;
}

// Takes the wide type so that callers can compute in 64 bits first and narrow once, at the end.
int32_t Clamp32(long long value) {
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Reads the leading weekday tokens into `out`.
void ReadWeekdays(std::u16string_view& rest, std::vector<int32_t>& out) {
    // A token that is no weekday is left in place for the caller. From "MO WE #4" this stores 0
    // and 2 and leaves "#4" for ParseEnd. Repeated weekdays are stored repeatedly, in the order
    // read.
    for (;;) {
        std::u16string_view token = Token(rest);
        int weekday = token.empty() ? -1 : FindToken(token, kWeekdayTokens, 7);
        if (weekday < 0) {
            return;
        }
        out.push_back(weekday);
        AcceptToken(rest, token);
    }
}

// Reads leading tokens accepted by `value` (which returns false for a token that does not fit).
template <class F>
void ReadNumbers(std::u16string_view& rest, std::vector<int32_t>& out, F value) {
    for (;;) {
        std::u16string_view token = Token(rest);
        int32_t number = 0;
        // The empty check has to come first: DigitsValue accepts an empty token (zero length, zero
        // digits), AcceptToken would then remove nothing, and the loop would not end.
        if (token.empty() || !value(token, number)) {
            return;
        }
        out.push_back(number);
        AcceptToken(rest, token);
    }
}

bool MonthDayValue(std::u16string_view token, int32_t& value) {
    // The limit of three characters keeps an eight-digit end date out of the list, and the missing
    // "#" in the set keeps a count end out. Both stay in the text for ParseEnd.
    if (token.size() > 3 || RunLength(token, u"-+0123456789LD") != token.size()) {
        return false;
    }
    // The last day is rewritten as "1-", so it takes the same path as other days from the end and
    // becomes -1.
    Text number(token == u"LD" ? u"1-" : token);
    if (!number.empty() && number.back() == u'-') {
        // "3-" counts from the month's end: read it as "-3". The token has at most 3 units.
        char16_t negated[4] = {u'-'};
        // Slot 0 already holds the minus sign, so copying starts at 1 and leaves out the trailing
        // one: "10-" becomes "-10". At most two digits follow the sign, which fits the four slots.
        size_t length = 1;
        for (size_t i = 0; i + 1 < number.size(); ++i) {
            negated[length++] = number[i];
        }
        number.assign(negated, length);
    }
    value = Clamp32(TextToInt(number));
    return true;
}

template <size_t MaxDigits>
bool DigitsValue(std::u16string_view token, int32_t& value) {
    // Checks length and digits only, not the calendar range, so month 13 or day 999 is stored as
    // read. The length limit also leaves an end date of eight digits to ParseEnd.
    if (token.size() > MaxDigits || RunLength(token, kDigits) != token.size()) {
        return false;
    }
    value = Clamp32(TextToInt(token));
    return true;
}

// Adds no blank at the end; the formats of the yearly kinds supply the one before the end text.
// Numbers are written afresh, so "06" and "6" give the same text.
Text JoinNumbers(const std::vector<int32_t>& numbers) {
    Text text;
    for (size_t i = 0; i < numbers.size(); ++i) {
        if (i > 0) {
            text += kBlank;
        }
        text += ToText(numbers[i]);
    }
    return text;
}

// Weekday tokens separated by one blank; numbers outside 0..6 are left out.
Text JoinWeekdays(const std::vector<int32_t>& weekdays) {
    Text text;
    for (int32_t weekday : weekdays) {
        const char16_t* token = GetWeekdayToken(weekday);
        if (*token == 0) {
            continue;
        }
        // The separator depends on what has been written so far, not on the loop position, so a
        // number that was left out causes no double blank.
        if (!text.empty()) {
            text += kBlank;
        }
        text += token;
    }
    return text;
}

// Whole days of a span: moved half a second away from zero, truncated toward zero.
long long WholeDays(double span) {
    // Date values are floating-point days, so a span of three whole days may come out as
    // 2.9999999; the half second lifts it back to 3. It is small enough that a span ending at
    // 23:59:59 does not spill into the next day.
    constexpr double kHalfSecond = 0.5 / 86400.0;
    double moved = span < 0 ? span - kHalfSecond : span + kHalfSecond;
    // Clamped before the cast because converting a double outside the range of long long is
    // undefined in C++.
    return static_cast<long long>(std::clamp(std::trunc(moved), -1e15, 1e15));
}

// The span end - start in days; a value without calendar range counts as its raw value.
double Span(const CDateTime& end, const CDateTime& start) {
    // Converted before subtracting because date values before 30 December 1899 have a negative day
    // part but a fraction that still counts forward, so their raw difference would not be elapsed
    // time.
    return DateToLinear(end.m_dt) - DateToLinear(start.m_dt);
}

// The date of a date-time at 00:00 (the value itself when it has no calendar fields).
CDateTime DateOnly(const CDateTime& dt) {
    SystemTime st;
    if (!dt.GetAsSystemTime(st)) {
        return dt;
    }
    return CDateTime(st.wYear, st.wMonth, st.wDay, 0, 0, 0);
}

std::string DateText(const CDateTime& dt) {
    return ToUtf8(dt.Format("%Y-%m-%d"));
}

// Reduces the end date in a normalised date-rule text to its day: the text is cut before the
// "T" of the end (the end being the text behind the last blank); an end without "T" stays whole.
Text CutEndTime(const Text& rule) {
    // The search starts behind the last blank because "TU" and "TH" contain a "T" too. "W1 TU
    // 20061231T000000Z" becomes "W1 TU 20061231". With an empty end the text closes with a blank,
    // so nothing is searched and the list stays intact.
    size_t blank = rule.rfind(kBlank);
    size_t endStart = blank == Text::npos ? 0 : blank + 1;
    size_t t = rule.find(u'T', endStart);
    return t == Text::npos ? rule : rule.substr(0, t);
}

}  // namespace

const char16_t* GetWeekdayToken(int32_t weekday) {
    return weekday >= 0 && weekday < 7 ? kWeekdayTokens[weekday] : u"";
}

int32_t GetRuleWeekday(const CDateTime& dt) {
    int dayOfWeek = dt.GetDayOfWeek();  // 0 Sunday
    // Moves the week's beginning from Sunday to Monday: Sunday 0 becomes 6, Monday 1 becomes 0.
    // The negative test comes first, since -1 would otherwise turn into 5, a Saturday.
    return dayOfWeek < 0 ? -1 : (dayOfWeek + 6) % 7;
}

int32_t PositionOrdinal(int32_t position) {
    if (position >= 0 && position <= 4) {
        return position + 1;
    }
    if (position >= 5 && position <= 9) {
        // Position 5 ("1-") gives -1 and position 9 ("5-") gives -5.
        return -(position - 4);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The base.

CXRecurrencyRule::~CXRecurrencyRule() = default;

bool CXRecurrencyRule::ParseInterval(std::u16string_view& rest, std::u16string_view prefixSet) {
    // CreateRule has already checked the exact prefix, so trimming by set is enough here to reach
    // the digits, including blanks between prefix and interval.
    TrimSet(rest, prefixSet);
    size_t digits = RunLength(rest, kDigits);
    m_interval = Clamp32(TextToInt(rest.substr(0, digits)));
    // Only digits were read, so no negative value can arise, and refusing 0 leaves an interval of
    // at least 1. The estimates divide by it without a further check.
    if (m_interval == 0) {
        return false;
    }
    rest.remove_prefix(digits);
    TrimSet(rest, u" ");
    return true;
}

void CXRecurrencyRule::ParseEnd(std::u16string_view rest) {
    // Only a leading "#" makes a count. Everything else, also an empty remainder, becomes a date
    // end, and its text stops at the first character outside the set: "XX #4" gives a date end
    // with empty text. Whatever follows the end is dropped.
    if (!rest.empty() && rest.front() == u'#') {
        m_endKind = END_COUNT;
        m_szEnd = Text(rest.substr(0, RunLength(rest, u"#1234567890")));
    } else {
        m_endKind = END_DATE;
        m_szEnd = Text(rest.substr(0, RunLength(rest, u"1234567890TZ")));
    }
}

// The arguments are passed in a fixed order, so each format has to take interval, list and end in
// that order. The blank between list and end comes either from ListText or from the format,
// depending on the kind.
bool CXRecurrencyRule::FormatRule(Text& rule, const char* format, const Text& listText) const {
    if (m_interval < 1) {
        return false;
    }
    rule = FormatText(format, m_interval, listText, m_szEnd);
    return true;
}

bool CXRecurrencyRule::FormatRuleCountEnd(Text& rule, const char* format, const Text& listText,
                                          const CDateTime& start) const {
    if (m_interval < 1) {
        return false;
    }
    // CalcOccurences is virtual, so the estimate is that of the concrete kind.
    rule = FormatText(format, m_interval, listText, CalcOccurences(start));
    return true;
}

CDateTime CXRecurrencyRule::EndForCounting() const {
    CDateTime end;  // the zero date-time, valid
    // The result is ignored on purpose: when GetEnd returns false it has not touched the value,
    // and the zero date-time stands. UTC is asked for because the starts compared with it are UTC
    // too.
    GetEnd(end, true);
    return end;
}

bool CXRecurrencyRule::GetEnd(int32_t& count) const {
    // The test for "#" also covers a rule that was not parsed yet: its initial end kind is a count
    // but its text is "2", so no count is reported.
    if (m_endKind == END_COUNT && !m_szEnd.empty() && m_szEnd.front() == u'#') {
        count = Clamp32(TextToInt(std::u16string_view(m_szEnd).substr(1)));
        log::Debug(kRuleCategory, "GetEnd nOccurences - %d", count);
        return true;
    }
    log::Debug(kRuleCategory, "GetEnd nOccurences - returning false");
    return false;
}

bool CXRecurrencyRule::GetEnd(CDateTime& end, bool bUtc) const {
    if (m_endKind == END_DATE && !m_szEnd.empty() && m_szEnd.front() != u'#') {
        log::Debug(kRuleCategory, "GetEnd m_szEnd - %s", m_szEnd);
        CXUtils::UtcTextToDateTime(m_szEnd, end, bUtc);
        log::Debug(kRuleCategory, "GetEnd dtEnd - %s %s", end.Format("%Y%m%dT%H%M%S"),
                   bUtc ? "UTC" : "local");
        // The outcome of the conversion does not matter here; true only says that an end date text
        // exists.
        return true;
    }
    log::Debug(kRuleCategory, "GetEnd dtEnd - returning false");
    return false;
}

bool CXRecurrencyRule::IsInfinite() const {
    int32_t count = -1;
    return m_endKind == END_COUNT && GetEnd(count) && count == 0;
}

bool CXRecurrencyRule::IsEqualTo(const CXRecurrencyRule& other, const CDateTime& start) const {
    log::Debug(kRuleCategory, "IsEqualTo");
    // Different kinds are unequal even where they would produce the same dates, such as every 7
    // days and every week.
    if (m_kind != other.m_kind) {
        log::Debug(kRuleCategory, "Comparing different rule types. My %d, Compare %d", m_kind,
                   other.m_kind);
        return false;
    }
    Text mine;
    Text theirs;
    // With like end kinds the end texts are compared as read, so "#4" and "#04" differ, while the
    // intervals were parsed and "D01" equals "D1".
    if (m_endKind == other.m_endKind) {
        if (!GetRule(mine)) {
            log::Debug(kRuleCategory, "Failed to get my RRule");
            return false;
        }
        if (!other.GetRule(theirs)) {
            log::Debug(kRuleCategory, "Failed to get compare RRule");
            return false;
        }
        // Only date ends are cut, so 20061231T000000Z and 20061231T235959Z count as the same end.
        if (m_endKind == END_DATE) {
            mine = CutEndTime(mine);
            theirs = CutEndTime(theirs);
        }
    } else {
        log::Debug(kRuleCategory,
                   "Comparing RRULE with different end types. Transforming rule into occurences "
                   "end");
        // Only the date rule really changes; the count rule returns its normal text. For a start
        // on 1 December 2006, "D1 20061205T000000Z" becomes "D1 #5" and equals a rule written that
        // way.
        if (!GetRuleCountEnd(mine, start)) {
            log::Debug(kRuleCategory, "Failed to get my basic RRule");
            return false;
        }
        if (!other.GetRuleCountEnd(theirs, start)) {
            log::Debug(kRuleCategory, "Failed to get compare basic RRule");
            return false;
        }
    }
    // This is a comparison of texts, so the order of list entries counts: "MO TU" and "TU MO" are
    // not equal.
    if (EqualsNoCase(mine, theirs)) {
        log::Debug(kRuleCategory, "RRULE is equal");
        return true;
    }
    log::Debug(kRuleCategory, "RRULE differs. My %s, Compare %s", mine, theirs);
    return false;
}

// ---------------------------------------------------------------------------------------------
// Daily.

bool CXRecurrenceDaily::Parse(const Text& rule) {
    std::u16string_view rest = rule;
    if (!ParseInterval(rest, u" D")) {
        return false;
    }
    // A daily rule has no list, so the text right behind the interval decides the end.
    ParseEnd(rest);
    return true;
}

bool CXRecurrenceDaily::GetRule(Text& rule) const {
    // The empty list text fills the first "%s", so the shared formatter can be used; the blank
    // before the end stands in the format.
    return FormatRule(rule, "D%d %s%s", Text());
}

bool CXRecurrenceDaily::GetRuleCountEnd(Text& rule, const CDateTime& start) const {
    if (m_endKind == END_COUNT) {
        return GetRule(rule);
    }
    return FormatRuleCountEnd(rule, "D%d %s#%d", Text(), start);
}

int32_t CXRecurrenceDaily::CalcOccurences(const CDateTime& start) const {
    int32_t count = 0;
    if (m_endKind == END_COUNT) {
        // The result is not checked: count was set to 0 above and keeps that value if there is no
        // "#" text.
        GetEnd(count);
        return count;
    }
    log::Debug(kDailyCategory, "Supplied start date: %s", DateText(start));
    CDateTime end = EndForCounting();
    CDateTime startDate = DateOnly(start);
    log::Debug(kDailyCategory, "End date: %s", DateText(end));
    // The start is cut to midnight and one day is added so that both the first and the last day
    // count. From 1 December 2006 15:00 to 20061210T000000Z that is 9 + 1 = 10 days.
    long long days = WholeDays(Span(end, startDate)) + 1;
    log::Debug(kDailyCategory, "Total number of days: %d", Clamp32(days));
    log::Debug(kDailyCategory, "Interval: %d", m_interval);
    // Division rounded up, since the start itself is an occurrence: 10 days at interval 3 give (3
    // + 10 - 1) / 3 = 4, the 1st, 4th, 7th and 10th.
    count = Clamp32((m_interval + days - 1) / m_interval);
    log::Debug(kDailyCategory, "Calculated occurences: %d", count);
    return count;
}

// ---------------------------------------------------------------------------------------------
// Weekly.

bool CXRecurrenceWeekly::Parse(const Text& rule) {
    std::u16string_view rest = rule;
    // Cleared before anything can fail, so a second Parse on the same object does not add to an
    // earlier list.
    m_weekdays.clear();
    if (!ParseInterval(rest, u" W")) {
        return false;
    }
    ReadWeekdays(rest, m_weekdays);
    ParseEnd(rest);
    return true;
}

Text CXRecurrenceWeekly::ListText() const {
    Text text = JoinWeekdays(m_weekdays);
    // The list brings its own blank at the end, because the weekly format has none between list
    // and end. An empty list adds nothing, giving "W1 #4" with single blanks.
    if (!text.empty()) {
        text += kBlank;
    }
    return text;
}

bool CXRecurrenceWeekly::GetRule(Text& rule) const {
    return FormatRule(rule, "W%d %s%s", ListText());
}

bool CXRecurrenceWeekly::GetRuleCountEnd(Text& rule, const CDateTime& start) const {
    if (m_endKind == END_COUNT) {
        return GetRule(rule);
    }
    return FormatRuleCountEnd(rule, "W%d %s#%d", ListText(), start);
}

int32_t CXRecurrenceWeekly::CalcOccurences(const CDateTime& start) const {
    int32_t count = 0;
    if (m_endKind == END_COUNT) {
        GetEnd(count);
        return count;
    }
    log::Debug(kWeeklyCategory, "CalcOccurences");
    log::Debug(kWeeklyCategory, "Supplied start date: %s, %s", DateText(start),
               GetWeekdayToken(GetRuleWeekday(start)));
    // With an empty list the start stays the first date; otherwise it is moved forward, day by
    // day, to the first weekday in the list.
    CDateTime first = start;
    if (!m_weekdays.empty()) {
        // Seven steps reach every weekday; a value without calendar fields stops at once.
        for (int step = 0; step < 7; ++step) {
            int32_t weekday = GetRuleWeekday(first);
            if (weekday < 0 ||
                std::find(m_weekdays.begin(), m_weekdays.end(), weekday) != m_weekdays.end()) {
                break;
            }
            first += 1.0;
        }
    }
    log::Debug(kWeeklyCategory, "First occurence date: %s, %s", DateText(first),
               GetWeekdayToken(GetRuleWeekday(first)));
    CDateTime end = EndForCounting();
    log::Debug(kWeeklyCategory, "End date: %s, %s", DateText(end),
               GetWeekdayToken(GetRuleWeekday(end)));
    // Both ends are cut to their dates, so the time of day has no influence on the number of days.
    long long days = WholeDays(Span(DateOnly(end), DateOnly(first)));
    log::Debug(kWeeklyCategory, "Number of days: %d", Clamp32(days));
    // Begun weeks count as whole ones. Start Friday 1 December 2006 with "MO": the first date is
    // the 4th, the end 20061231T000000Z is 27 days later, (27 + 6) / 7 = 4 weeks, and interval 1
    // gives 4, the Mondays 4, 11, 18 and 25.
    long long weeks = (days + 6) / 7;
    log::Debug(kWeeklyCategory, "Number of Weeks: %d", Clamp32(weeks));
    log::Debug(kWeeklyCategory, "Interval: %d", m_interval);
    count = Clamp32((m_interval + weeks - 1) / m_interval);
    log::Debug(kWeeklyCategory, "Calculated occurences: %d", count);
    return count;
}

// ---------------------------------------------------------------------------------------------
// The monthly and yearly kinds share their estimate.

namespace {

// (N * interval + trunc(days / divisor)) / interval, with days = whole days of
// (end - start date + 1 day).
int32_t EstimatePerPeriod(long long entries, int32_t interval, const CDateTime& end,
                          const CDateTime& start, double divisor) {
    // One entry, start 15 January 2006, end 20061231T000000Z: 350 + 1 = 351 days, 351 / 30.4 cut
    // to 11 months. Interval 1 gives (1 + 11) / 1 = 12; interval 3 gives (3 + 11) / 3 = 4, for
    // January, April, July and October.
    long long days = WholeDays(Span(end, DateOnly(start)) + 1.0);
    long long periods = static_cast<long long>(std::trunc(static_cast<double>(days) / divisor));
    // Multiplying the entries by the interval first lets them come out of the division
    // undiminished; they are added to the number of periods, not multiplied by it.
    return Clamp32((entries * interval + periods) / interval);
}

// Slightly less than a twelfth of a year, so that 365 days still make 12 whole months after
// truncation (365 / 30.4 = 12.006); with 30.42 it would be 11.
constexpr double kDaysPerMonth = 30.4;
constexpr double kDaysPerYear = 365.0;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Monthly by position.

bool CXRecurrenceMonthlyByPosition::Parse(const Text& rule) {
    std::u16string_view rest = rule;
    m_groups.clear();
    if (!ParseInterval(rest, u" MP")) {
        return false;
    }
    // Each pass reads one group. "1+ MO 2- FR #6" gives positions {0} with weekdays {0}, then {6}
    // with {4}; the third pass finds no position and leaves "#6". A pass that continues has
    // consumed at least one token, so the loop ends.
    for (;;) {
        PositionGroup group;
        for (;;) {
            std::u16string_view token = Token(rest);
            int position = token.empty() ? -1 : FindToken(token, kPositionTokens, 10);
            if (position < 0) {
                break;
            }
            group.positions.push_back(position);
            AcceptToken(rest, token);
        }
        if (group.positions.empty()) {
            break;
        }
        // The weekdays may be missing, but only in the last group: a position token that followed
        // directly would have joined the same group.
        ReadWeekdays(rest, group.weekdays);
        m_groups.push_back(std::move(group));
    }
    ParseEnd(rest);
    return true;
}

Text CXRecurrenceMonthlyByPosition::ListText() const {
    Text text;
    for (size_t g = 0; g < m_groups.size(); ++g) {
        if (g > 0) {
            text += kBlank;
        }
        const PositionGroup& group = m_groups[g];
        for (size_t p = 0; p < group.positions.size(); ++p) {
            if (p > 0) {
                text += kBlank;
            }
            int32_t position = group.positions[p];
            if (position >= 0 && position < 10) {
                text += kPositionTokens[position];
            }
        }
        // Separates the positions from the weekdays; the blank before the end is added once, after
        // the last group, because the format has none there.
        text += kBlank;
        text += JoinWeekdays(group.weekdays);
    }
    if (!text.empty()) {
        text += kBlank;
    }
    return text;
}

bool CXRecurrenceMonthlyByPosition::GetRule(Text& rule) const {
    return FormatRule(rule, "MP%d %s%s", ListText());
}

bool CXRecurrenceMonthlyByPosition::GetRuleCountEnd(Text& rule, const CDateTime& start) const {
    if (m_endKind == END_COUNT) {
        return GetRule(rule);
    }
    return FormatRuleCountEnd(rule, "MP%d %s#%d", ListText(), start);
}

int32_t CXRecurrenceMonthlyByPosition::CalcOccurences(const CDateTime& start) const {
    int32_t count = 0;
    if (m_endKind == END_COUNT) {
        GetEnd(count);
        return count;
    }
    // A group counts as one entry, however many positions and weekdays it holds.
    return EstimatePerPeriod(static_cast<long long>(m_groups.size()), m_interval, EndForCounting(),
                             start, kDaysPerMonth);
}

// ---------------------------------------------------------------------------------------------
// Monthly by day.

bool CXRecurrenceMonthlyByDay::Parse(const Text& rule) {
    std::u16string_view rest = rule;
    m_days.clear();
    if (!ParseInterval(rest, u" MD")) {
        return false;
    }
    // From "1 15 LD #5" this stores 1, 15 and -1 and leaves "#5" as the end.
    ReadNumbers(rest, m_days, MonthDayValue);
    ParseEnd(rest);
    return true;
}

Text CXRecurrenceMonthlyByDay::ListText() const {
    Text text;
    for (size_t i = 0; i < m_days.size(); ++i) {
        if (i > 0) {
            text += kBlank;
        }
        int32_t day = m_days[i];
        // Reverses MonthDayValue, with one spelling per value: "1-" and "LD" are both -1 and come
        // out as "LD", "-3" and "3-" both come out as "3-". This lets differently written lists
        // compare equal.
        if (day >= 1) {
            text += ToText(day);
        } else if (day == -1) {
            text += u"LD";
        } else {
            // Widened before negating, because the smallest 32-bit value has no positive
            // counterpart in 32 bits.
            text += ToText(-static_cast<long long>(day));
            text += u'-';
        }
    }
    return text;
}

bool CXRecurrenceMonthlyByDay::GetRule(Text& rule) const {
    // Unlike the weekly and position kinds, the list here ends without a blank, so the format
    // carries one before the end.
    return FormatRule(rule, "MD%d %s %s", ListText());
}

bool CXRecurrenceMonthlyByDay::GetRuleCountEnd(Text& rule, const CDateTime& start) const {
    if (m_endKind == END_COUNT) {
        return GetRule(rule);
    }
    return FormatRuleCountEnd(rule, "MD%d %s #%d", ListText(), start);
}

int32_t CXRecurrenceMonthlyByDay::CalcOccurences(const CDateTime& start) const {
    int32_t count = 0;
    if (m_endKind == END_COUNT) {
        GetEnd(count);
        return count;
    }
    return EstimatePerPeriod(static_cast<long long>(m_days.size()), m_interval, EndForCounting(),
                             start, kDaysPerMonth);
}

// ---------------------------------------------------------------------------------------------
// Yearly by month.

bool CXRecurrenceYearlyByMonth::Parse(const Text& rule) {
    std::u16string_view rest = rule;
    m_months.clear();
    if (!ParseInterval(rest, u" YM")) {
        return false;
    }
    // Two digits are enough for a month: "6 12 #4" gives 6 and 12.
    ReadNumbers(rest, m_months, DigitsValue<2>);
    ParseEnd(rest);
    return true;
}

Text CXRecurrenceYearlyByMonth::ListText() const {
    return JoinNumbers(m_months);
}

bool CXRecurrenceYearlyByMonth::GetRule(Text& rule) const {
    return FormatRule(rule, "YM%d %s %s", ListText());
}

bool CXRecurrenceYearlyByMonth::GetRuleCountEnd(Text& rule, const CDateTime& start) const {
    if (m_endKind == END_COUNT) {
        return GetRule(rule);
    }
    return FormatRuleCountEnd(rule, "YM%d %s #%d", ListText(), start);
}

int32_t CXRecurrenceYearlyByMonth::CalcOccurences(const CDateTime& start) const {
    int32_t count = 0;
    if (m_endKind == END_COUNT) {
        GetEnd(count);
        return count;
    }
    // For one month, start 10 June 2006 and end 20101231T000000Z: 1665 + 1 = 1666 days, 1666 / 365
    // cut to 4, plus 1 gives 5, one for each year from 2006 to 2010.
    return EstimatePerPeriod(static_cast<long long>(m_months.size()), m_interval, EndForCounting(),
                             start, kDaysPerYear);
}

// ---------------------------------------------------------------------------------------------
// Yearly by day.

bool CXRecurrenceYearlyByDay::Parse(const Text& rule) {
    std::u16string_view rest = rule;
    m_days.clear();
    if (!ParseInterval(rest, u" YD")) {
        return false;
    }
    // Three digits reach day 366. Numbers are kept in the order read, not sorted.
    ReadNumbers(rest, m_days, DigitsValue<3>);
    ParseEnd(rest);
    return true;
}

Text CXRecurrenceYearlyByDay::ListText() const {
    return JoinNumbers(m_days);
}

bool CXRecurrenceYearlyByDay::GetRule(Text& rule) const {
    return FormatRule(rule, "YD%d %s %s", ListText());
}

bool CXRecurrenceYearlyByDay::GetRuleCountEnd(Text& rule, const CDateTime& start) const {
    if (m_endKind == END_COUNT) {
        return GetRule(rule);
    }
    return FormatRuleCountEnd(rule, "YD%d %s #%d", ListText(), start);
}

int32_t CXRecurrenceYearlyByDay::CalcOccurences(const CDateTime& start) const {
    int32_t count = 0;
    if (m_endKind == END_COUNT) {
        GetEnd(count);
        return count;
    }
    // As in the other monthly and yearly kinds, the list size is the entry count, so a day listed
    // twice counts twice.
    return EstimatePerPeriod(static_cast<long long>(m_days.size()), m_interval, EndForCounting(),
                             start, kDaysPerYear);
}

// ---------------------------------------------------------------------------------------------
// The factory.

std::unique_ptr<CXRecurrencyRule> CreateRule(const Text& rule) {
    std::u16string_view text = rule;
    // The prefixes exclude one another, since none is the beginning of another, so at most one
    // branch fits a text. The letters are compared exactly: "d1 #5" or a leading blank matches
    // none.
    auto starts = [text](std::u16string_view prefix) { return text.starts_with(prefix); };
    std::unique_ptr<CXRecurrencyRule> created;
    if (starts(u"D")) {
        created = std::make_unique<CXRecurrenceDaily>();
    } else if (starts(u"W")) {
        created = std::make_unique<CXRecurrenceWeekly>();
    } else if (starts(u"MP")) {
        created = std::make_unique<CXRecurrenceMonthlyByPosition>();
    } else if (starts(u"MD")) {
        created = std::make_unique<CXRecurrenceMonthlyByDay>();
    } else if (starts(u"YM")) {
        created = std::make_unique<CXRecurrenceYearlyByMonth>();
    } else if (starts(u"YD")) {
        created = std::make_unique<CXRecurrenceYearlyByDay>();
    } else {
        return nullptr;
    }
    // The rule object exists before its text is checked; on failure the unique_ptr destroys it on
    // return, so callers do not receive a half-read rule.
    if (!created->Parse(rule)) {
        return nullptr;
    }
    return created;
}

}  // namespace halyard
