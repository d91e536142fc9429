// Recurrence rules: factory and parsing, normalised forms, ends, estimates and comparison.
#include "toolbox/XRecurrencyRule.h"

#include <gtest/gtest.h>

#include <string>

#include "RecurrenceFixture.h"

namespace halyard {
namespace {

using testing::At;
using testing::Fields;

// The class body is empty: it gives these tests a suite name of their own and runs each of them
// with the set-up of RecurrenceTest.
class XRecurrencyRuleTest : public testing::RecurrenceTest {};

// The list of a rule as a short text: numbers separated by blanks; for groups
// "positions:weekdays" separated by ";".
std::string ListOf(const CXRecurrencyRule& rule) {
    // The blank goes in front of a number whenever the text already holds something, so the first
    // number gets none and an empty list gives an empty text.
    auto join = [](const std::vector<int32_t>& numbers) {
        std::string text;
        for (int32_t n : numbers) {
            text += (text.empty() ? "" : " ") + std::to_string(n);
        }
        return text;
    };
    // The kind picks the class for the downcast. static_cast checks nothing at run time, so
    // GetType() and the class behind the reference have to agree; a mismatch here would be
    // undefined behaviour, not a failed expectation.
    switch (rule.GetType()) {
        case CXRecurrencyRule::WEEKLY:
            return join(static_cast<const CXRecurrenceWeekly&>(rule).GetWeekdays());
        case CXRecurrencyRule::MONTHLY_BY_POSITION: {
            std::string text;
            for (const auto& g :
                 static_cast<const CXRecurrenceMonthlyByPosition&>(rule).GetGroups()) {
                // The colon is written even when both lists are empty, so the text is never empty
                // after the first group. "MP2 1+ #3" has a position and no weekdays and gives
                // "0:".
                text += (text.empty() ? "" : ";") + join(g.positions) + ":" + join(g.weekdays);
            }
            return text;
        }
        case CXRecurrencyRule::MONTHLY_BY_DAY:
            return join(static_cast<const CXRecurrenceMonthlyByDay&>(rule).GetDays());
        case CXRecurrencyRule::YEARLY_BY_MONTH:
            return join(static_cast<const CXRecurrenceYearlyByMonth&>(rule).GetMonths());
        case CXRecurrencyRule::YEARLY_BY_DAY:
            return join(static_cast<const CXRecurrenceYearlyByDay&>(rule).GetDays());
        // Daily rules carry no list and end up here. A kind added without a case of its own would
        // also yield "", and a table row expecting an empty list would then pass without checking
        // anything.
        default:
            return "";
    }
}

// One row: the text to parse, then what the getters must return, then what GetRule must write.
// kind and endKind hold the numbers of the rule's enumerations. In the rows, endKind 1 goes with
// an end starting with "#" and 0 with a date, with other digits or with no end at all.
struct ParseCase {
    const char* text;
    int32_t kind;
    int32_t interval;
    int32_t endKind;
    const char* end;
    const char* list;
    const char* normalised;
};

// Lists are held as numbers, not as they were written: MO is 0 and FR is 4, the positions 1+, 3+
// and 2- are 0, 2 and 6, the month days LD and 3- are -1 and -3. GetRule turns them back into
// text, so a row checks both directions of the conversion.
TEST_F(XRecurrencyRuleTest, ParsesAndNormalises) {
    // The first token that does not fit the list is tried as the end, and what follows it is
    // dropped: "MD1 1234 #2" has no days, the end "1234" and no count. The width that fits depends
    // on the kind: 100 is a day for YD but not a month for YM. An empty list keeps its separator
    // in the MD and YM forms, hence the two blanks in "MD1  #4", while "W2 #4" has one.
    const ParseCase cases[] = {
        {"D2 #10", 0, 2, 1, "#10", "", "D2 #10"},
        {"W1  MO  WE  #10", 1, 1, 1, "#10", "0 2", "W1 MO WE #10"},
        {"W1 MO WE FR #10", 1, 1, 1, "#10", "0 2 4", "W1 MO WE FR #10"},
        {"W2 TU 20061231T000000Z", 1, 2, 0, "20061231T000000Z", "1", "W2 TU 20061231T000000Z"},
        {"W2 #4", 1, 2, 1, "#4", "", "W2 #4"},
        {"MD1 LD 3- 15 #5", 3, 1, 1, "#5", "-1 -3 15", "MD1 LD 3- 15 #5"},
        {"MD2 3- #4", 3, 2, 1, "#4", "-3", "MD2 3- #4"},
        {"MD1 #4", 3, 1, 1, "#4", "", "MD1  #4"},
        {"MD1 0 +7 -- #2", 3, 1, 1, "#2", "0 7 0", "MD1 0- 7 0- #2"},
        {"MD1 1234 #2", 3, 1, 0, "1234", "", "MD1  1234"},
        {"MP1 1+ 2- MO FR 3+ TU #12", 2, 1, 1, "#12", "0 6:0 4;2:1", "MP1 1+ 2- MO FR 3+ TU #12"},
        {"MP1 1+ MO #6", 2, 1, 1, "#6", "0:0", "MP1 1+ MO #6"},
        {"MP2 1+ #3", 2, 2, 1, "#3", "0:", "MP2 1+  #3"},
        {"MP1 MO #4", 2, 1, 0, "", "", "MP1 "},
        {"YD1 1 100 366 #3", 5, 1, 1, "#3", "1 100 366", "YD1 1 100 366 #3"},
        {"YD1 1 1000 #3", 5, 1, 0, "1000", "1", "YD1 1 1000"},
        {"YM1 100 #3", 4, 1, 0, "100", "", "YM1  100"},
        {"YM1 6 7 #10", 4, 1, 1, "#10", "6 7", "YM1 6 7 #10"},
        {"D1 20061231T000000Z", 0, 1, 0, "20061231T000000Z", "", "D1 20061231T000000Z"},
        {"D1", 0, 1, 0, "", "", "D1 "},
        {"MD1 15", 3, 1, 0, "", "15", "MD1 15 "},
        // The prefix is trimmed as a set of characters, and the interval digits may lead with 0.
        {"DD D 007 #2", 0, 7, 1, "#2", "", "D7 #2"},
        {"MDDM3 #1", 3, 3, 1, "#1", "", "MD3  #1"},
        {"YM 6 #2", 4, 6, 1, "#2", "", "YM6  #2"},
        // A token that fits no list leaves the rule without end.
        {"W1 XX MO #3", 1, 1, 0, "", "", "W1 "},
        {"W1 MO\tWE #3", 1, 1, 0, "", "", "W1 "},
        // Only the leading run of end characters is kept.
        {"D1 #12abc", 0, 1, 1, "#12", "", "D1 #12"},
        {"D1 2006x", 0, 1, 0, "2006", "", "D1 2006"},
        // Digits beyond the 32-bit range saturate.
        {"D99999999999 #99999999999", 0, 2147483647, 1, "#99999999999", "",
         "D2147483647 #99999999999"},
    };
    for (const ParseCase& c : cases) {
        // The trace adds the rule's text to each failure message; without it a failure in the loop
        // would not tell which row it belongs to.
        SCOPED_TRACE(c.text);
        auto rule = CreateRule(T(c.text));
        // The lines below dereference the rule. ASSERT_NE leaves the whole test on a null rule, so
        // the rows after it are not run either.
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->GetType(), c.kind);
        EXPECT_EQ(rule->GetInterval(), c.interval);
        EXPECT_EQ(rule->GetEndType(), c.endKind);
        EXPECT_EQ(ToUtf8(rule->GetEndText()), c.end);
        EXPECT_EQ(ListOf(*rule), c.list);
        Text normalised;
        ASSERT_TRUE(rule->GetRule(normalised));
        EXPECT_EQ(ToUtf8(normalised), c.normalised);
    }
}

// A refused text gives a null rule, not a rule with defaults. The prefix is case-sensitive and
// must come first, so "d1" and " D1" fail. Blanks between prefix and interval are no obstacle, as
// "YM 6 #2" in the table above shows; "YM #2" fails because no digits follow them. An interval of
// 0 is refused in any width, as in "YD00".
TEST_F(XRecurrencyRuleTest, RefusesUnknownPrefixesAndZeroIntervals) {
    for (const char* text :
         {"D0 #5", "X1 #5", "d1 #5", " D1 #5", "", "D #5", "D", "W0 MO #2", "M1 #5", "MX1 #5",
          "Y1 #5", "YX1 #5", "MP #3", "MD0 1 #2", "YM #2", "YD00 1 #2", "#5"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CreateRule(T(text)), nullptr);
    }
}

// One sample of every kind: the conformance all kinds share.
TEST_F(XRecurrencyRuleTest, EveryKindRoundTripsAndEqualsItself) {
    // The start matters for the samples with an end date, whose estimate runs from it. The samples
    // with a count do not depend on it.
    const CDateTime start = At(2006, 1, 1, 10);
    for (const char* text :
         {"D2 #10", "W1 MO WE #10", "MP1 1+ 2- MO FR 3+ TU #12", "MD1 LD 3- 15 #5", "YM1 6 7 #10",
          "YD1 1 100 366 #3", "D1 20061231T000000Z", "W1 TU 20061231T000000Z",
          "MP1 1+ MO 20061231T000000Z", "MD1 15 20061231T000000Z", "YM1 6 20061231T000000Z",
          "YD1 100 20061231T000000Z"}) {
        SCOPED_TRACE(text);
        auto rule = CreateRule(T(text));
        ASSERT_NE(rule, nullptr);
        Text normalised;
        ASSERT_TRUE(rule->GetRule(normalised));
        // This holds because the samples are already written in normal form. A sample such as "MD1
        // #4" would fail here, since it comes back with two blanks.
        EXPECT_EQ(ToUtf8(normalised), text);
        auto again = CreateRule(normalised);
        ASSERT_NE(again, nullptr);
        // The second rule is parsed from the first one's output, so this also shows that GetRule
        // writes nothing the factory cannot read back.
        EXPECT_TRUE(rule->IsEqualTo(*again, start));
        Text countForm;
        ASSERT_TRUE(rule->GetRuleCountEnd(countForm, start));
        // A rule that already ends by count must keep its text. One with an end date gets its
        // estimate as the count: "D1 20061231T000000Z" spans 365 days from 1 January, both ends
        // included, and becomes "D1 #365".
        if (rule->GetEndType() == CXRecurrencyRule::END_COUNT) {
            EXPECT_EQ(countForm, normalised);
        } else {
            EXPECT_NE(ToUtf8(countForm).find('#'), std::string::npos);
            auto counted = CreateRule(countForm);
            ASSERT_NE(counted, nullptr);
            int32_t count = 0;
            ASSERT_TRUE(counted->GetEnd(count));
            EXPECT_EQ(count, rule->CalcOccurences(start));
        }
    }
}

// A count of 0 means a rule without limit. "D1 #" and "D1 ##7" get there too, as no digit follows
// the first "#". A rule with no end part at all is a different thing: it has no count and does not
// report itself infinite.
TEST_F(XRecurrencyRuleTest, EndCountAndInfinity) {
    struct Case {
        const char* text;
        bool hasCount;
        int32_t count;
        bool infinite;
    };
    const Case cases[] = {
        {"D2 #10", true, 10, false},
        {"W1 MO #0", true, 0, true},
        {"D1 #", true, 0, true},
        {"D1 ##7", true, 0, true},
        {"D1 #99999999999", true, 2147483647, false},
        {"D1", false, 0, false},
        {"D1 20061231", false, 0, false},
        {"MP1 MO #4", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto rule = CreateRule(T(c.text));
        ASSERT_NE(rule, nullptr);
        // No row expects -5, so finding it afterwards proves that GetEnd left the variable alone
        // when it returned false.
        int32_t count = -5;
        EXPECT_EQ(rule->GetEnd(count), c.hasCount);
        EXPECT_EQ(count, c.hasCount ? c.count : -5);
        EXPECT_EQ(rule->IsInfinite(), c.infinite);
    }
    auto rule = CreateRule(u"D2 #10");
    int32_t count = 0;
    rule->GetEnd(count);
    EXPECT_TRUE(Logged("Toolbox.xrecurrencyrule", "GetEnd nOccurences - 10"));
    CreateRule(u"D1")->GetEnd(count);
    EXPECT_TRUE(Logged("Toolbox.xrecurrencyrule", "GetEnd nOccurences - returning false"));
}

TEST_F(XRecurrencyRuleTest, EndDateInUtcOrLocal) {
    // December lies one hour ahead of UTC in this zone. Without a zone set here, the UTC and the
    // local result could not be told apart reliably.
    UseCentralEuropeanZone();
    auto rule = CreateRule(u"D1 20061231T080000Z");
    CDateTime end = CDateTime::Invalid();
    ASSERT_TRUE(rule->GetEnd(end, true));
    EXPECT_EQ(Fields(end), "20061231T080000Z");
    ASSERT_TRUE(rule->GetEnd(end, false));
    // Fields ends its text with Z for local values as well, so the letter says nothing about the
    // zone here; only the hour shows that the conversion took place.
    EXPECT_EQ(Fields(end), "20061231T090000Z");  // 09:00 local
    EXPECT_TRUE(Logged("Toolbox.xrecurrencyrule", "GetEnd m_szEnd - 20061231T080000Z"));
    EXPECT_TRUE(Logged("Toolbox.xrecurrencyrule", "GetEnd dtEnd - 20061231T080000 UTC"));
    EXPECT_TRUE(Logged("Toolbox.xrecurrencyrule", "GetEnd dtEnd - 20061231T090000 local"));

    // Eight digits are a date; fewer give a null date-time, still reported as an end.
    ASSERT_TRUE(CreateRule(u"D1 20061231")->GetEnd(end, true));
    EXPECT_EQ(Fields(end), "20061231T000000Z");
    ASSERT_TRUE(CreateRule(u"D1 2006123")->GetEnd(end, true));
    // The return value alone does not prove that there is a usable date: seven digits still give
    // true, and the caller has to look at the status.
    EXPECT_EQ(end.GetStatus(), CDateTime::null);

    // Count rules and rules without end leave the date untouched.
    for (const char16_t* text : {u"D1 #5", u"D1"}) {
        CDateTime untouched = At(2001, 2, 3);
        EXPECT_FALSE(CreateRule(text)->GetEnd(untouched, true));
        EXPECT_EQ(untouched, At(2001, 2, 3));
    }
    EXPECT_TRUE(Logged("Toolbox.xrecurrencyrule", "GetEnd dtEnd - returning false"));
}

// The expected values are estimates, not counts of real dates. The 1st and the 15th fall 24 times
// in 2006, yet the row expects 14: 12 months at interval 1 plus the two days listed. YM1 6 7 over
// five years gives 5 + 2 = 7 in the same way. A rule with a count returns that count.
TEST_F(XRecurrencyRuleTest, EstimatesOccurrencesPerKind) {
    struct Case {
        const char* text;
        CDateTime start;
        int32_t expected;
    };
    // Days are counted with both ends: 1 to 10 January are 10 days, at interval 2 that makes 5.
    // The times of day play no part, as a start at 10:00 and an end at midnight still give 31 for
    // January. In the row without end, 1 January 2006 lies 38718 days after 30 December 1899; the
    // day added for the closed range makes it -38717.
    const Case cases[] = {
        {"D1 20060131T000000Z", At(2006, 1, 1, 10), 31},
        {"D2 20060110T000000Z", At(2006, 1, 1, 10), 5},
        {"D7 #4", At(2006, 1, 1), 4},
        // Monday 2 January 2006; the end three weeks after the first Monday.
        {"W1 MO 20060123T000000Z", At(2006, 1, 2, 10), 3},
        // From Saturday 7 January the first Monday is 9 January.
        {"W1 MO 20060130T000000Z", At(2006, 1, 7, 10), 3},
        // The number of weekdays plays no part.
        {"W1 MO TU WE 20060130T000000Z", At(2006, 1, 7, 10), 3},
        {"W2 MO 20060130T000000Z", At(2006, 1, 7, 10), 2},
        // 365 days: 12 months, 1 year.
        {"MD1 1 15 20061231T000000Z", At(2006, 1, 1, 10), 14},
        {"MP2 1+ MO 20061231T000000Z", At(2006, 1, 1, 10), 7},
        {"YM1 6 7 20101231T000000Z", At(2006, 1, 1), 7},
        {"YD1 1 100 20061231T000000Z", At(2006, 1, 1), 3},
        // Without end date the rule counts against 30 December 1899.
        {"D1", At(2006, 1, 1), -38717},
        // No overflow for the largest interval.
        {"D2147483647 20061231T000000Z", At(2006, 1, 1), 1},
        {"MD2147483647 1 2 20061231T000000Z", At(2006, 1, 1), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto rule = CreateRule(T(c.text));
        ASSERT_NE(rule, nullptr);
        EXPECT_EQ(rule->CalcOccurences(c.start), c.expected);
    }
}

TEST_F(XRecurrencyRuleTest, EstimateLogsItsSteps) {
    CreateRule(u"D1 20060131T000000Z")->CalcOccurences(At(2006, 1, 1, 10));
    const std::string daily = "toolbox.recurrence.daily";
    EXPECT_TRUE(Logged(daily, "Supplied start date: 2006-01-01"));
    EXPECT_TRUE(Logged(daily, "End date: 2006-01-31"));
    // This figure already includes the first day: 1 to 31 January are 30 days apart and are logged
    // as 31.
    EXPECT_TRUE(Logged(daily, "Total number of days: 31"));
    EXPECT_TRUE(Logged(daily, "Interval: 1"));
    EXPECT_TRUE(Logged(daily, "Calculated occurences: 31"));

    CreateRule(u"W1 MO 20060130T000000Z")->CalcOccurences(At(2006, 1, 7, 10));
    const std::string weekly = "toolbox.recurrence.weekly";
    EXPECT_TRUE(Logged(weekly, "CalcOccurences"));
    EXPECT_TRUE(Logged(weekly, "Supplied start date: 2006-01-07, SA"));
    EXPECT_TRUE(Logged(weekly, "First occurence date: 2006-01-09, MO"));
    EXPECT_TRUE(Logged(weekly, "End date: 2006-01-30, MO"));
    // Unlike the daily figure, this is the plain difference between 9 and 30 January, with no day
    // added. 21 days make 3 weeks, so the Monday on which the rule ends adds nothing.
    EXPECT_TRUE(Logged(weekly, "Number of days: 21"));
    EXPECT_TRUE(Logged(weekly, "Number of Weeks: 3"));
    EXPECT_TRUE(Logged(weekly, "Calculated occurences: 3"));
}

// GetRuleCountEnd keeps interval and list and replaces an end date by "#" and the estimate. A
// change to CalcOccurences therefore changes these texts too.
TEST_F(XRecurrencyRuleTest, CountEndForms) {
    // 1 January 2006 is a Sunday. The weekly row thus counts from Monday the 2nd: 21 days to the
    // 23rd, 3 weeks, "#3".
    const CDateTime start = At(2006, 1, 1, 10);
    struct Case {
        const char* text;
        const char* countForm;
    };
    const Case cases[] = {
        {"D1 20060131T000000Z", "D1 #31"},
        {"W1 MO 20060123T000000Z", "W1 MO #3"},
        {"MP2 1+ MO 20061231T000000Z", "MP2 1+ MO #7"},
        {"MD1 1 15 20061231T000000Z", "MD1 1 15 #14"},
        {"YM1 6 7 20061231T000000Z", "YM1 6 7 #3"},
        {"YD1 1 100 20061231T000000Z", "YD1 1 100 #3"},
        {"W1 MO WE #4", "W1 MO WE #4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Text form;
        ASSERT_TRUE(CreateRule(T(c.text))->GetRuleCountEnd(form, start));
        EXPECT_EQ(ToUtf8(form), c.countForm);
    }
}

// Both rules are brought to their normalised texts and these are compared, so spacing disappears
// while the order of a list remains. If one side ends by date and the other by count, the dated
// one is first turned into its count form, which is why a start has to be passed in.
TEST_F(XRecurrencyRuleTest, ComparesNormalisedTexts) {
    struct Case {
        const char* mine;
        const char* theirs;
        bool equal;
    };
    const CDateTime start = At(2006, 1, 1, 10);
    // Rows with mixed ends stand in both orders because either side may be the one to transform.
    // From 1 January, an end on the 31st gives 31 and matches "#31"; an end on the 30th gives 30
    // and does not.
    const Case cases[] = {
        // End dates of the same day compare equal whatever their times.
        {"D1 20061231T080000Z", "D1 20061231T230000Z", true},
        {"D1 20061231", "D1 20061231T120000Z", true},
        {"D1 20061231T080000Z", "D1 20061230T080000Z", false},
        {"W1 TU 20061231T080000Z", "W1 TH 20061231T080000Z", false},
        {"W1 TU TH 20061231T080000Z", "W1 TU TH 20061231T000000Z", true},
        // Blanks do not matter; the order of a list does.
        {"W1  MO  WE #4", "W1 MO WE #4", true},
        {"W1 MO WE #4", "W1 WE MO #4", false},
        {"D1 #10", "D2 #10", false},
        {"D1 #10", "D1 #11", false},
        {"D1", "D1 ", true},
        // Across end kinds the estimate stands for the end date.
        {"D1 20060131T000000Z", "D1 #31", true},
        {"D1 #31", "D1 20060131T000000Z", true},
        {"D1 20060130T000000Z", "D1 #31", false},
        {"W1 MO 20060123T000000Z", "W1 MO #3", true},
        // Different kinds never compare equal.
        {"D1 #5", "W1 #5", false},
        {"MD1 1 #5", "MP1 1+ MO #5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mine) + " / " + c.theirs);
        auto mine = CreateRule(T(c.mine));
        auto theirs = CreateRule(T(c.theirs));
        ASSERT_NE(mine, nullptr);
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(mine->IsEqualTo(*theirs, start), c.equal);
    }
    const std::string category = "Toolbox.xrecurrencyrule";
    // These lines stem from rows of the loop above and are looked up once it is over, so the log
    // must not be cleared in between. The 0 and 1 in the next message are the type numbers of the
    // D and W rules.
    EXPECT_TRUE(Logged(category, "RRULE differs. My W1 MO WE #4, Compare W1 WE MO #4"));
    EXPECT_TRUE(Logged(category, "Comparing different rule types. My 0, Compare 1"));
    EXPECT_TRUE(Logged(category,
                       "Comparing RRULE with different end types. Transforming rule into "
                       "occurences end"));
    EXPECT_TRUE(Logged(category, "RRULE is equal"));
}

}  // namespace
}  // namespace halyard
