// CXRecurrency: the recurrence description of one calendar item (its rule, exception rule,
// recurrence dates and exception dates), and the enumeration of the occurrences of a rule that
// ends after a count.
//
// The engine never expands a recurrence to synchronise it. It asks three questions, answered by
// CXCalendar::GetRecurrency / CXRecurrency::HasRecurrence (does the item recur),
// CXCalendar::CompareRecurrency (do two items recur alike) and CXEvent::GetRealisticEndTime
// (when does the last occurrence end). A description is a temporary built for one call.
//
// Enumeration. Candidates are generated in local time, period by period (a period is one step of
// the interval: i days, i weeks, i months or i years), each carrying the start's local time of
// day, also across a change between standard and daylight time; each is converted to UTC with
// the rule of its own date. A candidate before the start is skipped; the others are accepted
// until n are. Per kind:
//   daily                the start, then every i days;
//   weekly               the start's week from the start's day to Sunday, then the weeks that
//                        begin k*i weeks after the Monday of the start's week, the days whose
//                        weekday is in the list (the start's weekday for an empty list), in
//                        date order;
//   monthly by position  per group, position and weekday in list order: the p-th such weekday
//                        of the month (from the end for a position "p-"); a month without it
//                        gives nothing;
//   monthly by day       per day of the list, in list order: the d-th day of the month (from the
//                        end for d < 0); a day the month lacks gives nothing; a day number 0 ends
//                        the enumeration;
//   yearly by month      the months sorted ascending, each on the start's day of month. A day the
//                        month lacks (31 April, 30 February, 29 February outside leap years)
//                        gives nothing: the conversion from calendar fields to a date-time value
//                        refuses such fields, and the engine does not roll them into the next
//                        month;
//   yearly by day        the days sorted ascending, the d-th day of the year; a day the year
//                        lacks (0, 366 outside leap years, above 366) gives nothing.
// The monthly kinds keep their candidates of one month in the order of the rule's lists, not in
// date order; the yearly kinds sort theirs.
//
// The enumeration always ends: it stops when the candidates pass 31 December 9999, after
// kMaxIdlePeriods periods in a row without an accepted candidate (empty lists, groups without
// weekdays, days the visited months never have), or after kMaxCandidates candidates generated
// in all, whichever comes first. Only lists that repeat entries thousands of times reach the
// last bound: FindLastOccurrence generates each shape of period (a week; a month of a given
// length and first weekday; a common or a leap year) once and takes the other periods of that
// shape whole, so that even "D1 #2147483647" or every position with every weekday up to the
// year 9999 costs a few thousand candidates.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Text.h"
#include "toolbox/VariantTime.h"
#include "toolbox/XRecurrencyRule.h"

namespace halyard {

class CXRecurrency {
public:
    CXRecurrency();
    virtual ~CXRecurrency();
    CXRecurrency(const CXRecurrency&) = delete;
    CXRecurrency& operator=(const CXRecurrency&) = delete;

    // True when the rule is present or the recurrence dates are not empty. The exception rule
    // and the exception dates play no part.
    bool HasRecurrence() const;

    // The rules, still owned by the description, or null.
    CXRecurrencyRule* GetRRule() const { return m_rule.get(); }
    CXRecurrencyRule* GetExRule() const { return m_exRule.get(); }
    // Replace (and destroy) the present rule; null removes it.
    void SetRRule(std::unique_ptr<CXRecurrencyRule> rule);
    void SetExRule(std::unique_ptr<CXRecurrencyRule> rule);

    void SetExceptionDates(const std::vector<Text>& dates) { m_exceptionDates = dates; }
    void SetRecurrenceDates(const std::vector<Text>& dates) { m_recurrenceDates = dates; }
    // The out list is replaced by a copy.
    void GetExceptionDates(std::vector<Text>& dates) const { dates = m_exceptionDates; }
    void GetRecurrenceDates(std::vector<Text>& dates) const { dates = m_recurrenceDates; }

    // Rules (CXRecurrencyRule::IsEqualTo for `start`), then exception dates and recurrence dates
    // (as texts, in any order, each entry matching once). False for a null other.
    bool IsEqualTo(const CXRecurrency* other, const CDateTime& start) const;
    bool IsRRuleEqual(const CXRecurrency& other, const CDateTime& start) const;
    bool IsExRuleEqual(const CXRecurrency& other, const CDateTime& start) const;
    bool IsExceptionDatesEqual(const CXRecurrency& other, const CDateTime& start) const;
    bool IsRecurrenceDatesEqual(const CXRecurrency& other, const CDateTime& start) const;

private:
    std::vector<Text> m_exceptionDates;
    std::vector<Text> m_recurrenceDates;
    std::unique_ptr<CXRecurrencyRule> m_rule;
    std::unique_ptr<CXRecurrencyRule> m_exRule;
};

// Bounds of the enumeration (see the header comment).
inline constexpr int32_t kMaxIdlePeriods = 1000;
inline constexpr int64_t kMaxCandidates = 16'000'000;

// The accepted occurrences of `rule` from `localStart` (local time), at most n, in UTC and in
// the order generated. Empty for n <= 0 or a start that is not valid. The list holds every
// accepted occurrence: for large counts prefer FindLastOccurrence.
std::vector<CDateTime> EnumerateOccurrences(const CXRecurrencyRule& rule,
                                            const CDateTime& localStart, int32_t n);

// The last of the occurrences EnumerateOccurrences would list, in UTC, without building the list
// (and without generating every period). False (last untouched) when there is none.
bool FindLastOccurrence(const CXRecurrencyRule& rule, const CDateTime& localStart, int32_t n,
                        CDateTime& last);

}  // namespace halyard
