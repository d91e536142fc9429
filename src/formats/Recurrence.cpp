/*
 * Translates recurrence rules both ways between iCalendar RRULE values and the engine's rule text.
 * Towards the engine, libical parses the value and the result is put together from a head with the
 * interval, the day or month tokens, and an end text. What the engine's grammar cannot hold is
 * dropped and named through Lose, so the caller still gets a usable rule plus a note of the
 * difference. Towards RRULE, CreateRule parses the text and the typed rule object is read back
 * into parts. Token helpers end their output with a space, so pieces are joined without further
 * separators.
 */
#include "formats/Recurrence_p.h"

#include <libical/ical.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Text.h"
#include "toolbox/XRecurrencyRule.h"

namespace halyard::formats_detail {

namespace {

// Indexed by the rule's weekday, 0 for Monday, so the order must match RuleWeekday.
constexpr const char* kDayTokens[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
constexpr const char* kIcalDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// libical weekday (1 Sunday .. 7 Saturday) to the rule's (0 Monday .. 6 Sunday).
int RuleWeekday(icalrecurrencetype_weekday w) {
    // Sunday is 1 and gives 6 % 7 = 6; Monday is 2 and gives 7 % 7 = 0. ICAL_NO_WEEKDAY (0) would
    // come out as 5, a Saturday, so it has to be filtered out before the call.
    return (static_cast<int>(w) + 5) % 7;
}

// Copies one of libical's fixed BY arrays into a vector. The sentinel ends the used part, and N,
// deduced from the array type, ends the loop when the array is full and has no sentinel.
template <size_t N>
std::vector<int> List(const short (&a)[N]) {
    std::vector<int> out;
    for (size_t i = 0; i < N && a[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
        out.push_back(a[i]);
    }
    return out;
}

// One BYDAY entry, unpacked: 2TU is position 2 and weekday 1, -1FR is position -1 and weekday 4.
struct Day {
    int position;  // 0: every such weekday
    int weekday;   // rule numbering
};

// The sign moves behind the number: 2 becomes "2+" and -1 becomes "1-". Zero has no form here;
// Groups expands it to 1..5 first.
std::string PositionToken(int p) {
    return std::to_string(p > 0 ? p : -p) + (p > 0 ? "+" : "-");
}

// Position groups of the monthly-by-position grammar for BYDAY entries: the positions of each
// weekday, and weekdays with the same positions in one group ("1MO,1FR,-2MO,-2FR,3TU" is
// "1+ 2- MO FR 3+ TU"). False when a position lies outside +-1..5 (such entries are left out).
bool Groups(const std::vector<Day>& days, std::string& out) {
    bool exact = true;
    std::vector<int> weekdays;                // in order of first appearance
    std::vector<std::vector<int>> positions;  // per entry of weekdays
    for (const Day& d : days) {
        std::vector<int> add;
        if (d.position == 0) {
            // A weekday occurs at most five times in a month, so a plain MO is the same as the
            // first to the fifth Monday.
            add = {1, 2, 3, 4, 5};
        } else if (d.position >= -5 && d.position <= 5) {
            add = {d.position};
        } else {
            exact = false;
            continue;
        }
        auto it = std::find(weekdays.begin(), weekdays.end(), d.weekday);
        // Taken before the insertion: for a new weekday the distance to end() is the index the
        // entry is about to get, so w is right in both cases. The two vectors must grow together.
        size_t w = static_cast<size_t>(it - weekdays.begin());
        if (it == weekdays.end()) {
            weekdays.push_back(d.weekday);
            positions.emplace_back();
        }
        for (int p : add) {
            // Overlapping entries add a position once: "MO,1MO" yields 1 to 5 for Monday, not a
            // second 1.
            if (std::find(positions[w].begin(), positions[w].end(), p) == positions[w].end()) {
                positions[w].push_back(p);
            }
        }
    }
    std::vector<bool> done(weekdays.size(), false);
    for (size_t i = 0; i < weekdays.size(); ++i) {
        if (done[i]) {
            continue;
        }
        for (int p : positions[i]) {
            out += PositionToken(p) + " ";
        }
        // Starting at i puts the weekday's own token right behind its positions; later weekdays
        // join if their list is equal, order included. Positions {1,2} and {2,1} therefore make
        // two groups, which still name the same days.
        for (size_t j = i; j < weekdays.size(); ++j) {
            if (!done[j] && positions[j] == positions[i]) {
                done[j] = true;
                out += std::string(kDayTokens[weekdays[j]]) + " ";
            }
        }
    }
    return exact;
}

// Day tokens of the monthly-by-day grammar: 15 is "15", -3 (third from the end) is "3-", and -1
// has its own token "LD".
std::string MonthDays(const std::vector<int>& days) {
    std::string out;
    for (int d : days) {
        if (d == -1) {
            out += "LD ";
        } else if (d < 0) {
            out += std::to_string(-d) + "- ";
        } else {
            out += std::to_string(d) + " ";
        }
    }
    return out;
}

std::string Numbers(const std::vector<int>& values) {
    std::string out;
    for (int v : values) {
        out += std::to_string(v) + " ";
    }
    return out;
}

// The last token of each rule: "#10" for COUNT=10, a UTC text for UNTIL, "#0" for a series without
// end. COUNT is tested first, so it wins should both be set.
std::string EndText(const icalrecurrencetype& r) {
    if (r.count > 0) {
        std::string end = "#";
        end += std::to_string(r.count);  // (not "#" + ...: GCC 12 warns falsely on that)
        return end;
    }
    if (!icaltime_is_null_time(r.until)) {
        DateTimeFields f;
        f.year = r.until.year;
        f.month = r.until.month;
        f.day = r.until.day;
        // A date-only UNTIL includes that whole day, so 20240131 becomes 20240131T235959Z, with no
        // zone conversion.
        if (r.until.is_date) {
            f.hour = 23, f.minute = 59, f.second = 59;
            return FormatBasic(f, true, true);
        }
        f.hour = r.until.hour, f.minute = r.until.minute, f.second = r.until.second;
        f.hasTime = true;
        if (icaltime_is_utc(r.until)) {
            return FormatBasic(f, true, true);
        }
        return UtcText(LocalToEpoch(f));  // a floating end, in the machine's zone
    }
    return "#0";
}

// Marks the conversion as inexact and appends to the comma-separated list. The rule text is not
// touched, so this may be called before or after it is built.
void Lose(RuleConversion& c, const std::string& what) {
    c.exact = false;
    if (!c.lost.empty()) {
        c.lost += ", ";
    }
    c.lost += what;
}

}  // namespace

// Works by frequency after unpacking the BY parts. For example
// "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=10" gives "W2 MO WE #10". Only the day and month of
// `start` are used, where a monthly or yearly rule leaves them open.
std::optional<RuleConversion> RRuleToEngine(std::string_view rrule, const DateTimeFields& start) {
    // The copy supplies the terminating null that libical needs and a string_view lacks; input
    // beyond 4096 bytes is cut off.
    std::string text(rrule.substr(0, 4096));
    if (text.rfind("RRULE:", 0) == 0) {
        text.erase(0, 6);
    }
    // libical keeps its error number between calls, so an earlier failure is cleared before
    // parsing.
    icalerror_clear_errno();
    icalrecurrencetype r = icalrecurrencetype_from_string(text.c_str());
    if (r.freq == ICAL_NO_RECURRENCE) {
        return std::nullopt;
    }
    RuleConversion c;
    int interval = r.interval > 0 ? r.interval : 1;
    std::string end = EndText(r);
    std::vector<Day> days;
    for (int d : List(r.by_day)) {
        // libical packs position and weekday into one short: 2TU is 2 * 8 + 3 = 19. The two
        // accessors take it apart again.
        auto w = icalrecurrencetype_day_day_of_week(static_cast<short>(d));
        if (w == ICAL_NO_WEEKDAY) {
            continue;
        }
        days.push_back({icalrecurrencetype_day_position(static_cast<short>(d)), RuleWeekday(w)});
    }
    std::vector<int> monthDays = List(r.by_month_day);
    std::vector<int> yearDays = List(r.by_year_day);
    std::vector<int> months;
    for (int m : List(r.by_month)) {
        // Strips the leap-month flag libical can set on a month, leaving the plain number.
        months.push_back(icalrecurrencetype_month_month(static_cast<short>(m)));
    }
    std::vector<int> setPos = List(r.by_set_pos);
    // No engine rule form used below has a place for week numbers or times of day, so these losses
    // are noted before the switch, whatever the frequency.
    if (!List(r.by_week_no).empty()) {
        Lose(c, "BYWEEKNO");
    }
    if (!List(r.by_hour).empty() || !List(r.by_minute).empty() || !List(r.by_second).empty()) {
        Lose(c, "BYHOUR/BYMINUTE/BYSECOND");
    }
    // Building the text can also call Lose on `c`: a weekly form has no "second Monday", so a
    // position is dropped and reported while the weekday stays.
    auto weekdayList = [&](bool positionsMatter) {
        std::string out;
        for (const Day& d : days) {
            if (positionsMatter && d.position != 0) {
                Lose(c, "BYDAY positions");
            }
            out += std::string(kDayTokens[d.weekday]) + " ";
        }
        return out;
    };
    std::string i = std::to_string(interval);
    switch (r.freq) {
        case ICAL_SECONDLY_RECURRENCE:
        case ICAL_MINUTELY_RECURRENCE:
        case ICAL_HOURLY_RECURRENCE:
            // The engine's shortest step used here is a day, so anything more frequent becomes a
            // daily rule and its interval is dropped.
            Lose(c, std::string("FREQ=") + icalrecur_freq_to_string(r.freq));
            c.rule = "D1 " + end;
            break;
        case ICAL_DAILY_RECURRENCE:
            if (!months.empty() || !monthDays.empty() || !yearDays.empty() || !setPos.empty()) {
                Lose(c, "BYMONTH/BYMONTHDAY/BYYEARDAY/BYSETPOS of a daily rule");
            }
            // A daily rule limited to weekdays is a weekly one: "FREQ=DAILY;BYDAY=MO,TU" becomes
            // "W1 MO TU #0". That holds for an interval of 1; every second day filtered by weekday
            // has no weekly equivalent.
            if (!days.empty()) {
                if (interval != 1) {
                    Lose(c, "INTERVAL of a daily rule with BYDAY");
                }
                c.rule = "W1 " + weekdayList(true) + end;
            } else {
                c.rule = "D" + i + " " + end;
            }
            break;
        case ICAL_WEEKLY_RECURRENCE:
            if (!months.empty() || !monthDays.empty() || !setPos.empty()) {
                Lose(c, "BYMONTH/BYMONTHDAY/BYSETPOS of a weekly rule");
            }
            // The first day of the week changes the result only if weeks are skipped and several
            // days are listed: with INTERVAL=2 and TU,SU it decides whether the Sunday falls in
            // the same week as the Tuesday before it.
            if (r.week_start != ICAL_MONDAY_WEEKDAY && r.week_start != ICAL_NO_WEEKDAY &&
                interval > 1 && days.size() > 1) {
                Lose(c, "WKST");
            }
            // Without BYDAY no weekday token is written: a plain "FREQ=WEEKLY" gives "W1 #0".
            c.rule = "W" + i + " " + weekdayList(true) + end;
            break;
        case ICAL_MONTHLY_RECURRENCE: {
            if (!months.empty()) {
                Lose(c, "BYMONTH of a monthly rule");
            }
            // One rule text holds either month days or weekday positions. Month days take
            // precedence, and a BYDAY or BYSETPOS beside them is reported as lost.
            if (!monthDays.empty()) {
                if (!days.empty() || !setPos.empty()) {
                    Lose(c, "BYDAY/BYSETPOS beside BYMONTHDAY");
                }
                c.rule = "MD" + i + " " + MonthDays(monthDays) + end;
            } else if (!days.empty()) {
                std::string groups;
                if (!setPos.empty()) {
                    // BYSETPOS picks from the set of all the days; the grammar can only take the
                    // n-th of each weekday.
                    Lose(c, "BYSETPOS");
                    // Each set position is crossed with each weekday: BYDAY=MO,TU with BYSETPOS=1
                    // becomes "1+ MO TU", the first Monday and the first Tuesday instead of the
                    // earlier of the two. Positions on the BYDAY entries themselves are dropped.
                    std::vector<Day> positioned;
                    for (int p : setPos) {
                        for (const Day& d : days) {
                            positioned.push_back({p, d.weekday});
                        }
                    }
                    // The result can be ignored, as the rule is already marked inexact.
                    Groups(positioned, groups);
                } else if (!Groups(days, groups)) {
                    Lose(c, "BYDAY positions beyond the fifth");
                }
                c.rule = "MP" + i + " " + groups + end;
            } else {
                // With no BY part the series repeats on the day it starts: a start on the 15th
                // gives "MD1 15 #0".
                c.rule = "MD" + i + " " + std::to_string(start.day) + " " + end;
            }
            break;
        }
        case ICAL_YEARLY_RECURRENCE: {
            // Monthly rule forms count months, so a yearly interval of 2 becomes 24.
            std::string i12 = std::to_string(interval * 12);
            // A monthly form stepping by twelve months stays in the month of the start. It can
            // replace a yearly rule only if BYMONTH names that single month.
            bool startMonthOnly = months.size() == 1 && months[0] == start.month;
            if (!setPos.empty()) {
                Lose(c, "BYSETPOS");
            }
            if (!yearDays.empty()) {
                std::vector<int> positive;
                for (int d : yearDays) {
                    if (d > 0) {
                        positive.push_back(d);
                    } else {
                        Lose(c, "negative BYYEARDAY");
                    }
                }
                // Year days come first among the yearly forms. Those counted from the end of the
                // year have been left out and reported above.
                c.rule = "YD" + i + " " + Numbers(positive) + end;
            } else if (!days.empty() && startMonthOnly) {
                std::string groups;
                if (!Groups(days, groups)) {
                    Lose(c, "BYDAY positions beyond the fifth");
                }
                // "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH" with a November start becomes "MP12 4+ TH
                // #0".
                c.rule = "MP" + i12 + " " + groups + end;
            } else if (!monthDays.empty() && startMonthOnly) {
                c.rule = "MD" + i12 + " " + MonthDays(monthDays) + end;
            } else {
                if (!days.empty()) {
                    Lose(c, "BYDAY of a yearly rule");
                }
                // The by-month form carries no day of its own. A lone BYMONTHDAY equal to the
                // start's day adds nothing to the start, so it is not reported; any other one is.
                if (!monthDays.empty() && !(monthDays.size() == 1 && monthDays[0] == start.day)) {
                    Lose(c, "BYMONTHDAY of a yearly rule");
                }
                if (months.empty()) {
                    months.push_back(start.month);
                }
                c.rule = "YM" + i + " " + Numbers(months) + end;
            }
            break;
        }
        default:
            return std::nullopt;
    }
    return c;
}

// Chooses the cast by GetType, then writes frequency, interval, end and BY part in that order.
// List entries outside RRULE's range are skipped, and a BY part left with no entries is omitted
// altogether.
std::string EngineToRRule(std::string_view ruleText, bool dateUntil) {
    auto rule = CreateRule(FromUtf8(ruleText));
    if (!rule) {
        return std::string();
    }
    std::string out;
    std::string byPart;
    auto join = [](const std::vector<std::string>& parts) {
        std::string s;
        for (const std::string& p : parts) {
            s += (s.empty() ? "" : ",") + p;
        }
        return s;
    };
    std::vector<std::string> parts;
    switch (rule->GetType()) {
        case CXRecurrencyRule::DAILY:
            out = "FREQ=DAILY";
            break;
        case CXRecurrencyRule::WEEKLY:
            out = "FREQ=WEEKLY";
            for (int32_t w : static_cast<CXRecurrenceWeekly&>(*rule).GetWeekdays()) {
                // Guards the array index as well as the output.
                if (w >= 0 && w < 7) {
                    parts.push_back(kIcalDays[w]);
                }
            }
            if (!parts.empty()) {
                byPart = ";BYDAY=" + join(parts);
            }
            break;
        case CXRecurrencyRule::MONTHLY_BY_POSITION:
            out = "FREQ=MONTHLY";
            for (const auto& g : static_cast<CXRecurrenceMonthlyByPosition&>(*rule).GetGroups()) {
                for (int32_t p : g.positions) {
                    for (int32_t w : g.weekdays) {
                        // Groups are multiplied out, since RRULE has no grouping: ordinals 1 and
                        // -2 with MO and FR give "1MO,1FR,-2MO,-2FR". An ordinal of 0 marks a
                        // position that cannot be written.
                        if (w >= 0 && w < 7 && PositionOrdinal(p) != 0) {
                            parts.push_back(std::to_string(PositionOrdinal(p)) + kIcalDays[w]);
                        }
                    }
                }
            }
            if (!parts.empty()) {
                byPart = ";BYDAY=" + join(parts);
            }
            break;
        case CXRecurrencyRule::MONTHLY_BY_DAY:
            out = "FREQ=MONTHLY";
            for (int32_t d : static_cast<CXRecurrenceMonthlyByDay&>(*rule).GetDays()) {
                // Negative days count from the end of the month in RRULE too; 0 names no day.
                if (d != 0 && d >= -31 && d <= 31) {
                    parts.push_back(std::to_string(d));
                }
            }
            if (!parts.empty()) {
                byPart = ";BYMONTHDAY=" + join(parts);
            }
            break;
        case CXRecurrencyRule::YEARLY_BY_MONTH:
            out = "FREQ=YEARLY";
            for (int32_t m : static_cast<CXRecurrenceYearlyByMonth&>(*rule).GetMonths()) {
                if (m >= 1 && m <= 12) {
                    parts.push_back(std::to_string(m));
                }
            }
            if (!parts.empty()) {
                byPart = ";BYMONTH=" + join(parts);
            }
            break;
        case CXRecurrencyRule::YEARLY_BY_DAY:
            out = "FREQ=YEARLY";
            for (int32_t d : static_cast<CXRecurrenceYearlyByDay&>(*rule).GetDays()) {
                if (d >= 1 && d <= 366) {
                    parts.push_back(std::to_string(d));
                }
            }
            if (!parts.empty()) {
                byPart = ";BYYEARDAY=" + join(parts);
            }
            break;
        default:
            return std::string();
    }
    // An interval of 1 is RRULE's default and stays unwritten. The cap is the largest value of the
    // short in which libical holds the interval.
    if (rule->GetInterval() > 1) {
        out += ";INTERVAL=" + std::to_string(std::min<int32_t>(rule->GetInterval(), 32767));
    }
    int32_t count = 0;
    // RRULE allows COUNT or UNTIL but not both, hence the either-or. A count of 0 means no end and
    // writes neither.
    if (rule->GetEnd(count)) {
        if (count > 0) {
            out += ";COUNT=" + std::to_string(count);
        }
    } else if (!rule->GetEndText().empty()) {
        // An end text that does not parse leaves the series without UNTIL instead of failing the
        // whole conversion.
        auto f = ParseDateTime(ToUtf8(rule->GetEndText()));
        if (f) {
            if (dateUntil) {
                out += ";UNTIL=" + FormatBasic(*f, false, false);
            } else {
                // Midnight would exclude all later occurrences on that day, so 20240131T000000Z is
                // written as 20240131T235959Z.
                if (!f->hasTime || (f->hour == 0 && f->minute == 0 && f->second == 0)) {
                    // An end date counts by its day: the whole day is in the series.
                    f->hour = 23, f->minute = 59, f->second = 59;
                }
                out += ";UNTIL=" + FormatBasic(*f, true, true);
            }
        }
    }
    return out + byPart;
}

}  // namespace halyard::formats_detail
