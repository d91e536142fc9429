// The recurrence description and the enumeration of the occurrences of a count rule.
#include "toolbox/XRecurrency.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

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

// One run of the enumeration: the start, the count, the bounds and the accepted candidates
// (local day numbers; the time of day is the start's).
//
// The kinds generate one period at a time. Periods of one shape (all weeks; months of one length
// and first weekday; years of one length) have their candidates at the same offsets from their
// first day. When only the last occurrence is wanted, a period after the first whose shape has
// been generated in full once, without a candidate before the start, is accepted in one step
// from that record: the result is the same as generating it, and a rule with long lists costs
// its list length per shape rather than per period.
class COccurrenceEnumerator {
public:
    // `listed` receives every accepted day; null when only the last one is wanted.
    COccurrenceEnumerator(int32_t n, std::vector<int64_t>* listed) : m_n(n), m_listed(listed) {}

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

    bool Found() const { return m_accepted > 0; }
    int64_t LastDay() const { return m_lastDay; }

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
    // A period: its first day and its shape; past the end when it begins after the year 9999.
    struct Period {
        int64_t first = 0;
        int32_t shape = 0;
        bool pastEnd = false;
    };
    // What one full period of a shape accepts: the count, the offset of the last accepted day
    // and the largest offset.
    struct ShapeRecord {
        int32_t count = 0;
        int64_t lastOffset = 0;
        int64_t maxOffset = 0;
    };

    // Runs the periods: periodOf(k) describes period k, generate(period) emits its candidates
    // through Add and returns false to stop the enumeration.
    template <class PeriodOf, class Generate>
    void Drive(PeriodOf periodOf, Generate generate, int64_t uniformStep = 0) {
        for (int64_t k = 0;; ++k) {
            const Period period = periodOf(k);
            if (period.pastEnd) {
                return;
            }
            bool more = true;
            if (k > 0 && AcceptRecorded(period, uniformStep, k, more)) {
                // accepted in one step
            } else {
                m_run = ShapeRecord{};
                m_runFirst = period.first;
                m_runSkipped = false;
                more = generate(period);
                if (more && k > 0 && m_listed == nullptr && !m_runSkipped) {
                    m_shapes[period.shape] = m_run;
                    m_recorded[period.shape] = true;
                }
            }
            if (!more || !EndPeriod()) {
                return;
            }
        }
    }

    // Accepts a period from the record of its shape. For kinds whose periods all have one shape
    // and lie `uniformStep` days apart, the following periods that the record also covers are
    // accepted with it (k moves to the last of them).
    bool AcceptRecorded(const Period& period, int64_t uniformStep, int64_t& k, bool& more) {
        if (m_listed != nullptr || !m_recorded[period.shape]) {
            return false;
        }
        const ShapeRecord& record = m_shapes[period.shape];
        if (record.count > m_n - m_accepted || period.first + record.maxOffset > kLastDay) {
            return false;
        }
        int64_t periods = 1;
        if (uniformStep > 0 && record.count > 0) {
            periods +=
                std::min<int64_t>((m_n - m_accepted) / record.count - 1,
                                  (kLastDay - record.maxOffset - period.first) / uniformStep);
        }
        if (record.count > 0) {
            m_accepted += static_cast<int32_t>(periods * record.count);
            m_lastDay = period.first + (periods - 1) * uniformStep + record.lastOffset;
            m_acceptedInPeriod = true;
        }
        k += periods - 1;
        more = m_accepted < m_n;
        return true;
    }

    // AddOccurrence: false once the enumeration is to stop (n accepted, past the last day, or
    // out of candidates).
    bool Add(int64_t day) {
        if (m_accepted >= m_n || !Tick() || day > kLastDay) {
            return false;
        }
        if (IsBeforeStart(day)) {
            m_runSkipped = true;
            return true;
        }
        ++m_accepted;
        m_acceptedInPeriod = true;
        m_lastDay = day;
        ++m_run.count;
        m_run.lastOffset = day - m_runFirst;
        m_run.maxOffset = std::max(m_run.maxOffset, day - m_runFirst);
        if (m_listed != nullptr) {
            m_listed->push_back(day);
        }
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

    static Period DayPeriod(int64_t first) { return {first, 0, first > kLastDay}; }

    Period MonthPeriod(int64_t k, int64_t interval) const {
        const int64_t index =
            static_cast<int64_t>(m_startYear) * 12 + (m_startMonth - 1) + k * interval;
        if (index / 12 > 9999) {
            return {0, 0, true};
        }
        const int year = static_cast<int>(index / 12);
        const int month = static_cast<int>(index % 12) + 1;
        const int64_t first = DaysFromCivil(year, month, 1);
        return {first, (DaysInMonth(year, month) - 28) * 7 + WeekdayOf(first), false};
    }

    Period YearPeriod(int64_t k, int64_t interval) const {
        const int64_t year = m_startYear + k * interval;
        if (year > 9999) {
            return {0, 0, true};
        }
        return {DaysFromCivil(year, 1, 1), IsLeapYear(static_cast<int>(year)) ? 1 : 0, false};
    }

    void RunDaily(int64_t interval) {
        Drive([&](int64_t k) { return DayPeriod(m_startDay + k * interval); },
              [&](const Period& period) { return Add(period.first); }, interval);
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
        const int64_t step = 7 * static_cast<int64_t>(rule.GetInterval());
        Drive([&](int64_t k) { return DayPeriod(monday + k * step); },
              [&](const Period& period) {
                  const bool firstWeek = period.first == monday;
                  for (int weekday = firstWeek ? startWeekday : 0; weekday < 7; ++weekday) {
                      if (in[weekday] && !Add(period.first + weekday)) {
                          return false;
                      }
                  }
                  return true;
              },
              step);
    }

    void RunMonthlyByPosition(const CXRecurrenceMonthlyByPosition& rule) {
        const int64_t interval = rule.GetInterval();
        Drive([&](int64_t k) { return MonthPeriod(k, interval); },
              [&](const Period& period) {
                  const Civil c = CivilFromDays(period.first);
                  const int length = DaysInMonth(c.year, c.month);
                  const int firstWeekday = WeekdayOf(period.first);
                  const int lastWeekday = WeekdayOf(period.first + length - 1);
                  for (const auto& group : rule.GetGroups()) {
                      for (int32_t position : group.positions) {
                          const int ordinal = PositionOrdinal(position);
                          if (!Tick()) {
                              return false;
                          }
                          if (ordinal == 0) {
                              continue;
                          }
                          for (int32_t weekday : group.weekdays) {
                              int day = ordinal > 0 ? 1 + (weekday - firstWeekday + 7) % 7 +
                                                          7 * (ordinal - 1)
                                                    : length - (lastWeekday - weekday + 7) % 7 +
                                                          7 * (ordinal + 1);
                              bool exists = day >= 1 && day <= length;
                              if (exists ? !Add(period.first + day - 1) : !Tick()) {
                                  return false;
                              }
                          }
                      }
                  }
                  return true;
              });
    }

    void RunMonthlyByDay(const CXRecurrenceMonthlyByDay& rule) {
        const int64_t interval = rule.GetInterval();
        Drive([&](int64_t k) { return MonthPeriod(k, interval); },
              [&](const Period& period) {
                  const Civil c = CivilFromDays(period.first);
                  const int length = DaysInMonth(c.year, c.month);
                  for (int32_t entry : rule.GetDays()) {
                      if (entry == 0) {
                          return false;
                      }
                      int day = entry > 0 ? entry : length + 1 + entry;
                      bool exists = day >= 1 && day <= length;
                      if (exists ? !Add(period.first + day - 1) : !Tick()) {
                          return false;
                      }
                  }
                  return true;
              });
    }

    void RunYearlyByMonth(const CXRecurrenceYearlyByMonth& rule) {
        std::vector<int32_t> months = rule.GetMonths();
        std::sort(months.begin(), months.end());
        const int64_t interval = rule.GetInterval();
        Drive([&](int64_t k) { return YearPeriod(k, interval); },
              [&](const Period& period) {
                  const int year = CivilFromDays(period.first).year;
                  for (int32_t month : months) {
                      // The calendar fields convert only for a day that the month has.
                      bool exists = month >= 1 && month <= 12 &&
                                    m_startDayOfMonth <= DaysInMonth(year, month);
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
        const int64_t interval = rule.GetInterval();
        Drive([&](int64_t k) { return YearPeriod(k, interval); },
              [&](const Period& period) {
                  const int length = IsLeapYear(CivilFromDays(period.first).year) ? 366 : 365;
                  for (int32_t day : days) {
                      bool exists = day >= 1 && day <= length;
                      if (exists ? !Add(period.first + day - 1) : !Tick()) {
                          return false;
                      }
                  }
                  return true;
              });
    }

    const int32_t m_n;
    std::vector<int64_t>* m_listed;
    int m_startYear = 0;
    int m_startMonth = 0;
    int m_startDayOfMonth = 0;
    int64_t m_startDay = 0;
    double m_timeOfDay = 0.0;
    CDateTime m_startUtc;
    std::map<int64_t, bool> m_beforeStart;
    // Shapes are below kShapes: months (length - 28) * 7 + first weekday, years 0 or 1.
    static constexpr int32_t kShapes = 28;
    std::array<ShapeRecord, kShapes> m_shapes{};
    std::array<bool, kShapes> m_recorded{};
    ShapeRecord m_run;
    int64_t m_runFirst = 0;
    bool m_runSkipped = false;
    int32_t m_accepted = 0;
    int64_t m_lastDay = 0;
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
    COccurrenceEnumerator enumerator(n, &days);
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
    COccurrenceEnumerator enumerator(n, nullptr);
    if (!enumerator.SetStart(localStart)) {
        return false;
    }
    enumerator.Run(rule);
    if (!enumerator.Found()) {
        return false;
    }
    CDateTime utc = CDateTime::Invalid();
    CXUtils::LocalToUtc(enumerator.LocalCandidate(enumerator.LastDay()), utc);
    last = utc;
    return true;
}

}  // namespace halyard
