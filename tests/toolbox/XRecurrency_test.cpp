// Calendar recurrence: descriptions, their comparison, the enumeration of occurrences and the end
// of an event's last occurrence. Local times are those of the Central European zone record
// (UTC+1, daylight UTC+2 from the last Sunday of March 02:00 to the last Sunday of October).
#include "toolbox/XRecurrency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RecurrenceFixture.h"
#include "toolbox/XCalendar.h"
#include "toolbox/XEvent.h"
#include "toolbox/XTodo.h"
#include "toolbox/XUtils.h"

namespace halyard {
namespace {

using testing::At;
using testing::Fields;

// The tests share a fixed time zone and two helpers: one builds an event from texts, the other
// turns dates back into texts. Start times given with At are local, while the expected texts are
// in UTC, so a wrong conversion on either side shows up as a shifted hour.
class XRecurrencyTest : public testing::RecurrenceTest {
protected:
    void SetUp() override {
        // The override replaces the base version, so the base set-up runs only because it is
        // called here. The zone is chosen after it and holds for every test of the class.
        RecurrenceTest::SetUp();
        UseCentralEuropeanZone();
    }

    // A null argument leaves the property unset, which is not the same as setting an empty text.
    // The tests for events without end or without rule depend on that difference.
    static std::unique_ptr<CXEvent> Event(const char* start, const char* end = nullptr,
                                          const char* rule = nullptr) {
        auto event = std::make_unique<CXEvent>();
        if (start != nullptr) {
            event->SetValue(CXEvent::PARAM_TIME_START, T(start));
        }
        if (end != nullptr) {
            event->SetValue(CXEvent::PARAM_TIME_END, T(end));
        }
        if (rule != nullptr) {
            event->SetValue(CXCalendar::PARAM_RRULE, T(rule));
        }
        return event;
    }

    // Comparing texts instead of date-times makes a failing list readable in the test output and
    // checks the calendar fields down to the second.
    static std::vector<std::string> Texts(const std::vector<CDateTime>& dates) {
        std::vector<std::string> texts;
        for (const CDateTime& dt : dates) {
            texts.push_back(Fields(dt));
        }
        return texts;
    }
};

using Strings = std::vector<std::string>;

// The start is local and the results are UTC. A start at 09:00 appears as 08:00Z in winter and as
// 07:00Z in summer.
struct OccurrenceCase {
    const char* rule;
    CDateTime localStart;
    Strings utc;
};

// The count is read from the rule and handed to the enumeration as an argument. Each row is then
// checked twice, once as a full list and once through FindLastOccurrence, so the two ways of
// reaching the last date are held to the same expectation.
TEST_F(XRecurrencyTest, EnumeratesOccurrencesOfEveryKind) {
    // Results come in the order of the rule's list, not of the calendar. "MD1 LD 3- 15" from 20
    // January gives the 31st, then the 29th, and skips the 15th as it lies before the start;
    // February follows with 28, 26 and 15. The last occurrence is thus the last one generated,
    // which need not be the latest date. Periods lacking the wanted day are passed over without
    // using up the count: the fifth Monday goes from January straight to May.
    const OccurrenceCase cases[] = {
        {"D1 #3", At(2006, 3, 1, 9), {"20060301T080000Z", "20060302T080000Z", "20060303T080000Z"}},
        // The local time of day stays across the change to daylight time on 26 March.
        {"D1 #3", At(2006, 3, 25, 9), {"20060325T080000Z", "20060326T070000Z", "20060327T070000Z"}},
        {"D3 #2", At(2006, 10, 27, 9), {"20061027T070000Z", "20061030T080000Z"}},
        // From Wednesday 1 March: that Wednesday, the next Monday and Wednesday.
        {"W1 MO WE #3",
         At(2006, 3, 1, 9),
         {"20060301T080000Z", "20060306T080000Z", "20060308T080000Z"}},
        {"W2 TU TH #4",
         At(2006, 3, 2, 9),
         {"20060302T080000Z", "20060314T080000Z", "20060316T080000Z", "20060328T070000Z"}},
        {"W1 #2", At(2006, 3, 1, 9), {"20060301T080000Z", "20060308T080000Z"}},
        {"W1 SU MO #3",
         At(2006, 3, 5, 9),
         {"20060305T080000Z", "20060306T080000Z", "20060312T080000Z"}},
        // From the 10th, after the first Monday of March: the first Mondays of April and May.
        {"MP1 1+ MO #2", At(2006, 3, 10, 9), {"20060403T070000Z", "20060501T070000Z"}},
        {"MP1 5+ MO #3",
         At(2006, 1, 1, 9),
         {"20060130T080000Z", "20060529T070000Z", "20060731T070000Z"}},
        {"MP1 1- FR #1", At(2006, 3, 1, 9), {"20060331T070000Z"}},
        // Candidates of one month in the order of the groups, positions and weekdays.
        {"MP1 1+ 2+ MO TU #3",
         At(2006, 3, 1, 9),
         {"20060306T080000Z", "20060307T080000Z", "20060313T080000Z"}},
        {"MD1 LD 3- 15 #5",
         At(2006, 1, 20, 9),
         {"20060131T080000Z", "20060129T080000Z", "20060228T080000Z", "20060226T080000Z",
          "20060215T080000Z"}},
        {"MD1 20 5 #3",
         At(2006, 3, 1, 9),
         {"20060320T080000Z", "20060305T080000Z", "20060420T070000Z"}},
        {"MD1 1 #2", At(2006, 1, 10, 9), {"20060201T080000Z", "20060301T080000Z"}},
        {"MD1 31 #2", At(2006, 4, 1, 9), {"20060531T070000Z", "20060731T070000Z"}},
        // A day number 0 ends the enumeration.
        {"MD1 5 0 10 #5", At(2006, 1, 1, 9), {"20060105T080000Z"}},
        // The yearly lists are sorted; 29 February exists only in leap years.
        {"YM1 6 2 #3",
         At(2006, 3, 15, 9),
         {"20060615T070000Z", "20070215T080000Z", "20070615T070000Z"}},
        {"YM1 2 #2", At(2004, 2, 29, 9), {"20040229T080000Z", "20080229T080000Z"}},
        {"YM1 4 6 #2", At(2006, 1, 31, 9), {}},
        {"YD1 366 1 #4",
         At(2006, 1, 1, 9),
         {"20060101T080000Z", "20070101T080000Z", "20080101T080000Z", "20081231T080000Z"}},
        {"YD1 0 366 #2", At(2006, 1, 1, 9), {"20081231T080000Z", "20121231T080000Z"}},
        {"YD2 100 #2", At(2006, 6, 1, 9), {"20080409T070000Z", "20100410T070000Z"}},
    };
    // The yearly rows take the day of the month from the start. From 31 January, April and June
    // have no such day, so "YM1 4 6" yields nothing. Day 100 of 2006 is 10 April, before the start
    // in June, so "YD2 100" begins in 2008, where the leap day moves it to 9 April.
    for (const OccurrenceCase& c : cases) {
        SCOPED_TRACE(c.rule);
        auto rule = CreateRule(T(c.rule));
        // The rule is dereferenced below, so the test stops here if the text was refused.
        ASSERT_NE(rule, nullptr);
        int32_t n = 0;
        ASSERT_TRUE(rule->GetEnd(n));
        std::vector<CDateTime> occurrences = EnumerateOccurrences(*rule, c.localStart, n);
        EXPECT_EQ(Texts(occurrences), c.utc);
        // The last occurrence alone agrees with the list.
        CDateTime last = At(1999, 1, 1);
        EXPECT_EQ(FindLastOccurrence(*rule, c.localStart, n, last), !c.utc.empty());
        // When there is no occurrence the call returns false and the caller's value must survive,
        // so the preset date is what is expected then.
        EXPECT_EQ(Fields(last), c.utc.empty() ? "19990101T000000Z" : c.utc.back());
    }
}

// The enumeration has to stop by itself when its count cannot be reached. Otherwise these calls
// would go on searching instead of returning an empty list.
TEST_F(XRecurrencyTest, EnumerationEndsForRulesThatNeverReachTheirCount) {
    // Empty lists, groups without weekdays, days the months never have.
    struct Never {
        const char* rule;
        CDateTime start;
    };
    // Some rows are impossible only together with their start. "MD12 31" from April returns to
    // April each time, which has 30 days; "MD12 30" from February meets the same obstacle, and so
    // does "MD12 30-", the 30th day counted from the month's end. "YM12 2" from 31 January asks
    // for 31 February.
    for (const Never& c :
         {Never{"MP1 #5", At(2006, 1, 31, 9)}, Never{"MP1 1+ #5", At(2006, 1, 31, 9)},
          Never{"MP1 1+ 2+ #5", At(2006, 1, 31, 9)}, Never{"MD1 #5", At(2006, 1, 31, 9)},
          Never{"MD12 31 #2", At(2006, 4, 1, 9)}, Never{"MD12 30 #2", At(2006, 2, 1, 9)},
          Never{"MD12 30- #2", At(2006, 2, 1, 9)}, Never{"YM1 13 #3", At(2006, 1, 31, 9)},
          Never{"YM1 #3", At(2006, 1, 31, 9)}, Never{"YM12 2 #2", At(2006, 1, 31, 9)},
          Never{"YD1 #3", At(2006, 1, 31, 9)}, Never{"YD1 367 #2", At(2006, 1, 31, 9)}}) {
        SCOPED_TRACE(c.rule);
        auto rule = CreateRule(T(c.rule));
        ASSERT_NE(rule, nullptr);
        // The largest count is passed in place of the one in the text, so the count cannot be what
        // ends the search.
        EXPECT_TRUE(EnumerateOccurrences(*rule, c.start, 2147483647).empty());
    }
    // Huge counts stop at the end of the year 9999.
    struct Case {
        const char* rule;
        const char* last;
    };
    // The end of the year 9999 is the limit, and the last date depends on the rule. Day 366 last
    // exists in the leap year 9996. With an interval of 1000 years from 2006, the last January is
    // that of 9006, as the next step would lead to 10006.
    for (const Case& c : {Case{"D1 #2147483647", "99991231T080000Z"},
                          Case{"YD1 366 #2147483647", "99961231T080000Z"},
                          Case{"MP1 1- FR #99999999999", "99991231T080000Z"},
                          Case{"YM1000 1 #2147483647", "90060131T080000Z"}}) {
        SCOPED_TRACE(c.rule);
        CDateTime last;
        ASSERT_TRUE(
            FindLastOccurrence(*CreateRule(T(c.rule)), At(2006, 1, 31, 9), 2147483647, last));
        EXPECT_EQ(Fields(last), c.last);
    }
    // No occurrences for a count of 0 or a start without calendar fields.
    EXPECT_TRUE(EnumerateOccurrences(*CreateRule(u"D1 #3"), At(2006, 1, 1), 0).empty());
    EXPECT_TRUE(EnumerateOccurrences(*CreateRule(u"D1 #3"), CDateTime::Invalid(), 3).empty());
}

// The last occurrence is found without the list (whole periods are taken from the record of
// their shape); it must agree with the last entry of the list for every kind and count.
TEST_F(XRecurrencyTest, LastOccurrenceAgreesWithTheList) {
    // The lists include unsorted and repeated entries, such as "MD1 1 1 1" and "MP1 5+ 5+ MO MO".
    // Both functions have to treat the repetitions alike, or their last dates drift apart as the
    // count grows.
    const char* rules[] = {"D1",
                           "D3",
                           "W1",
                           "W1 MO WE",
                           "W2 TU SU",
                           "W3 SU",
                           "MP1 1+ MO",
                           "MP1 1+ 2- MO FR 3+ TU",
                           "MP2 5+ SU 1- SA",
                           "MP1 5+ 5+ MO MO",
                           "MD1 LD 3- 15",
                           "MD1 31 30 29",
                           "MD3 29- 31",
                           "MD1 1 1 1",
                           "YM1 6 2 12",
                           "YM2 2 4",
                           "YD1 366 1 60",
                           "YD3 365 366"};
    // The starts sit on awkward points: half an hour before the clock goes forward, a leap day,
    // the last second of a 31st, the hour that occurs twice in October, and a year so late that
    // long rules run into the end of 9999.
    const CDateTime starts[] = {At(2006, 3, 26, 1, 30), At(2004, 2, 29, 9),
                                At(2006, 1, 31, 23, 59, 59), At(2010, 10, 31, 2, 30),
                                At(9990, 12, 31, 12)};
    for (const char* text : rules) {
        // Small counts can end within the first period, large ones run over many. Together with 18
        // rules and 5 starts this makes 450 comparisons.
        for (int n : {1, 2, 7, 50, 400}) {
            auto rule = CreateRule(T(std::string(text) + " #" + std::to_string(n)));
            ASSERT_NE(rule, nullptr);
            for (const CDateTime& start : starts) {
                SCOPED_TRACE(std::string(text) + " #" + std::to_string(n) + " from " +
                             Fields(start));
                std::vector<CDateTime> listed = EnumerateOccurrences(*rule, start, n);
                // The list may be shorter than the count. "YD3 365 366 #7" from 31 December 9990
                // finds five dates: one each in 9990, 9993 and 9999, and two in the leap year
                // 9996.
                EXPECT_LE(listed.size(), static_cast<size_t>(n));
                CDateTime last = At(1999, 1, 1);
                // Some combinations have no occurrence at all: "YM2 2 4" from 31 January asks for
                // the 31st of February and of April. The return value must then be false, in step
                // with the empty list.
                ASSERT_EQ(FindLastOccurrence(*rule, start, n, last), !listed.empty());
                // back() on an empty vector is undefined, so the dates are compared only if the
                // list has an entry.
                if (!listed.empty()) {
                    EXPECT_EQ(Fields(last), Fields(listed.back()));
                }
            }
        }
    }
}

// With a count, the result is the start of the last occurrence plus the length of the event. The
// result is false only for the endless rule, and the caller's value then stays as it was.
TEST_F(XRecurrencyTest, RealisticEndTime) {
    struct Case {
        const char* name;
        const char* start;
        const char* end;
        const char* rule;
        const char* rdate;
        bool result;
        const char* expected;  // "untouched": the caller's value stays
    };
    // Across the change to daylight time the third day starts at 09:00 local, now 07:00Z, and the
    // hour's length gives 08:00Z. In the row "end that is no date" the rule is treated as one for
    // two occurrences, but its list of months is empty, so none is found and the event's own end
    // is returned.
    const Case cases[] = {
        // 09:00 to 10:00 local from 1 March, three days: 3 March 10:00 local.
        {"count", "20060301T080000Z", "20060301T090000Z", "D1 #3", nullptr, true,
         "20060303T090000Z"},
        {"count across daylight", "20060325T080000Z", "20060325T090000Z", "D1 #3", nullptr, true,
         "20060327T080000Z"},
        {"weekly", "20060301T080000Z", "20060301T090000Z", "W1 MO WE #3", nullptr, true,
         "20060308T090000Z"},
        {"never ends", "20060301T080000Z", "20060301T090000Z", "D1 #0", nullptr, false,
         "untouched"},
        // An end date stands as it is, whatever the event lasts.
        {"end date", "20060301T080000Z", "20060306T090000Z", "D1 20061231T000000Z", nullptr, true,
         "20061231T000000Z"},
        {"no recurrence", "20060301T080000Z", "20060301T090000Z", nullptr, nullptr, true,
         "20060301T090000Z"},
        {"no end time", "20060301T080000Z", nullptr, nullptr, nullptr, true, "20060301T080000Z"},
        {"unparsable rule", "20060301T080000Z", "20060301T090000Z", "X1 #3", nullptr, true,
         "20060301T090000Z"},
        // A rule without end part stands for two occurrences.
        {"rule without end", "20060301T080000Z", "20060301T090000Z", "D1", nullptr, true,
         "20060302T090000Z"},
        // Wednesday 1 March: the first two Fridays are 3 and 10 March.
        {"weekly rule without end", "20060301T080000Z", "20060301T090000Z", "W1 FR", nullptr, true,
         "20060310T090000Z"},
        // An end that is no date counts as no end part.
        {"end that is no date", "20060301T080000Z", "20060301T090000Z", "YM1 100 #3", nullptr, true,
         "20060301T090000Z"},
        // No occurrence: the event itself.
        {"count without occurrences", "20060301T080000Z", "20060301T090000Z", "MP1 1+ #3", nullptr,
         true, "20060301T090000Z"},
        // The last date plus the event's hour.
        {"recurrence dates only", "20060301T080000Z", "20060301T090000Z", nullptr,
         "20060310T080000Z", true, "20060310T090000Z"},
        {"recurrence date before the event", "20060301T080000Z", "20060301T090000Z", nullptr,
         "20060201T080000Z", true, "20060301T090000Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = Event(c.start, c.end, c.rule);
        // The dates are added to the event next to whatever rule it has; the rows that use them
        // pass no rule, so the dates alone decide.
        if (c.rdate != nullptr) {
            event->AddValue(CXCalendar::PARAM_RDATES, T(c.rdate));
        }
        // This preset is what the "untouched" row is compared with, written there as
        // 19990101T000000Z.
        CDateTime out = At(1999, 1, 1);
        EXPECT_EQ(event->GetRealisticEndTime(out), c.result);
        EXPECT_EQ(Fields(out),
                  std::string(c.expected) == "untouched" ? "19990101T000000Z" : c.expected);
    }
}

TEST_F(XRecurrencyTest, StartAndEndDateOfRecurringEvents) {
    Text start;
    Text end;
    // Three days from 1 March, one hour each: the stored end is that of the third occurrence, not
    // that of the event itself.
    auto counted = Event("20060301T080000Z", "20060301T090000Z", "D1 #3");
    EXPECT_EQ(CXUtils::GetStartAndEndDate(counted.get(), start, end), 7);
    EXPECT_EQ(ToUtf8(start), "20060301T080000Z");
    EXPECT_EQ(ToUtf8(end), "20060303T090000Z");
    EXPECT_TRUE(Logged("toolbox.utils",
                       "GetStartAndEndDate: ZVDR_DELETE_OLD_RECURRENT szDate = 20060303T090000Z"));

    // A count of 0 never ends, so GetRealisticEndTime has no date to give. The stored end is then
    // the last second of the year 9999, which still sorts after the end of any dated event.
    auto endless = Event("20060301T080000Z", "20060301T090000Z", "W1 MO #0");
    EXPECT_EQ(CXUtils::GetStartAndEndDate(endless.get(), start, end), 7);
    EXPECT_EQ(ToUtf8(end), "99991231T235959Z");
    EXPECT_TRUE(Logged("toolbox.utils",
                       "GetStartAndEndDate: ZVDR_DELETE_OLD_RECURRENT GetRealisticEndTime "
                       "Infinite"));
    EXPECT_TRUE(Logged("toolbox.utils", "GetRealisticEndTime returning maxdate"));

    // Recurrence dates without rule recur as well: the end of the last date is stored.
    auto dated = Event("20060301T080000Z", "20060301T090000Z", nullptr);
    dated->AddValue(CXCalendar::PARAM_RDATES, u"20060310T080000Z");
    // The earlier date is added second on purpose for the check below: the end must come from the
    // latest date, 10 March at 08:00Z plus one hour, and not from the one added last.
    dated->AddValue(CXCalendar::PARAM_RDATES, u"20060305T080000Z");
    EXPECT_EQ(CXUtils::GetStartAndEndDate(dated.get(), start, end), 7);
    EXPECT_EQ(ToUtf8(end), "20060310T090000Z");
}

// Only a rule that parses or a recurrence date makes an item recur. Exceptions merely take dates
// away, so an exception rule or date without either of them leaves the item single. "D0 #2" has an
// interval of 0, is refused by the factory and counts as no rule.
TEST_F(XRecurrencyTest, HasRecurrence) {
    struct Case {
        const char* name;
        const char* rule;
        const char* exRule;
        const char* rdate;
        const char* exdate;
        bool recurs;
    };
    const Case cases[] = {
        {"nothing", nullptr, nullptr, nullptr, nullptr, false},
        {"exception rule only", nullptr, "D1 #2", nullptr, "20060301T080000Z", false},
        {"unparsable rule", "D0 #2", nullptr, nullptr, nullptr, false},
        {"empty rule", "", nullptr, nullptr, nullptr, false},
        {"recurrence dates only", nullptr, nullptr, "20060301T080000Z", nullptr, true},
        {"rule", "W1 MO #2", nullptr, nullptr, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CXTodo todo;
        // Null skips the property, whereas the "empty rule" row does set it, to an empty text.
        // Both must come out as not recurring.
        if (c.rule != nullptr) {
            todo.SetValue(CXCalendar::PARAM_RRULE, T(c.rule));
        }
        if (c.exRule != nullptr) {
            todo.SetValue(CXCalendar::PARAM_EXRULE, T(c.exRule));
        }
        if (c.rdate != nullptr) {
            todo.SetValue(CXCalendar::PARAM_RDATES, T(c.rdate));
        }
        if (c.exdate != nullptr) {
            todo.SetValue(CXCalendar::PARAM_EXDATES, T(c.exdate));
        }
        auto recurrency = todo.GetRecurrency();
        // The description exists even for an item with nothing set, so callers learn from
        // HasRecurrence, not from a null pointer, that there is no recurrence.
        ASSERT_NE(recurrency, nullptr);
        EXPECT_EQ(recurrency->HasRecurrence(), c.recurs);
        // The exception rule is kept and can be read even when the item does not recur.
        EXPECT_EQ(recurrency->GetExRule() != nullptr, c.exRule != nullptr);
    }
}

// The entries are compared as texts in any order. Each match uses up one entry of the other list:
// with a, a against a, b the sizes agree and the first a is found, but nothing is left for the
// second. Different sizes are reported as such, without naming a value.
TEST_F(XRecurrencyTest, ComparesExceptionAndRecurrenceDatesAsTextLists) {
    struct Case {
        Strings mine;
        Strings theirs;
        bool equal;
        const char* line;
    };
    const std::string a = "20060301T080000Z";
    const std::string b = "20060302T080000Z";
    const Case cases[] = {
        {{a, b}, {b, a}, true, nullptr},
        {{}, {}, true, nullptr},
        {{a, a}, {a, b}, false, "Missing value 20060301T080000Z in compare list"},
        // The same instant with its zone letter in lower case is another text.
        {{a}, {"20060301T080000z"}, false, "Missing value 20060301T080000Z in compare list"},
        {{a, b}, {a}, false, "Not equal number of entries. My 2, Compare 1"},
    };
    for (const Case& c : cases) {
        for (bool exceptionDates : {true, false}) {
            SCOPED_TRACE(std::to_string(c.mine.size()) + (exceptionDates ? " exdates" : " rdates"));
            // Without this, a line logged in an earlier round could satisfy the checks of this
            // one, as both rounds of a row look for the same text.
            ClearLog();
            CXRecurrency mine;
            CXRecurrency theirs;
            std::vector<Text> mineTexts;
            std::vector<Text> theirTexts;
            for (const std::string& s : c.mine) {
                mineTexts.push_back(T(s));
            }
            for (const std::string& s : c.theirs) {
                theirTexts.push_back(T(s));
            }
            if (exceptionDates) {
                mine.SetExceptionDates(mineTexts);
                theirs.SetExceptionDates(theirTexts);
                EXPECT_EQ(mine.IsExceptionDatesEqual(theirs, At(2006, 3, 1)), c.equal);
            } else {
                mine.SetRecurrenceDates(mineTexts);
                theirs.SetRecurrenceDates(theirTexts);
                EXPECT_EQ(mine.IsRecurrenceDatesEqual(theirs, At(2006, 3, 1)), c.equal);
            }
            // Neither side has a rule, so the dates alone decide the comparison of the whole
            // descriptions, which must agree with the direct one above.
            EXPECT_EQ(mine.IsEqualTo(&theirs, At(2006, 3, 1)), c.equal);
            // Equal rows carry no line, since there is no difference to report.
            if (c.line != nullptr) {
                EXPECT_TRUE(Logged("toolbox.xrecurrency", c.line));
                EXPECT_TRUE(Logged("toolbox.xrecurrency", exceptionDates
                                                              ? "Exception dates not equal"
                                                              : "Recurrence dates not equal"));
            }
        }
    }
}

// Each row runs twice, with the texts set as recurrence rules and then as exception rules. The
// other rule is missing on both sides, which counts as equal, so the outcome rests on the pair
// under test.
TEST_F(XRecurrencyTest, ComparesRulesOfTwoDescriptions) {
    struct Case {
        const char* mine;
        const char* theirs;
        bool equal;
        const char* line;
    };
    const Case cases[] = {
        {nullptr, nullptr, true, "No RRule in either of recurrency instances"},
        {"D1 #2", nullptr, false, "No RRule in compare instance"},
        {nullptr, "D1 #2", false, "No RRule in my instance"},
        {"W1  MO #2", "W1 MO #2", true, "XRecurrency is equal"},
        {"W1 MO #2", "W1 TU #2", false, "RRULE differs. My W1 MO #2, Compare W1 TU #2"},
    };
    for (const Case& c : cases) {
        for (bool exRule : {false, true}) {
            SCOPED_TRACE(std::string(c.mine ? c.mine : "-") + (exRule ? " exrule" : " rrule"));
            ClearLog();
            CXRecurrency mine;
            CXRecurrency theirs;
            // A null text sets a null rule, which stands for a description without one. The rule
            // is moved into the setter because its pointer has a single owner.
            auto set = [exRule](CXRecurrency& r, const char* text) {
                auto rule = text ? CreateRule(T(text)) : nullptr;
                exRule ? r.SetExRule(std::move(rule)) : r.SetRRule(std::move(rule));
            };
            set(mine, c.mine);
            set(theirs, c.theirs);
            EXPECT_EQ(mine.IsEqualTo(&theirs, At(2006, 3, 1)), c.equal);
            std::string line = c.line;
            // The expected lines are written for the recurrence rule and adapted here: "No RRule
            // in my instance" becomes "No ExRule in my instance". The search is case-sensitive, so
            // "RRULE differs" stays as it is; that line comes from the rule itself, which does not
            // know in which role it is used.
            if (exRule && line.find("RRule") != std::string::npos) {
                line.replace(line.find("RRule"), 5, "ExRule");
            }
            // The category follows from who logs the line: differences between two rules are
            // reported by the rule, all others by the description. The two categories also differ
            // in their first letter, T and t.
            EXPECT_TRUE(Logged(
                line.starts_with("RRULE") ? "Toolbox.xrecurrencyrule" : "toolbox.xrecurrency",
                line));
        }
    }
    CXRecurrency alone;
    EXPECT_FALSE(alone.IsEqualTo(nullptr, At(2006, 3, 1)));
    EXPECT_TRUE(Logged("toolbox.xrecurrency", "NULL recurrency to compare to"));
}

TEST_F(XRecurrencyTest, CompareRecurrencyOfTwoItems) {
    auto a = Event("20060301T080000Z", "20060301T090000Z");
    auto b = Event("20060301T080000Z", "20060301T100000Z");
    // The events end an hour apart and still compare equal: start and recurrence count, the end
    // does not.
    EXPECT_TRUE(a->CompareRecurrency(b.get()));
    EXPECT_TRUE(Logged("toolbox.xcalendar", "CompareRecurrency"));
    EXPECT_TRUE(Logged("toolbox.xrecurrency", "XRecurrency is equal"));

    // One second is enough to make the starts differ, although neither item recurs.
    auto later = Event("20060301T080001Z");
    EXPECT_FALSE(a->CompareRecurrency(later.get()));
    EXPECT_TRUE(Logged("toolbox.xcalendar",
                       "Start date time differs. My 20060301T080000Z, Compare 20060301T080001Z"));

    // Rules written alike compare equal; rules in another order do not.
    auto weekly = Event("20060301T080000Z", nullptr, "W1 MO WE #4");
    auto spaced = Event("20060301T080000Z", nullptr, "W1  MO  WE  #4");
    auto swapped = Event("20060301T080000Z", nullptr, "W1 WE MO #4");
    EXPECT_TRUE(weekly->CompareRecurrency(spaced.get()));
    EXPECT_FALSE(weekly->CompareRecurrency(swapped.get()));
    // A rule on one side only is a difference, even with the same start.
    EXPECT_FALSE(weekly->CompareRecurrency(a.get()));

    // Without a start nothing compares equal, even without recurrence.
    CXTodo noStart;
    CXTodo other;
    other.SetValue(CXTodo::PARAM_TIME_START, u"20060301T080000Z");
    EXPECT_FALSE(noStart.CompareRecurrency(&other));
    EXPECT_TRUE(Logged("toolbox.xcalendar", "Failed to get my start date and time"));
    EXPECT_FALSE(other.CompareRecurrency(&noStart));
    EXPECT_TRUE(Logged("toolbox.xcalendar", "Failed to get compare start date and time"));
    EXPECT_FALSE(other.CompareRecurrency(nullptr));
    EXPECT_TRUE(Logged("toolbox.xcalendar", "NULL compare calendar object"));
}

}  // namespace
}  // namespace halyard
