// Recurrence rules: the rule texts of a calendar item's Reccurence Rule and Exception Rule values,
// in the basic recurrence grammar of vCalendar 1.0, as rule objects.
//
// A rule text reads: a frequency prefix ("D", "W", "MP", "MD", "YM", "YD"), the interval digits,
// the kind's list, and an end, which is either a count ("#10", "#0" for no end) or an end date
// ("20061231T000000Z", or the eight date digits alone). Pieces are separated by blanks; tokens
// are compared case-sensitively. Parsing is lenient in the way clients rely on: a token that fits
// no list ends the list, and whatever stands after the list decides the end, so "MP1 MO #4" has
// no groups and no end at all. A text without an end part has end kind 0 and an empty end text:
// no count, no end date, not infinite, and its occurrence estimate comes out zero or negative.
//
// Rules are created only by CreateRule, which parses at once; a rule never changes afterwards.
// The rules know nothing of parameters or items; counting and comparing take the item's start
// (in UTC in practice).
//
// Bad input: any text parses or is refused in time linear in its length, and keeps no more than
// one copy of its pieces. Numbers saturate instead of overflowing: interval and count digits
// beyond the 32-bit range read as 2147483647, and every estimate is computed in 64 bits and
// clamped to the 32-bit range.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Text.h"
#include "toolbox/VariantTime.h"

namespace halyard {

// Weekday numbers of the rules: Monday 0 to Sunday 6 (tokens "MO" to "SU").
enum XRecurrencyWeekday : int32_t {
    XWEEKDAY_MONDAY = 0,
    XWEEKDAY_TUESDAY = 1,
    XWEEKDAY_WEDNESDAY = 2,
    XWEEKDAY_THURSDAY = 3,
    XWEEKDAY_FRIDAY = 4,
    XWEEKDAY_SATURDAY = 5,
    XWEEKDAY_SUNDAY = 6,
};

// The weekday token of a weekday number ("MO" to "SU"), empty outside 0..6.
const char16_t* GetWeekdayToken(int32_t weekday);
// The rule weekday (Monday 0) of a date-time value, -1 when it has no calendar fields.
int32_t GetRuleWeekday(const CDateTime& dt);

// The signed ordinal of a stored position number: 0..4 are +1..+5 ("1+".."5+"), 5..9 are
// -1..-5 ("1-".."5-"); 0 for anything else.
int32_t PositionOrdinal(int32_t position);

class CXRecurrencyRule {
public:
    // The rule kinds, stored as numbers.
    enum Kind : int32_t {
        DAILY = 0,
        WEEKLY = 1,
        MONTHLY_BY_POSITION = 2,
        MONTHLY_BY_DAY = 3,
        YEARLY_BY_MONTH = 4,
        YEARLY_BY_DAY = 5,
    };
    // End kinds: a number of occurrences, or an end date (or no end at all).
    enum EndKind : int32_t {
        END_DATE = 0,
        END_COUNT = 1,
    };

    virtual ~CXRecurrencyRule();
    CXRecurrencyRule(const CXRecurrencyRule&) = delete;
    CXRecurrencyRule& operator=(const CXRecurrencyRule&) = delete;

    // The rule in normalised form: single blanks, the kind's tokens, the end as read.
    // False only when the interval is below 1 (a parsed rule never has that).
    virtual bool GetRule(Text& rule) const = 0;
    // The rule with its end as a count: GetRule for a count rule, otherwise the same list with
    // "#" and CalcOccurences(start). False only when the interval is below 1.
    virtual bool GetRuleCountEnd(Text& rule, const CDateTime& start) const = 0;
    // The count of a count rule; otherwise an estimate of the occurrences from `start` to the end
    // date (a rule without end date counts against 30 December 1899 and gives zero or less).
    virtual int32_t CalcOccurences(const CDateTime& start) const = 0;
    // Reads a rule text of this kind. False (the rule is then unusable) for an interval of 0 or
    // no interval digits.
    virtual bool Parse(const Text& rule) = 0;

    int32_t GetType() const { return m_kind; }
    int32_t GetInterval() const { return m_interval; }
    int32_t GetEndType() const { return m_endKind; }
    // The end as it stood in the rule text ("#10", "20061231T000000Z", or empty).
    const Text& GetEndText() const { return m_szEnd; }

    // The number of occurrences of a count rule. False (count untouched) for any other rule.
    bool GetEnd(int32_t& count) const;
    // The end date of a date rule, in UTC when bUtc, else converted to local time. True whenever
    // the rule has an end date text, even one too short to be a date (end is then null).
    // False, end untouched, for a count rule or a rule without end.
    bool GetEnd(CDateTime& end, bool bUtc) const;
    // True only for a count rule whose count is 0.
    bool IsInfinite() const;
    // Compares the normalised texts ignoring the case of A-Z. Two date rules compare their end
    // dates by day only; rules of different end kinds compare their count forms for `start`.
    bool IsEqualTo(const CXRecurrencyRule& other, const CDateTime& start) const;

protected:
    explicit CXRecurrencyRule(int32_t kind) : m_kind(kind) {}

    // Shared steps of Parse. ParseInterval trims the prefix letters and blanks (`prefixSet`),
    // reads the interval and drops its digits and the blanks behind; false for an interval of 0.
    // ParseEnd sets the end kind and end text from what the list left. `rest` is advanced.
    bool ParseInterval(std::u16string_view& rest, std::u16string_view prefixSet);
    void ParseEnd(std::u16string_view rest);

    // The text of the rule with `listText` between interval and end, formatted by `format`
    // ("%d" the interval, "%s" the list, "%s" the end text).
    bool FormatRule(Text& rule, const char* format, const Text& listText) const;
    // The same with the end replaced by CalcOccurences(start) ("%d", "%s", "%d").
    bool FormatRuleCountEnd(Text& rule, const char* format, const Text& listText,
                            const CDateTime& start) const;
    // The end date for counting: the zero date-time unless GetEnd(date, UTC) yields one.
    CDateTime EndForCounting() const;

    int32_t m_kind;
    int32_t m_interval = 0;
    int32_t m_endKind = END_COUNT;
    Text m_szEnd = u"2";
};

class CXRecurrenceDaily : public CXRecurrencyRule {
public:
    CXRecurrenceDaily() : CXRecurrencyRule(DAILY) {}
    bool GetRule(Text& rule) const override;
    bool GetRuleCountEnd(Text& rule, const CDateTime& start) const override;
    int32_t CalcOccurences(const CDateTime& start) const override;
    bool Parse(const Text& rule) override;
};

class CXRecurrenceWeekly : public CXRecurrencyRule {
public:
    CXRecurrenceWeekly() : CXRecurrencyRule(WEEKLY) {}
    bool GetRule(Text& rule) const override;
    bool GetRuleCountEnd(Text& rule, const CDateTime& start) const override;
    int32_t CalcOccurences(const CDateTime& start) const override;
    bool Parse(const Text& rule) override;

    // Weekday numbers (Monday 0) in the order read.
    const std::vector<int32_t>& GetWeekdays() const { return m_weekdays; }

private:
    Text ListText() const;
    std::vector<int32_t> m_weekdays;
};

class CXRecurrenceMonthlyByPosition : public CXRecurrencyRule {
public:
    // One group: position numbers (0..9, see PositionOrdinal) and weekday numbers.
    struct PositionGroup {
        std::vector<int32_t> positions;
        std::vector<int32_t> weekdays;
    };

    CXRecurrenceMonthlyByPosition() : CXRecurrencyRule(MONTHLY_BY_POSITION) {}
    bool GetRule(Text& rule) const override;
    bool GetRuleCountEnd(Text& rule, const CDateTime& start) const override;
    int32_t CalcOccurences(const CDateTime& start) const override;
    bool Parse(const Text& rule) override;

    const std::vector<PositionGroup>& GetGroups() const { return m_groups; }

private:
    Text ListText() const;
    std::vector<PositionGroup> m_groups;
};

class CXRecurrenceMonthlyByDay : public CXRecurrencyRule {
public:
    CXRecurrenceMonthlyByDay() : CXRecurrencyRule(MONTHLY_BY_DAY) {}
    bool GetRule(Text& rule) const override;
    bool GetRuleCountEnd(Text& rule, const CDateTime& start) const override;
    int32_t CalcOccurences(const CDateTime& start) const override;
    bool Parse(const Text& rule) override;

    // n >= 1: the n-th day of the month; -n: the n-th day from the end (-1 the last day).
    const std::vector<int32_t>& GetDays() const { return m_days; }

private:
    Text ListText() const;
    std::vector<int32_t> m_days;
};

class CXRecurrenceYearlyByMonth : public CXRecurrencyRule {
public:
    CXRecurrenceYearlyByMonth() : CXRecurrencyRule(YEARLY_BY_MONTH) {}
    bool GetRule(Text& rule) const override;
    bool GetRuleCountEnd(Text& rule, const CDateTime& start) const override;
    int32_t CalcOccurences(const CDateTime& start) const override;
    bool Parse(const Text& rule) override;

    const std::vector<int32_t>& GetMonths() const { return m_months; }

private:
    Text ListText() const;
    std::vector<int32_t> m_months;
};

class CXRecurrenceYearlyByDay : public CXRecurrencyRule {
public:
    CXRecurrenceYearlyByDay() : CXRecurrencyRule(YEARLY_BY_DAY) {}
    bool GetRule(Text& rule) const override;
    bool GetRuleCountEnd(Text& rule, const CDateTime& start) const override;
    int32_t CalcOccurences(const CDateTime& start) const override;
    bool Parse(const Text& rule) override;

    // Day-of-year numbers, 1 for 1 January.
    const std::vector<int32_t>& GetDays() const { return m_days; }

private:
    Text ListText() const;
    std::vector<int32_t> m_days;
};

// A new rule for `rule`, chosen by its beginning ("D", "W", "MP", "MD", "YM", "YD", tested in
// this order, case-sensitively, without skipping blanks) and parsed. Null for any other
// beginning or when Parse fails. The caller owns the rule.
std::unique_ptr<CXRecurrencyRule> CreateRule(const Text& rule);

}  // namespace halyard
