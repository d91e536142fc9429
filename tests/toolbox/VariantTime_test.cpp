#include "toolbox/VariantTime.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <iomanip>
#include <limits>

namespace halyard {
namespace {

SystemTime Fields(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SystemTime st;
    st.wYear = static_cast<uint16_t>(y);
    st.wMonth = static_cast<uint16_t>(mo);
    st.wDay = static_cast<uint16_t>(d);
    st.wHour = static_cast<uint16_t>(h);
    st.wMinute = static_cast<uint16_t>(mi);
    st.wSecond = static_cast<uint16_t>(s);
    st.wMilliseconds = static_cast<uint16_t>(ms);
    return st;
}

struct KnownDate {
    SystemTime fields;
    int dayOfWeek;
    DATE value;
};

TEST(VariantTimeTest, KnownDatesConvertBothWays) {
    const KnownDate cases[] = {
        {Fields(1899, 12, 30), 6, 0.0},
        {Fields(1899, 12, 31), 0, 1.0},
        {Fields(1900, 1, 1), 1, 2.0},
        {Fields(1899, 12, 30, 18), 6, 0.75},
        // Before the epoch the fraction counts forward from the start of the (negative) day.
        {Fields(1899, 12, 29), 5, -1.0},
        {Fields(1899, 12, 29, 6), 5, -1.25},
        {Fields(1899, 12, 28, 18), 4, -2.75},
        {Fields(1800, 1, 1), 3, -36522.0},
        {Fields(100, 1, 1), 5, -657434.0},
        {Fields(2006, 3, 15, 14, 30), 3, 38791.0 + 14.5 / 24},
        {Fields(2004, 2, 29), 0, 38046.0},
        {Fields(9999, 12, 31, 23, 59, 59), 5, kMaxDateTime},
    };
    for (const KnownDate& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fields.wYear << "-" << c.fields.wMonth << "-"
                                          << c.fields.wDay << " " << c.fields.wHour);
        DATE value = 1234.5;
        ASSERT_TRUE(SystemTimeToVariantTime(c.fields, &value));
        EXPECT_NEAR(value, c.value, 1e-9);
        SystemTime back;
        ASSERT_TRUE(VariantTimeToSystemTime(c.value, &back));
        SystemTime expected = c.fields;
        expected.wDayOfWeek = static_cast<uint16_t>(c.dayOfWeek);
        EXPECT_EQ(back, expected);
    }
}

TEST(VariantTimeTest, FieldsOutsideTheCalendarAreRefused) {
    const SystemTime cases[] = {
        Fields(99, 12, 31),        Fields(10000, 1, 1),          Fields(2006, 0, 1),
        Fields(2006, 13, 1),       Fields(2006, 1, 0),           Fields(2006, 2, 29),
        Fields(1900, 2, 29),       Fields(2006, 4, 31),          Fields(2006, 1, 1, 24),
        Fields(2006, 1, 1, 0, 60), Fields(2006, 1, 1, 0, 0, 60),
    };
    for (const SystemTime& st : cases) {
        SCOPED_TRACE(::testing::Message() << st.wYear << "-" << st.wMonth << "-" << st.wDay << " "
                                          << st.wHour << ":" << st.wMinute << ":" << st.wSecond);
        DATE value = 42.0;
        EXPECT_FALSE(SystemTimeToVariantTime(st, &value));
        EXPECT_EQ(value, 42.0);
    }
    DATE value = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(Fields(2000, 2, 29), &value));
}

TEST(VariantTimeTest, MillisecondsAndWeekdayOfTheInputAreIgnored) {
    SystemTime st = Fields(2006, 3, 15, 14, 30, 0, 999);
    st.wDayOfWeek = 6;
    DATE value = 0;
    ASSERT_TRUE(SystemTimeToVariantTime(st, &value));
    EXPECT_NEAR(value, 38791.0 + 14.5 / 24, 1e-9);
}

struct Rounding {
    DATE value;
    SystemTime expected;
};

TEST(VariantTimeTest, RoundsToTheNearestWholeSecond) {
    const double second = 1.0 / 86400;
    const Rounding cases[] = {
        {0.49 * second, Fields(1899, 12, 30, 0, 0, 0)},
        {0.51 * second, Fields(1899, 12, 30, 0, 0, 1)},
        {38791.0 + (14.5 * 3600 - 0.4) * second, Fields(2006, 3, 15, 14, 30, 0)},
        // 23:59:59.6 rounds into the next day.
        {38791.0 + (86399.6) * second, Fields(2006, 3, 16, 0, 0, 0)},
        // 29 December 1899 23:59:59.7 rounds to 30 December 00:00:00 (day 0).
        {-1.0 - 86399.7 * second, Fields(1899, 12, 30, 0, 0, 0)},
        {-1.0 - 86399.2 * second, Fields(1899, 12, 29, 23, 59, 59)},
        // -0.5 is the same instant as 0.5: noon of day 0.
        {-0.5, Fields(1899, 12, 30, 12, 0, 0)},
    };
    for (const Rounding& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::setprecision(17) << c.value);
        SystemTime st;
        ASSERT_TRUE(VariantTimeToSystemTime(c.value, &st));
        st.wDayOfWeek = 0;
        EXPECT_EQ(st, c.expected);
    }
}

TEST(VariantTimeTest, ValuesWithoutCalendarFieldsAreRefused) {
    const double second = 1.0 / 86400;
    const DATE cases[] = {
        std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
        kMinDateTime - 1.0,
        // 9999-12-31 23:59:59.6 rounds past the last representable second.
        2958465.0 + 86399.6 * second,
        1e300,
    };
    for (DATE value : cases) {
        SCOPED_TRACE(value);
        SystemTime st = Fields(2000, 1, 1);
        EXPECT_FALSE(VariantTimeToSystemTime(value, &st));
        EXPECT_EQ(st, Fields(2000, 1, 1));
    }
}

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

    const int bad[][6] = {{99, 1, 1, 0, 0, 0},    {2006, 13, 1, 0, 0, 0}, {2006, 2, 30, 0, 0, 0},
                          {2006, 1, 1, -1, 0, 0}, {2006, 1, 1, 0, 60, 0}, {2006, 1, 1, 0, 0, -1}};
    for (const auto& f : bad) {
        SCOPED_TRACE(::testing::Message() << f[0] << "-" << f[1] << "-" << f[2] << " " << f[3]
                                          << ":" << f[4] << ":" << f[5]);
        CDateTime d(2006, 1, 1, 0, 0, 0);
        EXPECT_EQ(d.SetDateTime(f[0], f[1], f[2], f[3], f[4], f[5]), 1);
        EXPECT_EQ(d.GetStatus(), CDateTime::invalid);
        EXPECT_EQ(d.GetYear(), -1);
        EXPECT_EQ(d.FormatUtcText(), u"");
    }
}

TEST(DateTimeTest, ArithmeticRunsOnTheLinearScaleAcrossTheEpoch) {
    const CDateTime early(1899, 12, 30, 3, 0, 0);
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
    EXPECT_EQ((CDateTime(9999, 12, 31, 0, 0, 0) + 1.0).GetStatus(), CDateTime::invalid);
    EXPECT_EQ((CDateTime(100, 1, 1, 0, 0, 0) - 1.0).GetStatus(), CDateTime::invalid);
    EXPECT_TRUE((CDateTime(100, 1, 1, 12, 0, 0) - 0.25).IsValid());
}

TEST(DateTimeTest, EqualityNeedsTheSameStatusAndValue) {
    EXPECT_EQ(CDateTime(2006, 1, 1, 0, 0, 0), CDateTime(38718.0, CDateTime::valid));
    EXPECT_NE(CDateTime(38718.0, CDateTime::valid), CDateTime(38718.0, CDateTime::null));
    EXPECT_NE(CDateTime(2006, 1, 1, 0, 0, 0), CDateTime(2006, 1, 1, 0, 0, 1));
}

TEST(DateTimeTest, FormatsThroughTheCLibraryAndAsUtcText) {
    const char* previous = std::setlocale(LC_TIME, nullptr);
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
    EXPECT_EQ(CDateTime::FromUtcTimeT(1142433000).FormatUtcText(), u"20060315T143000Z");
}

}  // namespace
}  // namespace halyard
