/*
 * Checks how a time zone record is made from a POSIX rule text, from a TZif file and from the
 * environment. The rule tests parse text directly, while the fixture tests write small zone files
 * to a temporary folder, point TZ and TZDIR at them and ask for the machine's zone. Biases are
 * minutes to add to local time to reach UTC, so zones east of Greenwich are negative. The
 * installed zone, the installed clock and the environment variables are process-wide, so tests
 * that change them put them back.
 */
#include "platform/TimeZone.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "support/ZoneAndClock.h"

namespace halyard {
namespace {

using testing::ZoneRule;

struct RuleCase {
    const char* rule;
    int32_t bias;
    // Added to the bias while daylight time holds: -630 with -30 gives -660, which is UTC+11.
    int32_t daylightBias;
    // Week form, not a fixed date: month, week of the month (5 means the last), weekday from
    // Sunday as 0, then the time. A month of 0 means the zone has no daylight time.
    SystemTime daylight;
    SystemTime standard;
    const char16_t* standardName;
    const char16_t* daylightName;
};

TEST(TimeZoneTest, PosixRulesGiveTheZoneRecord) {
    // Worked cases for times beyond the day: M3.5.0/-1 is one hour before Sunday 00:00, so
    // Saturday (6) at 23:00, and M3.4.4/26 is 26 hours into Thursday, so Friday (5) at 02:00. A
    // rule without a time means 02:00.
    const RuleCase cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, ZoneRule(3, 5, 0, 2), ZoneRule(10, 5, 0, 3),
         u"CET", u"CEST"},
        {"EST5EDT,M3.2.0,M11.1.0", 300, -60, ZoneRule(3, 2, 0, 2), ZoneRule(11, 1, 0, 2), u"EST",
         u"EDT"},
        // Southern: daylight from October to April.
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60, ZoneRule(10, 1, 0, 2), ZoneRule(4, 1, 0, 3),
         u"AEST", u"AEDT"},
        // No rules after the daylight name: the POSIX default rules.
        {"EST5EDT", 300, -60, ZoneRule(3, 2, 0, 2), ZoneRule(11, 1, 0, 2), u"EST", u"EDT"},
        // An explicit daylight offset and minutes.
        {"<+0330>-3:30<+0430>-4:30,M3.4.0/0,M9.4.0/23:30", -210, -60, ZoneRule(3, 4, 0, 0),
         ZoneRule(9, 4, 0, 23, 30), u"+0330", u"+0430"},
        {"LHST-10:30LHDT-11,M10.1.0,M4.1.0", -630, -30, ZoneRule(10, 1, 0, 2), ZoneRule(4, 1, 0, 2),
         u"LHST", u"LHDT"},
        // Transition times beyond the day move to the neighbouring weekday.
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 120, -60, ZoneRule(3, 5, 6, 23), ZoneRule(10, 5, 0, 0),
         u"-02", u"-01"},
        {"IST-2IDT,M3.4.4/26,M10.5.0", -120, -60, ZoneRule(3, 4, 5, 2), ZoneRule(10, 5, 0, 2),
         u"IST", u"IDT"},
        {"UTC0", 0, 0, SystemTime{}, SystemTime{}, u"UTC", u""},
        {"<+0545>-5:45", -345, 0, SystemTime{}, SystemTime{}, u"+0545", u""},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.rule);
        TimeZoneInformation zone;
        ASSERT_TRUE(ParsePosixTimeZone(c.rule, &zone));
        EXPECT_EQ(zone.Bias, c.bias);
        // The whole standard offset sits in Bias, so this one stays zero.
        EXPECT_EQ(zone.StandardBias, 0);
        EXPECT_EQ(zone.DaylightBias, c.daylightBias);
        EXPECT_EQ(zone.DaylightDate, c.daylight);
        EXPECT_EQ(zone.StandardDate, c.standard);
        EXPECT_EQ(zone.StandardName, c.standardName);
        EXPECT_EQ(zone.DaylightName, c.daylightName);
    }
}

TEST(TimeZoneTest, MalformedRulesAreRefused) {
    // Among the cases are names that are too short, a month, week or weekday out of range, only
    // one of the two transition rules, and trailing text.
    for (const char* rule :
         {"", "CET", "1CET", "CE-1", "CET-1CEST,M3.5", "CET-1CEST,M13.1.0,M10.5.0",
          "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M3.5.0",
          "CET-1 trailing", "<CET-1", "CET-1:99", "CET-1CEST,M3.5.0,M10.5.0/x"}) {
        SCOPED_TRACE(rule);
        TimeZoneInformation zone;
        // An arbitrary mark: a refused rule must leave the caller's record as it was.
        zone.Bias = 17;
        EXPECT_FALSE(ParsePosixTimeZone(rule, &zone));
        EXPECT_EQ(zone.Bias, 17);
    }
}

TEST(TimeZoneTest, JulianDayRulesBecomeTheWeekFormOfTheCurrentYear) {
    // 2006: J60 is 1 March (the first Wednesday), day 0 is 1 January (the first Sunday).
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 1 June 2006.
    tm.tm_year = 106;
    tm.tm_mon = 5;
    tm.tm_mday = 1;
    // A day-of-year rule has no weekday of its own, so the parser needs a year, which it takes
    // from the installed clock.
    SetClockForTests(std::make_shared<FixedClock>(timegm(&tm)));
    TimeZoneInformation zone;
    ASSERT_TRUE(ParsePosixTimeZone("AAA0BBB,J60/0,0/1", &zone));
    EXPECT_EQ(zone.DaylightDate, ZoneRule(3, 1, 3, 0));
    EXPECT_EQ(zone.StandardDate, ZoneRule(1, 1, 0, 1));
    // In a leap year Jn still skips 29 February: J60 is 1 March 2008, a Saturday.
    tm.tm_year = 108;
    SetClockForTests(std::make_shared<FixedClock>(timegm(&tm)));
    ASSERT_TRUE(ParsePosixTimeZone("AAA0BBB,J60/0,J365", &zone));
    EXPECT_EQ(zone.DaylightDate, ZoneRule(3, 1, 6, 0));
    // J365 is 31 December, in 2008 the last Wednesday of the month, hence week 5 and weekday 3. No
    // time is given, so it is 02:00.
    EXPECT_EQ(zone.StandardDate, ZoneRule(12, 5, 3, 2));
    SetClockForTests(nullptr);
}

// Builds TZif files in a temporary folder.
class ZoneFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep test programs that run side by side out of each
        // other's folder.
        m_dir = std::filesystem::temp_directory_path() /
                ("halyard-tz-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        const char* tz = std::getenv("TZ");
        // An unset variable is kept apart from an empty one, because an empty TZ has a meaning of
        // its own (UTC). The text is copied since a later setenv may invalidate the pointer.
        m_savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        const char* tzdir = std::getenv("TZDIR");
        m_savedTzDir = tzdir ? std::optional<std::string>(tzdir) : std::nullopt;
    }
    // Runs after a failed assertion too, so a broken test does not hand its zone or environment to
    // the next one.
    void TearDown() override {
        Restore("TZ", m_savedTz);
        Restore("TZDIR", m_savedTzDir);
        SetTimeZoneForTests(std::nullopt);
        std::filesystem::remove_all(m_dir);
    }
    static void Restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

    // TZif numbers are big-endian. The cast to unsigned gives negative offsets their two's
    // complement bytes: -18000 becomes FF FF B9 B0.
    static void Put32(std::string& s, int32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> shift) & 0xFF));
        }
    }
    // A TZif file with one transition to a local time type of `utOffset` seconds named `name`,
    // and `footer` (version 2) or none (version 1).
    std::string ZoneFile(const std::string& fileName, int32_t utOffset, const std::string& name,
                         const char* footer) {
        std::string block;
        Put32(block, 0);                                      // isutcnt
        Put32(block, 0);                                      // isstdcnt
        Put32(block, 0);                                      // leapcnt
        Put32(block, 1);                                      // timecnt
        Put32(block, 2);                                      // typecnt
        // The four bytes of "LMT" with its null, plus the name and its null: 8 for "CET".
        Put32(block, static_cast<int32_t>(name.size() + 5));  // charcnt
        std::string data;
        Put32(data, 1000);  // transition time
        // Index into the types below, so the named type holds from the transition on.
        data.push_back(1);  // to type 1
        Put32(data, 0);     // type 0: UTC, "LMT"
        data.push_back(0);
        data.push_back(0);
        Put32(data, utOffset);  // type 1
        data.push_back(0);
        // Offset of the name in the character block, just behind "LMT" and its null.
        data.push_back(4);
        data += std::string("LMT") + '\0' + name + '\0';
        // Four magic bytes, the version and 15 reserved bytes; with the six counts the header is
        // 44 bytes long.
        std::string file = std::string("TZif") + (footer ? '2' : '\0') + std::string(15, '\0');
        file += block + data;
        if (footer) {
            std::string file2 = std::string("TZif2") + std::string(15, '\0') + block;
            // The version 2 block carries 64-bit transition times.
            std::string data2;
            // High and low half of the 64-bit transition time 1000.
            Put32(data2, 0);
            Put32(data2, 1000);
            // Skips the 32-bit transition time; the rest has the same layout in both versions.
            data2 += data.substr(4);
            // The footer stands between two newlines, so an empty one leaves just the newlines.
            file += file2 + data2 + "\n" + footer + "\n";
        }
        const std::filesystem::path path = m_dir / fileName;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned.
        std::ofstream(path, std::ios::binary) << file;
        return path.string();
    }

    std::filesystem::path m_dir;
    std::optional<std::string> m_savedTz;
    std::optional<std::string> m_savedTzDir;
};

TEST_F(ZoneFileTest, FooterRuleOfAVersion2File) {
    const std::string path = ZoneFile("Europe/Berlin", 3600, "CET", "CET-1CEST,M3.5.0,M10.5.0/3");
    TimeZoneInformation zone;
    ASSERT_TRUE(ReadZoneFile(path, &zone));
    EXPECT_EQ(zone.Bias, -60);
    EXPECT_EQ(zone.DaylightBias, -60);
    EXPECT_EQ(zone.DaylightDate, ZoneRule(3, 5, 0, 2));
    EXPECT_EQ(zone.StandardDate, ZoneRule(10, 5, 0, 3));
}

TEST_F(ZoneFileTest, WithoutFooterTheLastOffsetHolds) {
    TimeZoneInformation zone;
    // -18000 seconds east of UTC is 300 minutes to add. Likewise 19800 seconds below gives -330.
    ASSERT_TRUE(ReadZoneFile(ZoneFile("v1", -18000, "EST", nullptr), &zone));
    EXPECT_EQ(zone.Bias, 300);
    EXPECT_EQ(zone.StandardName, u"EST");
    EXPECT_EQ(zone.DaylightDate.wMonth, 0);
    // An empty footer counts like none: the type of the last transition decides.
    ASSERT_TRUE(ReadZoneFile(ZoneFile("empty-footer", 19800, "IST", ""), &zone));
    EXPECT_EQ(zone.Bias, -330);
}

TEST_F(ZoneFileTest, FilesThatAreNotZonesAreRefused) {
    TimeZoneInformation zone;
    zone.Bias = 17;
    EXPECT_FALSE(ReadZoneFile((m_dir / "missing").string(), &zone));
    std::ofstream(m_dir / "text") << "CET-1CEST,M3.5.0,M10.5.0/3\n";
    EXPECT_FALSE(ReadZoneFile((m_dir / "text").string(), &zone));
    // A header whose counts run past the end.
    std::string truncated = ZoneFile("cut", 3600, "CET", nullptr);
    // The header takes 44 bytes and its counts promise 25 more, so only 6 bytes of data are left.
    std::filesystem::resize_file(truncated, 50);
    EXPECT_FALSE(ReadZoneFile(truncated, &zone));
    // An endless file (TZ=/dev/zero) is refused after the first megabyte, not read whole.
    if (std::filesystem::exists("/dev/zero")) {
        EXPECT_FALSE(ReadZoneFile("/dev/zero", &zone));
    }
    EXPECT_EQ(zone.Bias, 17);
}

TEST_F(ZoneFileTest, MachineZoneFromTz) {
    ZoneFile("Test/Zone", 36000, "AEST", "AEST-10AEDT,M10.1.0,M4.1.0/3");
    // Relative names in TZ are looked up below this folder.
    setenv("TZDIR", m_dir.c_str(), 1);

    setenv("TZ", "Test/Zone", 1);
    EXPECT_EQ(GetTimeZoneInformation().Bias, -600);
    // The leading colon is dropped before the lookup.
    setenv("TZ", ":Test/Zone", 1);
    EXPECT_EQ(GetTimeZoneInformation().DaylightDate, ZoneRule(10, 1, 0, 2));
    setenv("TZ", (m_dir / "Test/Zone").c_str(), 1);
    EXPECT_EQ(GetTimeZoneInformation().StandardDate, ZoneRule(4, 1, 0, 3));

    // Not a file: the text is the rule.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    TimeZoneInformation zone = GetTimeZoneInformation();
    EXPECT_EQ(zone.Bias, -60);
    EXPECT_EQ(zone.DaylightDate, ZoneRule(3, 5, 0, 2));

    // Empty or unreadable: UTC.
    setenv("TZ", "", 1);
    EXPECT_EQ(GetTimeZoneInformation(), TimeZoneInformation{});
    // Neither a file name nor a rule that parses.
    setenv("TZ", "no such zone", 1);
    EXPECT_EQ(GetTimeZoneInformation(), TimeZoneInformation{});
}

TEST_F(ZoneFileTest, InstalledZoneTakesPrecedence) {
    setenv("TZ", "EST5EDT", 1);
    TimeZoneInformation fixed;
    // Differs from what TZ gives, so the result shows which source won.
    fixed.Bias = -60;
    SetTimeZoneForTests(fixed);
    EXPECT_EQ(GetTimeZoneInformation(), fixed);
    SetTimeZoneForTests(std::nullopt);
    EXPECT_EQ(GetTimeZoneInformation().Bias, 300);
}

TEST_F(ZoneFileTest, SystemZoneFilesWhenInstalled) {
    const char* dir = "/usr/share/zoneinfo";
    if (!std::filesystem::exists(std::string(dir) + "/Europe/Berlin")) {
        GTEST_SKIP() << "no zone database on this machine";
    }
    // With TZDIR unset the lookup falls back to the system's own folder.
    unsetenv("TZDIR");
    setenv("TZ", "Europe/Berlin", 1);
    TimeZoneInformation expected;
    ASSERT_TRUE(ParsePosixTimeZone("CET-1CEST,M3.5.0,M10.5.0/3", &expected));
    EXPECT_EQ(GetTimeZoneInformation(), expected);
}

}  // namespace
}  // namespace halyard
