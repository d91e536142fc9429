// The recurrence description and the enumeration of the occurrences of a count rule.
#include "toolbox/XRecurrency.h"

#include <algorithm>
#include <array>
#include <map>

#include "infra/Logger.h"
#include "toolbox/XUtils.h"

namespace halyard {

namespace {

constexpr const char* kCategory = "toolbox.xrecurrency";

// Order does not matter; each entry of theirs matches once; texts compare exactly.
bool IsListEqual(const std::vector<Text>& mine, const std::vector<Text>& theirs) {
    if (mine.size() != theirs.size()) {
        log::Debug(kCategory, "Not equal number of entries. My %d, Compare %d",
                   static_cast<int32_t>(mine.size()), static_cast<int32_t>(theirs.size()));
        return false;
    }
    std::vector<Text> rest = theirs;
    for (const Text& value : mine) {
        auto found = std::find(rest.begin(), rest.end(), value);
        if (found == rest.end()) {
            log::Debug(kCategory, "Missing value %s in compare list", value);
            return false;
        }
        rest.erase(found);
    }
    return true;
}

struct RuleLines {
    const char* name;
    const char* missingInOther;
    const char* missingInMine;
    const char* missingInBoth;
};

bool IsRuleEqual(const CXRecurrencyRule* mine, const CXRecurrencyRule* theirs,
                 const CDateTime& start, const RuleLines& lines) {
    log::Debug(kCategory, lines.name);
    if (mine != nullptr && theirs != nullptr) {
        return mine->IsEqualTo(*theirs, start);
    }
    if (mine != nullptr) {
        log::Debug(kCategory, lines.missingInOther);
        return false;
    }
    if (theirs != nullptr) {
        log::Debug(kCategory, lines.missingInMine);
        return false;
    }
    log::Debug(kCategory, lines.missingInBoth);
    return true;
}

}  // namespace

CXRecurrency::CXRecurrency() = default;
CXRecurrency::~CXRecurrency() = default;

bool CXRecurrency::HasRecurrence() const {
    return m_rule != nullptr || !m_recurrenceDates.empty();
}

void CXRecurrency::SetRRule(std::unique_ptr<CXRecurrencyRule> rule) {
    m_rule = std::move(rule);
}

void CXRecurrency::SetExRule(std::unique_ptr<CXRecurrencyRule> rule) {
    m_exRule = std::move(rule);
}

bool CXRecurrency::IsEqualTo(const CXRecurrency* other, const CDateTime& start) const {
    log::Debug(kCategory, "IsEqualTo");
    if (other == nullptr) {
        log::Debug(kCategory, "NULL recurrency to compare to");
        return false;
    }
    if (!IsRRuleEqual(*other, start) || !IsExRuleEqual(*other, start) ||
        !IsExceptionDatesEqual(*other, start) || !IsRecurrenceDatesEqual(*other, start)) {
        return false;
    }
    log::Debug(kCategory, "XRecurrency is equal");
    return true;
}

bool CXRecurrency::IsRRuleEqual(const CXRecurrency& other, const CDateTime& start) const {
    static constexpr RuleLines kLines{"IsRRuleEqual", "No RRule in compare instance",
                                      "No RRule in my instance",
                                      "No RRule in either of recurrency instances"};
    return IsRuleEqual(m_rule.get(), other.m_rule.get(), start, kLines);
}

bool CXRecurrency::IsExRuleEqual(const CXRecurrency& other, const CDateTime& start) const {
    static constexpr RuleLines kLines{"IsExRuleEqual", "No ExRule in compare instance",
                                      "No ExRule in my instance",
                                      "No ExRule in either of recurrency instances"};
    return IsRuleEqual(m_exRule.get(), other.m_exRule.get(), start, kLines);
}

bool CXRecurrency::IsExceptionDatesEqual(const CXRecurrency& other, const CDateTime&) const {
    log::Debug(kCategory, "IsExceptionDatesEqual");
    if (!IsListEqual(m_exceptionDates, other.m_exceptionDates)) {
        log::Debug(kCategory, "Exception dates not equal");
        return false;
    }
    return true;
}

bool CXRecurrency::IsRecurrenceDatesEqual(const CXRecurrency& other, const CDateTime&) const {
    log::Debug(kCategory, "IsRecurrenceDatesEqual");
    if (!IsListEqual(m_recurrenceDates, other.m_recurrenceDates)) {
        log::Debug(kCategory, "Recurrence dates not equal");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Enumeration.

namespace {

// Proleptic Gregorian day numbers (0 is 1 January 1970), so that candidate arithmetic never
// goes through the date-time encoding, whose values before 1900 are not linear.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int year;
    int month;
    int day;
};

Civil CivilFromDays(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0)), m, d};
}

// The rule weekday (Monday 0) of a day number; 1 January 1970 was a Thursday.
int WeekdayOf(int64_t day) {
    return static_cast<int>(((day % 7) + 7 + 3) % 7);
}

const int64_t kLastDay = DaysFromCivil(9999, 12, 31);

// One run of the enumeration: the start, the count, the bounds, and the sink that receives
// every accepted candidate (as a local day number; the time of day is the start's).
class COccurrenceEnumerator {
public:
    using Sink = std::function<void(int64_t day)>;

    COccurrenceEnumerator(int32_t n, Sink sink) : m_n(n), m_sink(std::move(sink)) {}

    // Takes the local start apart into its day and time of day and converts it to UTC.
    // False when it has no calendar fields.
    bool SetStart(const CDateTime& localStart) {
        SystemTime st;
        if (localStart.GetStatus() != CDateTime::valid || !localStart.GetAsSystemTime(st)) {
            return false;
        }
        m_startYear = st.wYear;
        m_startMonth = st.wMonth;
        m_startDayOfMonth = st.wDay;
        m_startDay = DaysFromCivil(st.wYear, st.wMonth, st.wDay);
        m_timeOfDay = localStart - CDateTime(st.wYear, st.wMonth, st.wDay, 0, 0, 0);
        CXUtils::LocalToUtc(localStart, m_startUtc);
        return true;
    }

    // The local date-time of a candidate day: that day at the start's time of day.
    CDateTime LocalCandidate(int64_t day) const {
        Civil c = CivilFromDays(day);
        return CDateTime(c.year, c.month, c.day, 0, 0, 0) + m_timeOfDay;
    }

    void Run(const CXRecurrencyRule& rule) {
        switch (rule.GetType()) {
            case CXRecurrencyRule::DAILY:
                RunDaily(rule.GetInterval());
                break;
            case CXRecurrencyRule::WEEKLY:
                RunWeekly(static_cast<const CXRecurrenceWeekly&>(rule));
                break;
            case CXRecurrencyRule::MONTHLY_BY_POSITION:
                RunMonthlyByPosition(static_cast<const CXRecurrenceMonthlyByPosition&>(rule));
                break;
            case CXRecurrencyRule::MONTHLY_BY_DAY:
                RunMonthlyByDay(static_cast<const CXRecurrenceMonthlyByDay&>(rule));
                break;
            case CXRecurrencyRule::YEARLY_BY_MONTH:
                RunYearlyByMonth(static_cast<const CXRecurrenceYearlyByMonth&>(rule));
                break;
            case CXRecurrencyRule::YEARLY_BY_DAY:
                RunYearlyByDay(static_cast<const CXRecurrenceYearlyByDay&>(rule));
                break;
            default:
                break;
        }
    }

private:
    // AddOccurrence: false once the enumeration is to stop (n accepted, past the last day,
    // or out of candidates).
    bool Add(int64_t day) {
        if (m_accepted >= m_n || !Tick() || day > kLastDay) {
            return false;
        }
        if (IsBeforeStart(day)) {
            return true;
        }
        ++m_accepted;
        m_acceptedInPeriod = true;
        m_sink(day);
        return m_accepted < m_n;
    }

    // Counts one candidate (also one that gives no date); false once the budget is spent.
    bool Tick() { return ++m_candidates <= kMaxCandidates; }

    // Closes a period; false after kMaxIdlePeriods periods in a row without an accepted candidate.
    bool EndPeriod() {
        m_idlePeriods = m_acceptedInPeriod ? 0 : m_idlePeriods + 1;
        m_acceptedInPeriod = false;
        return m_idlePeriods < kMaxIdlePeriods;
    }

    // Whether the candidate, converted to UTC, lies before the start in UTC. Days more than two
    // days away from the start's day are decided by the day (a zone's biases differ by less);
    // the others are converted, once per day.
    bool IsBeforeStart(int64_t day) {
        if (day < m_startDay - 2) {
            return true;
        }
        if (day > m_startDay + 2) {
            return false;
        }
        auto cached = m_beforeStart.find(day);
        if (cached != m_beforeStart.end()) {
            return cached->second;
        }
        CDateTime utc = CDateTime::Invalid();
        CXUtils::LocalToUtc(LocalCandidate(day), utc);
        bool before = utc < m_startUtc;
        m_beforeStart.emplace(day, before);
        return before;
    }

    void RunDaily(int64_t interval) {
        for (int64_t k = 0;; ++k) {
            if (!Add(m_startDay + k * interval) || !EndPeriod()) {
                return;
            }
        }
    }

    void RunWeekly(const CXRecurrenceWeekly& rule) {
        std::array<bool, 7> in{};
        for (int32_t weekday : rule.GetWeekdays()) {
            if (weekday >= 0 && weekday < 7) {
                in[weekday] = true;
            }
        }
        const int startWeekday = WeekdayOf(m_startDay);
        if (std::find(in.begin(), in.end(), true) == in.end()) {
            in[startWeekday] = true;
        }
        const int64_t monday = m_startDay - startWeekday;
        for (int64_t k = 0;; ++k) {
            int64_t weekStart = monday + k * 7 * static_cast<int64_t>(rule.GetInterval());
            for (int weekday = k == 0 ? startWeekday : 0; weekday < 7; ++weekday) {
                if (in[weekday] && !Add(weekStart + weekday)) {
                    return;
                }
            }
            if (!EndPeriod() || weekStart > kLastDay) {
                return;
            }
        }
    }

    // Calls each(year, month) for the start's month and every interval-th month after it, until
    // each returns false, the months pass the year 9999 or a period bound is reached.
    template <class F>
    void ForEachMonth(int64_t interval, F each) {
        const int64_t first = static_cast<int64_t>(m_startYear) * 12 + (m_startMonth - 1);
        for (int64_t k = 0;; ++k) {
            int64_t index = first + k * interval;
            int year = static_cast<int>(std::min<int64_t>(index / 12, 10000));
            if (year > 9999 || !each(year, static_cast<int>(index % 12) + 1) || !EndPeriod()) {
                return;
            }
        }
    }

    template <class F>
    void ForEachYear(int64_t interval, F each) {
        for (int64_t k = 0;; ++k) {
            int64_t year = m_startYear + k * interval;
            if (year > 9999 || !each(static_cast<int>(year)) || !EndPeriod()) {
                return;
            }
        }
    }

    void RunMonthlyByPosition(const CXRecurrenceMonthlyByPosition& rule) {
        ForEachMonth(rule.GetInterval(), [&](int year, int month) {
            const int length = DaysInMonth(year, month);
            const int64_t firstDay = DaysFromCivil(year, month, 1);
            const int firstWeekday = WeekdayOf(firstDay);
            const int lastWeekday = WeekdayOf(firstDay + length - 1);
            for (const auto& group : rule.GetGroups()) {
                for (int32_t position : group.positions) {
                    if (!Tick()) {
                        return false;
                    }
                    const int ordinal = PositionOrdinal(position);
                    if (ordinal == 0) {
                        continue;
                    }
                    for (int32_t weekday : group.weekdays) {
                        int day = 0;
                        if (ordinal > 0) {
                            day = 1 + (weekday - firstWeekday + 7) % 7 + 7 * (ordinal - 1);
                        } else {
                            day = length - (lastWeekday - weekday + 7) % 7 + 7 * (ordinal + 1);
                        }
                        bool exists = day >= 1 && day <= length;
                        if (exists ? !Add(firstDay + day - 1) : !Tick()) {
                            return false;
                        }
                    }
                }
            }
            return true;
        });
    }

    void RunMonthlyByDay(const CXRecurrenceMonthlyByDay& rule) {
        ForEachMonth(rule.GetInterval(), [&](int year, int month) {
            const int length = DaysInMonth(year, month);
            const int64_t firstDay = DaysFromCivil(year, month, 1);
            for (int32_t entry : rule.GetDays()) {
                if (entry == 0) {
                    return false;
                }
                int day = entry > 0 ? entry : length + 1 + entry;
                bool exists = day >= 1 && day <= length;
                if (exists ? !Add(firstDay + day - 1) : !Tick()) {
                    return false;
                }
            }
            return true;
        });
    }

    void RunYearlyByMonth(const CXRecurrenceYearlyByMonth& rule) {
        std::vector<int32_t> months = rule.GetMonths();
        std::sort(months.begin(), months.end());
        ForEachYear(rule.GetInterval(), [&](int year) {
            for (int32_t month : months) {
                // The calendar fields convert only for a day that the month has.
                bool exists =
                    month >= 1 && month <= 12 && m_startDayOfMonth <= DaysInMonth(year, month);
                if (exists ? !Add(DaysFromCivil(year, month, m_startDayOfMonth)) : !Tick()) {
                    return false;
                }
            }
            return true;
        });
    }

    void RunYearlyByDay(const CXRecurrenceYearlyByDay& rule) {
        std::vector<int32_t> days = rule.GetDays();
        std::sort(days.begin(), days.end());
        ForEachYear(rule.GetInterval(), [&](int year) {
            const int length = IsLeapYear(year) ? 366 : 365;
            const int64_t firstDay = DaysFromCivil(year, 1, 1);
            for (int32_t day : days) {
                bool exists = day >= 1 && day <= length;
                if (exists ? !Add(firstDay + day - 1) : !Tick()) {
                    return false;
                }
            }
            return true;
        });
    }

    const int32_t m_n;
    Sink m_sink;
    int m_startYear = 0;
    int m_startMonth = 0;
    int m_startDayOfMonth = 0;
    int64_t m_startDay = 0;
    double m_timeOfDay = 0.0;
    CDateTime m_startUtc;
    std::map<int64_t, bool> m_beforeStart;
    int32_t m_accepted = 0;
    int64_t m_candidates = 0;
    int32_t m_idlePeriods = 0;
    bool m_acceptedInPeriod = false;
};

}  // namespace

std::vector<CDateTime> EnumerateOccurrences(const CXRecurrencyRule& rule,
                                            const CDateTime& localStart, int32_t n) {
    std::vector<CDateTime> occurrences;
    if (n <= 0) {
        return occurrences;
    }
    std::vector<int64_t> days;
    COccurrenceEnumerator enumerator(n, [&days](int64_t day) { days.push_back(day); });
    if (!enumerator.SetStart(localStart)) {
        return occurrences;
    }
    enumerator.Run(rule);
    occurrences.reserve(days.size());
    for (int64_t day : days) {
        CDateTime utc = CDateTime::Invalid();
        CXUtils::LocalToUtc(enumerator.LocalCandidate(day), utc);
        occurrences.push_back(utc);
    }
    return occurrences;
}

bool FindLastOccurrence(const CXRecurrencyRule& rule, const CDateTime& localStart, int32_t n,
                        CDateTime& last) {
    if (n <= 0) {
        return false;
    }
    bool found = false;
    int64_t lastDay = 0;
    COccurrenceEnumerator enumerator(n, [&](int64_t day) {
        found = true;
        lastDay = day;
    });
    if (!enumerator.SetStart(localStart)) {
        return false;
    }
    enumerator.Run(rule);
    if (!found) {
        return false;
    }
    CDateTime utc = CDateTime::Invalid();
    CXUtils::LocalToUtc(enumerator.LocalCandidate(lastDay), utc);
    last = utc;
    return true;
}

}  // namespace halyard
