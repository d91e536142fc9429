/*
 * Checks the conversion between calendar fields and the DATE day count in both directions. Day 0
 * is 30 December 1899, whole numbers count days from there and the fraction is the time of day.
 * The tests loop over tables of cases whose field records come from one helper. Where a conversion
 * is refused, the tests also require the output variable to keep its old content, so outputs start
 * from a recognisable value.
 */
#include "platform/SystemTime.h"

#include <gtest/gtest.h>

#include <iomanip>
#include <limits>

namespace halyard {
namespace {

// The weekday is not set here, so a comparison with a converted value must first fill it in or
// clear it.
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
    // Counted from Sunday as 0: 30 December 1899 was a Saturday, hence 6 for day 0.
    int dayOfWeek;
    DATE value;
};

TEST(VariantTimeTest, KnownDatesConvertBothWays) {
    // Worked case: -1.25 is day -1 (29 December) plus a quarter of a day forward, so 06:00 on the
    // 29th and not 18:00 on the 28th, which is -2.75.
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
        // This start value is no expected result, so a conversion that succeeds without writing is
        // noticed.
        DATE value = 1234.5;
        ASSERT_TRUE(SystemTimeToVariantTime(c.fields, &value));
        // 1e-9 of a day is about 0.09 milliseconds, far finer than the one-second resolution.
        EXPECT_NEAR(value, c.value, 1e-9);
        SystemTime back;
        ASSERT_TRUE(VariantTimeToSystemTime(c.value, &back));
        SystemTime expected = c.fields;
        // The input carries no weekday, but the way back computes one.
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
    // The counterpart of the refused 29 February 1900: a century year is a leap year only when 400
    // divides it.
    EXPECT_TRUE(SystemTimeToVariantTime(Fields(2000, 2, 29), &value));
}

TEST(VariantTimeTest, MillisecondsAndWeekdayOfTheInputAreIgnored) {
    // 999 ms would add about 0.0000116 days, well above the tolerance, and 6 is the wrong weekday
    // for this Wednesday, so using either would show.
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
    // In the third case 14.5 * 3600 - 0.4 is 52199.6 seconds, which rounds to 52200, exactly
    // 14:30:00.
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
        // The expected records leave the weekday at its default, so the computed one is cleared
        // before comparing.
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

}  // namespace
}  // namespace halyard
