/*
 * Checks CDateTime, which pairs a day count in m_dt with a status of valid, null or invalid. The
 * tests build values from calendar fields, raw doubles and Unix seconds, then look at them through
 * getters, operators and text forms. Day 0 is 30 December 1899; before it the fraction still
 * counts forward from midnight, so the raw number does not grow evenly with time. One test
 * switches the process-wide time locale and has to put it back.
 */
#include "toolbox/VariantTime.h"

#include <gtest/gtest.h>

#include <clocale>

namespace halyard {
namespace {

TEST(DateTimeTest, DefaultIsTheValidZeroDate) {
    CDateTime dt;
    EXPECT_EQ(dt.GetStatus(), CDateTime::valid);
    EXPECT_EQ(dt.m_dt, 0.0);
    EXPECT_EQ(dt.FormatUtcText(), u"18991230T000000Z");
    EXPECT_EQ(CDateTime::Null().GetStatus(), CDateTime::null);
    EXPECT_EQ(CDateTime::Invalid().GetStatus(), CDateTime::invalid);
}

TEST(DateTimeTest, SetDateTimeValidatesEveryField) {
    CDateTime dt;
    EXPECT_EQ(dt.SetDateTime(2006, 3, 15, 14, 30, 5), 0);
    EXPECT_TRUE(dt.IsValid());
    EXPECT_EQ(dt.GetYear(), 2006);
    EXPECT_EQ(dt.GetMonth(), 3);
    EXPECT_EQ(dt.GetDay(), 15);
    EXPECT_EQ(dt.GetHour(), 14);
    EXPECT_EQ(dt.GetMinute(), 30);
    EXPECT_EQ(dt.GetSecond(), 5);
    EXPECT_EQ(dt.GetDayOfWeek(), 3);
    EXPECT_EQ(dt.GetDayOfYear(), 31 + 28 + 15);

    // Each row spoils one field and keeps the others acceptable. The year 99 lies just below the
    // first supported year, 100.
    const int bad[][6] = {{99, 1, 1, 0, 0, 0},    {2006, 13, 1, 0, 0, 0}, {2006, 2, 30, 0, 0, 0},
                          {2006, 1, 1, -1, 0, 0}, {2006, 1, 1, 0, 60, 0}, {2006, 1, 1, 0, 0, -1}};
    for (const auto& f : bad) {
        SCOPED_TRACE(::testing::Message() << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3]
                                          << ":" << f[4] << ":" << f[5]);
        // The date starts out valid, so the checks show that a refused call does not keep the old
        // value: the getters give -1 and the text is empty.
        CDateTime d(2006, 1, 1, 0, 0, 0);
        EXPECT_EQ(d.SetDateTime(f[0], f[1], f[2], f[3], f[4], f[5]), 1);
        EXPECT_EQ(d.GetStatus(), CDateTime::invalid);
        EXPECT_EQ(d.GetYear(), -1);
        EXPECT_EQ(d.FormatUtcText(), u"");
    }
}

TEST(DateTimeTest, ArithmeticRunsOnTheLinearScaleAcrossTheEpoch) {
    const CDateTime early(1899, 12, 30, 3, 0, 0);
    // 03:00 on day 0 is 0.125, and taking off 0.25 gives -0.125 on an even scale. That is 0.875
    // into day -1, which is stored as -(1 + 0.875) = -1.875. Subtracting the raw numbers would
    // give 03:00 on the wrong side of midnight.
    const CDateTime moved = early - 0.25;  // six hours back: 29 December 21:00
    EXPECT_EQ(moved.FormatUtcText(), u"18991229T210000Z");
    EXPECT_DOUBLE_EQ(moved.m_dt, -1.875);
    EXPECT_NEAR(early - moved, 0.25, 1e-12);
    EXPECT_EQ((moved + 0.25).FormatUtcText(), u"18991230T030000Z");

    // Ordering follows time, not the raw value: 06:00 (-1.25) is before 18:00 (-1.75).
    const CDateTime morning(1899, 12, 29, 6, 0, 0);
    const CDateTime evening(1899, 12, 29, 18, 0, 0);
    EXPECT_LT(morning, evening);
    EXPECT_GT(morning.m_dt, evening.m_dt);
    EXPECT_NEAR(evening - morning, 0.5, 1e-12);
    EXPECT_LT(evening, CDateTime());

    CDateTime span(2006, 3, 31, 12, 0, 0);
    span += 1.0;
    EXPECT_EQ(span.FormatUtcText(), u"20060401T120000Z");
}

TEST(DateTimeTest, ArithmeticKeepsStatusAndRange) {
    EXPECT_EQ((CDateTime::Null() + 1.0).GetStatus(), CDateTime::null);
    EXPECT_EQ((CDateTime::Invalid() - 1.0).GetStatus(), CDateTime::invalid);
    // One day past the last supported date, or before the first, turns the result invalid and does
    // not wrap. Six hours back from noon on the first day still lies inside the range.
    EXPECT_EQ((CDateTime(9999, 12, 31, 0, 0, 0) + 1.0).GetStatus(), CDateTime::invalid);
    EXPECT_EQ((CDateTime(100, 1, 1, 0, 0, 0) - 1.0).GetStatus(), CDateTime::invalid);
    EXPECT_TRUE((CDateTime(100, 1, 1, 12, 0, 0) - 0.25).IsValid());
}

TEST(DateTimeTest, EqualityNeedsTheSameStatusAndValue) {
    // 1 January 2006 is 38718 days after 30 December 1899. The next check keeps that number and
    // changes the status alone.
    EXPECT_EQ(CDateTime(2006, 1, 1, 0, 0, 0), CDateTime(38718.0, CDateTime::valid));
    EXPECT_NE(CDateTime(38718.0, CDateTime::valid), CDateTime(38718.0, CDateTime::null));
    EXPECT_NE(CDateTime(2006, 1, 1, 0, 0, 0), CDateTime(2006, 1, 1, 0, 0, 1));
}

TEST(DateTimeTest, FormatsThroughTheCLibraryAndAsUtcText) {
    const char* previous = std::setlocale(LC_TIME, nullptr);
    // The name must be copied, because the next setlocale call may overwrite the string it points
    // to.
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_TIME, "C");
    const CDateTime dt(2006, 3, 15, 14, 30, 0);
    EXPECT_EQ(dt.Format("%x %X"), u"03/15/06 14:30:00");
    EXPECT_EQ(dt.Format("%A %j"), u"Wednesday 074");
    EXPECT_EQ(dt.FormatUtcText(), u"20060315T143000Z");
    // The UTC text keeps four year digits, so that the reader reads the same date back.
    EXPECT_EQ(CDateTime(999, 12, 31, 23, 59, 59).FormatUtcText(), u"09991231T235959Z");
    EXPECT_EQ(CDateTime::Null().Format("%Y"), u"");
    std::setlocale(LC_TIME, saved.c_str());
}

TEST(DateTimeTest, FromUtcTimeT) {
    EXPECT_EQ(CDateTime::FromUtcTimeT(0).FormatUtcText(), u"19700101T000000Z");
    // 1142433000 seconds are 13222 full days and 52200 seconds, and 52200 seconds are 14:30.
    EXPECT_EQ(CDateTime::FromUtcTimeT(1142433000).FormatUtcText(), u"20060315T143000Z");
}

}  // namespace
}  // namespace halyard
