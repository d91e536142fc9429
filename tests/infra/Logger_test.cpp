/*
 * Tests logging from the registry settings to the written record. Most tests use a fixture with a
 * temporary home and a standing clock: they write the Log key, run the set-up, log some lines and
 * read them back from the dated file, from stderr or through a capture object. The key has to be
 * written before the set-up, which reads it. Levels, filter patterns, file names and the record
 * layout are also checked by calling their functions directly.
 */
#include "infra/Logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "infra/FileLogAppender.h"
#include "infra/LogConfiguration.h"
#include "infra/PathUtil.h"
#include "infra/TraceLogAppender.h"
#include "platform/Clock.h"
#include "support/LogCapture.h"
#include "support/TempEnvironment.h"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using log::LogConfiguration;

// The header line of the key, with its line break, so that values can be appended directly.
constexpr const char* kLogKey =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\Log]"
    "\n";

// Years count from 1900 and months from 0, so 2 is March. timegm reads the fields as UTC, so the
// result does not depend on the TZ setting of the machine.
std::time_t March15() {
    struct tm t {};
    t.tm_year = 2006 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 15;
    t.tm_hour = 14;
    t.tm_min = 2;
    t.tm_sec = 11;
    return timegm(&t);
}

// Returns an empty string when the file cannot be opened, so a missing log shows up as missing
// text or as zero lines.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A line break at the end of the text adds no empty line: "a\nb\n" gives two. The number of lines
// therefore equals the number of records.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A temporary home, the zone UTC and a clock that stands at 15 March 2006 14:02:11.
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        // Copies the old value before setenv, which may invalidate the pointer from getenv. An
        // empty optional means that TZ was not set at all, which differs from an empty TZ.
        m_savedTz = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        // Makes the C library take over the changed TZ. Without UTC the expected 14:02:11 would
        // shift with the local zone.
        tzset();
        m_clock = std::make_shared<FixedClock>(March15());
        SetClockForTests(m_clock);
    }
    // Undoes SetUp for the tests that follow in the same process: the clock goes, and TZ is
    // restored or unset, depending on how it was found.
    void TearDown() override {
        SetClockForTests(nullptr);
        if (m_savedTz) {
            setenv("TZ", m_savedTz->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // Writes the Log key with `values` (and filter keys) and sets logging up.
    void Configure(const std::string& values, const std::string& filters = "") {
        // The filters come last because they open subkeys of their own. A value written after such
        // a header would belong to the filter and not to the Log key.
        m_env.WriteRegistry(std::string(kLogKey) + values + filters);
        log::SetUpLogging();
    }
    // The path under default settings, with the date of the fixed clock before the extension.
    // Tests that set Directory or FileName have to build their own path.
    std::string LogFile() const {
        return m_env.DataHome() + "/Norvane/Tidewell/Kestrel_20060315.txt";
    }
    // Reads the file while logging is still set up, so a record must have reached the file by the
    // time the log call returns.
    std::vector<std::string> FileLines() const { return SplitLines(ReadAll(LogFile())); }

    testing::TempEnvironment m_env;
    std::shared_ptr<FixedClock> m_clock;
    std::optional<std::string> m_savedTz;
};

// The texts are padded to seven characters, the length of "warning", which keeps the columns of a
// record aligned. A number between two levels, such as 150, is not rounded to either.
TEST(LogLevels, HaveTheirRecordTexts) {
    const std::pair<int32_t, const char*> cases[] = {
        {log::LEVEL_DEBUG, "debug  "},
        {log::LEVEL_INFO, "info   "},
        {log::LEVEL_WARNING, "warning"},
        {log::LEVEL_ERROR, "error  "},
        {log::LEVEL_FATAL, "fatal  "},
        {0, "unknown"},
        {150, "unknown"},
    };
    for (const auto& [level, text] : cases) {
        SCOPED_TRACE(level);
        EXPECT_STREQ(log::LevelText(level), text);
    }
}

// Case does not matter, but the text must otherwise match exactly. Anything else, including an
// empty text, a leading blank or a number, falls back to 100, the level that lets the most
// through.
TEST(LogConfigurationTest, LevelTexts) {
    const std::pair<const char16_t*, int32_t> cases[] = {
        {u"debug", 100},   {u"info", 200},    {u"Info", 200},  {u"warning", 300},
        {u"WARNING", 300}, {u"WaRnInG", 300}, {u"error", 400}, {u"FATAL", 500},
        {u"verbose", 100}, {u"", 100},        {u" info", 100}, {u"2", 100},
    };
    for (const auto& [text, level] : cases) {
        SCOPED_TRACE(ToUtf8(text));
        EXPECT_EQ(LogConfiguration::ParseLevel(text), level);
    }
}

// Without a star the names must be equal, case included. With a star, the text before it loses its
// last character and the rest must begin the category; what follows the star is ignored. So
// "engine.*" asks for the prefix "engine" and also matches "engines", "engine*" asks for "engin"
// and matches "enginx.syncsession", and "e*" asks for nothing and matches even an empty category.
TEST(LogConfigurationTest, PatternRule) {
    struct Case {
        const char* pattern;
        const char* category;
        bool matches;
    };
    const Case cases[] = {
        {"engine.syncsession", "engine.syncsession", true},
        {"engine.syncsession", "engine.syncsessions", false},
        {"engine.syncsession", "Engine.syncsession", false},
        {"*", "anything", true},
        {"*.x", "", true},
        {"engine.*", "engine", true},
        {"engine.*", "engine.syncsession", true},
        {"engine.*", "engines", true},
        {"engine.*", "engin", false},
        {"engine.*", "database.sync", false},
        {"engine*", "engin", true},
        {"engine*", "enginx.syncsession", true},
        {"engine.*xyz", "engine.abc", true},
        {"e*", "", true},
        {"ab*", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.category);
        EXPECT_EQ(LogConfiguration::PatternMatches(c.pattern, c.category), c.matches);
    }
}

// The level depends on whether the key exists: 100 without it, 200 when it is there but has no
// Level. A subkey is enough to make it exist, while the same path under HKEY_CURRENT_USER does not
// count, so its Output of 2 is not read. Output stays 0 unless it is set.
TEST_F(LoggingTest, ConfigurationDefaults) {
    struct Case {
        const char* registry;
        int32_t level;
        uint32_t output;
    };
    const Case cases[] = {
        {"", 100, 0},  // no Log key
        {kLogKey, 200, 0},
        {"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\"
         "Log\\ExcludeFilter]\n\"x\"=\"\"\n",
         200, 0},  // the Log key exists through its subkey
        {"[HKEY_CURRENT_USER\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-"
         "F493BD5A91C3\\Log]\n"
         "\"Output\"=dword:00000002\n",
         100, 0},  // another root
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registry);
        m_env.WriteRegistry(c.registry);
        // A new object per row, so that no setting is left over from the row before.
        LogConfiguration config;
        config.Load();
        EXPECT_EQ(config.Level(), c.level);
        EXPECT_EQ(config.Output(), c.output);
    }
    // Output is a set of bits: 1 is the trace, 2 is the file, and 3 asks for both.
    m_env.WriteRegistry(std::string(kLogKey) +
                        "\"Level\"=\"WARNING\"\n\"Output\"=dword:00000003\n");
    LogConfiguration config;
    config.Load();
    EXPECT_EQ(config.Level(), 300);
    EXPECT_EQ(config.Output(), 3u);
    // The configuration keeps the plain name. The date is added only when the file appender is
    // created.
    EXPECT_EQ(config.FileName(), "Kestrel.txt");
    EXPECT_EQ(config.Directory(), m_env.DataHome() + "/Norvane/Tidewell/");
    // No appender exists here, so loading the configuration must itself have created the folder.
    EXPECT_TRUE(fs::is_directory(m_env.DataHome() + "/Norvane/Tidewell"));
    EXPECT_EQ(config.TextSetting("directory"), FromUtf8(config.Directory()));  // stored
}

// Without the key the level would let everything through, but no output is selected, so even a
// fatal line is disabled. The data folder must not appear either.
TEST_F(LoggingTest, NoLogKeyWritesNothing) {
    m_env.WriteRegistry("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n\"Output\"=dword:00000003\n");
    ::testing::internal::CaptureStderr();
    // The capture already runs at this point, so anything the set-up itself printed would be
    // noticed too.
    log::SetUpLogging();
    log::Fatal("engine.app", "fatal line");
    log::Debug("engine.app", "debug line");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(log::IsEnabled("engine.app", log::LEVEL_FATAL));
    EXPECT_FALSE(fs::exists(m_env.DataHome()));
}

// Three of the five calls reach the file. The set-up's own line has debug level and is dropped
// here, so the count is exact.
TEST_F(LoggingTest, WarningLevelWritesOnlyWarningsAndAbove) {
    Configure("\"Level\"=\"warning\"\n\"Output\"=dword:00000002\n");
    log::Debug("engine.app", "d");
    log::Info("engine.app", "i");
    log::Warning("engine.app", "w %d", 1);
    log::Error("engine.syncsession", "e");
    log::Fatal("vkx.syncml", "f");
    std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 3u) << ReadAll(LogFile());
    // The milliseconds are .000 because the clock stands still. The thread id has at least four
    // hex digits, and the level keeps its padding.
    const std::regex layout(
        R"(20060315 14:02:11\.000 \| 0x[0-9a-f]{4,} \| (warning|error  |fatal  ) \| [a-z.]+ \| .*)");
    for (const std::string& l : lines) {
        EXPECT_TRUE(std::regex_match(l, layout)) << l;
    }
    EXPECT_TRUE(lines[0].ends_with("| warning | engine.app | w 1"));
    EXPECT_TRUE(lines[1].ends_with("| error   | engine.syncsession | e"));
    EXPECT_TRUE(lines[2].ends_with("| fatal   | vkx.syncml | f"));
}

// At debug level the set-up writes a line of its own first, so two calls give three lines and the
// info line has index 2.
TEST_F(LoggingTest, DebugLevelWritesTheSetUpLineAndEveryLevel) {
    Configure("\"Level\"=\"debug\"\n\"Output\"=dword:00000002\n");
    log::Debug("engine.app", "d");
    log::Info("engine.app", "i");
    std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("| debug   | Logger | SetUpLoggin completed.")) << lines[0];
    EXPECT_TRUE(lines[2].ends_with("| info    | engine.app | i"));
}

// No Level is given, so info applies and the set-up line is missing from the count. A message
// without arguments is not treated as a format, and an inserted argument is not expanded again.
// Several of the signs used here, such as %m, %e and %T, are also placeholders of the record
// layout, which must leave them alone inside a message.
TEST_F(LoggingTest, MessagesAreWrittenUnchanged) {
    Configure("\"Output\"=dword:00000002\n");
    log::Info("engine.app", "100%s %d %m %e done");
    log::Info("engine.app", "%s", "inserted %s %T");
    log::Info("engine.app", std::string("a std::string with %s"));
    log::Info("engine.app", Text(u"a Text with %s \u00e9"));
    std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with("| engine.app | 100%s %d %m %e done")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("| engine.app | inserted %s %T")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("| a std::string with %s"));
    EXPECT_TRUE(lines[3].ends_with("| a Text with %s \u00e9"));
}

// A device id or item text holding a line break or a terminal escape cannot forge a record:
// every record is one line in the file, with its control characters written as escapes.
TEST_F(LoggingTest, ControlCharactersAreWrittenEscaped) {
    testing::LogCapture capture;  // before the set-up: it drops the configuration
    Configure("\"Level\"=\"debug\"\n\"Output\"=dword:00000002\n");
    // The text with a NUL needs its length, 12, because a plain literal would end at the NUL. The
    // literal after \x9b is split, as the digits 31 would otherwise be taken into the hex escape.
    // The last row shows what stays: a backslash is not doubled, and printable characters beyond
    // ASCII are kept.
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"phone\n20060315 14:02:11.042 | 0x0001 | fatal   | engine.app | forged",
         "phone\\n20060315 14:02:11.042 | 0x0001 | fatal   | engine.app | forged"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"\x1b[2Jcleared\x07", "\\x1b[2Jcleared\\x07"},
        {std::string("nul\0and del\x7f", 12), "nul\\x00and del\\x7f"},
        {"c1 \xc2\x9b"
         "31m csi",
         "c1 \\u009b31m csi"},
        {"kept: \\ \xc3\xa4 \xc2\xa0 %s", "kept: \\ \xc3\xa4 \xc2\xa0 %s"},
    };
    for (const auto& c : cases) {
        log::Info("engine.app", "DID " + c.text);
    }
    std::vector<std::string> lines = FileLines();
    // The extra line is the set-up's debug line, which is also why record i is found at i + 1.
    ASSERT_EQ(lines.size(), 1u + std::size(cases)) << ReadAll(LogFile());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].written);
        EXPECT_TRUE(lines[i + 1].ends_with("| info    | engine.app | DID " + cases[i].written))
            << lines[i + 1];
        // The capture sees the escaped text as well, so the escaping is not limited to the file.
        EXPECT_TRUE(capture.Contains("DID " + cases[i].written));
    }
}

TEST_F(LoggingTest, FiltersApplyToDebugLinesOnly) {
    const std::string filterKey =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-"
        "F493BD5A91C3\\Log\\";
    // The name of a registry value is the pattern. Its data has no effect.
    Configure("\"Level\"=\"debug\"\n\"Output\"=dword:00000002\n",
              filterKey + "ExcludeFilter]\n\"engine.*\"=\"\"\n" + filterKey +
                  "IncludeFilter]\n\"engine.syncsession\"=\"ignored data\"\n");
    log::Debug("engine.syncsession", "debug session");
    log::Debug("engine.syncanchor", "debug anchor");
    log::Debug("engines", "debug engines");
    log::Debug("database.sync", "debug database");
    log::Info("engine.syncsession", "info session");
    log::Info("engine.syncanchor", "info anchor");
    std::string all = ReadAll(LogFile());
    EXPECT_NE(all.find("debug session"), std::string::npos);
    EXPECT_EQ(all.find("debug anchor"), std::string::npos);
    EXPECT_EQ(all.find("debug engines"), std::string::npos);
    EXPECT_NE(all.find("debug database"), std::string::npos);
    EXPECT_NE(all.find("info session"), std::string::npos);
    EXPECT_NE(all.find("info anchor"), std::string::npos);
    // The query must give the same answer as the log calls above, since callers may use it to skip
    // the work of building a message.
    EXPECT_FALSE(log::IsEnabled("engine.syncanchor", log::LEVEL_DEBUG));
    EXPECT_TRUE(log::IsEnabled("engine.syncanchor", log::LEVEL_INFO));
}

// Excluding "*" turns the include list into a list of the only debug categories allowed. The
// warning still passes, because the filters do not apply to it. This test makes no set-up call, so
// the filters must be in the registry before the first line is logged.
TEST_F(LoggingTest, ExcludeEverythingLetsOnlyIncludedDebugLinesPass) {
    const std::string filterKey =
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-"
        "F493BD5A91C3\\Log\\";
    m_env.WriteRegistry(std::string(kLogKey) + "\"Level\"=\"debug\"\n" + filterKey +
                        "ExcludeFilter]\n\"*\"=\"\"\n" + filterKey +
                        "IncludeFilter]\n\"database.*\"=\"\"\n");
    testing::LogCapture capture;
    log::Debug("engine.app", "hidden");
    log::Debug("database.impl", "shown");
    log::Warning("engine.app", "warning shown");
    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"shown", "warning shown"}))
        << capture.Dump();
}

// The date goes before the last dot of the file's own name, or at its end if it has none. Of
// several dots only the last counts, and a leading dot counts too, so ".hidden" becomes
// "_20060315.hidden".
TEST_F(LoggingTest, DatedFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/var/log/Kestrel.txt", "/var/log/Kestrel_20060315.txt"},
        {"mylog", "mylog_20060315"},
        {"/logs/a.b.log", "/logs/a.b_20060315.log"},
        // A dot in a folder name is not an extension: the file's own name is dated.
        {"/logs.d/mylog", "/logs.d/mylog_20060315"},
        {"/home/me/.local/share/Norvane/Tidewell/mylog",
         "/home/me/.local/share/Norvane/Tidewell/mylog_20060315"},
        {"/home/me/.local/share/.hidden", "/home/me/.local/share/_20060315.hidden"},
        {"", "_20060315"},
    };
    for (const auto& [path, dated] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(log::FileLogAppender::DatedFileName(path, March15()), dated);
    }
}

TEST_F(LoggingTest, AFileNameWithoutDotInAFolderWithDotsIsDatedAtItsEnd) {
    const std::string folder = m_env.Root() + "/.local/share/Norvane/Tidewell";
    Configure("\"Output\"=dword:00000002\n\"Directory\"=\"" + folder +
              "\"\n\"FileName\"=\"mylog\"\n");
    log::Info("engine.app", "where am I");
    EXPECT_NE(ReadAll(folder + "/mylog_20060315").find("where am I"), std::string::npos);
    // This is where the file would go if the last dot of the whole path were used: the path would
    // be split at ".local" and the date put in front of it.
    EXPECT_FALSE(fs::exists(m_env.Root() + "/_20060315.local"));
}

// The name is fixed at set-up. After 24 hours the clock shows 16 March, but the line still goes to
// the file of the 15th and no second file appears.
TEST_F(LoggingTest, TheFileKeepsItsStartDateAndNameSettings) {
    Configure("\"Output\"=dword:00000002\n\"Directory\"=\"" + m_env.Root() +
              "/logs\"\n\"FileName\"=\"engine.log\"\n");
    m_clock->Advance(std::chrono::hours(24));
    log::Info("engine.app", "after midnight");
    EXPECT_NE(ReadAll(m_env.Root() + "/logs/engine_20060315.log").find("after midnight"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(m_env.Root() + "/logs/engine_20060316.log"));
}

TEST_F(LoggingTest, AnUnopenableFileWritesNothingAndTheTraceStillWorks) {
    // A plain file stands where the log path needs a folder, so the folder cannot be created. The
    // temporary stream closes it at the end of this statement, before the set-up runs.
    std::ofstream(m_env.Root() + "/not-a-folder") << "x";
    ::testing::internal::CaptureStderr();
    // Both outputs are requested, and the failure of one must not silence the other.
    Configure("\"Output\"=dword:00000003\n\"Directory\"=\"" + m_env.Root() +
              "/not-a-folder/logs\"\n");
    log::Info("engine.app", "line %d", 1);
    log::Info("engine.app", "line %d", 2);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("| info    | engine.app | line 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("| info    | engine.app | line 2\n"), std::string::npos) << err;
    EXPECT_TRUE(fs::is_regular_file(m_env.Root() + "/not-a-folder"));
    EXPECT_TRUE(log::IsEnabled("engine.app", log::LEVEL_INFO));  // the trace still writes

    // With the file alone nothing can be written, so a line is not even formatted.
    Configure("\"Output\"=dword:00000002\n\"Directory\"=\"" + m_env.Root() +
              "/not-a-folder/logs\"\n");
    // The file is the only output now and cannot be opened, so even the highest level reports as
    // disabled.
    EXPECT_FALSE(log::IsEnabled("engine.app", log::LEVEL_FATAL));
    // Nothing is checked afterwards: the call just has to return normally.
    log::Fatal("engine.app", "lost");
}

// The trace doubles percent signs for its channel, as the ChannelText test shows, and the reader
// on stderr must see them single again. With output 1 no file is created.
TEST_F(LoggingTest, TraceLinesShowPercentSignsOnce) {
    ::testing::internal::CaptureStderr();
    Configure("\"Output\"=dword:00000001\n");
    log::Info("engine.app", "50% done");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with("| info    | engine.app | 50% done\n")) << err;
    EXPECT_FALSE(fs::exists(LogFile()));
}

// The limit is 500 UTF-16 units. 499 letters and two é make 501, so the second é goes. An emoji
// takes two units, and after 499 letters its second half would be unit 501, so the whole pair is
// dropped rather than split. Percent signs are doubled, and a line break ends the text.
TEST(TraceLogAppenderTest, ChannelTextIsCutDoubledAndEnded) {
    EXPECT_EQ(log::TraceLogAppender::ChannelText("a%b%%"), "a%%b%%%%\n");
    std::string longLine = std::string(499, 'x') + "\u00e9\u00e9";
    EXPECT_EQ(log::TraceLogAppender::ChannelText(longLine), std::string(499, 'x') + "\u00e9\n");
    std::string pair = std::string(499, 'x') + "\U0001F600";  // a pair would end at 501 units
    EXPECT_EQ(log::TraceLogAppender::ChannelText(pair), std::string(499, 'x') + "\n");
    // Only "1" and "yes", the latter in any case, switch the trace on. "true" does not.
    const std::pair<const char*, bool> enabled[] = {{"1", true},   {"Yes", true},  {"yes", true},
                                                    {"YES", true}, {"0", false},   {"no", false},
                                                    {"", false},   {"true", false}};
    for (const auto& [text, on] : enabled) {
        SCOPED_TRACE(text);
        EXPECT_EQ(log::TraceLogAppender::IsEnabledText(text), on);
    }
}

// Runs the same steps on both appenders without the logger in between. A record below the
// threshold is skipped but still returns true, so skipping is not reported as a failure. A record
// exactly at the threshold is written, which leaves one line in each output.
TEST_F(LoggingTest, AppendersSkipRecordsBelowTheirThreshold) {
    std::vector<std::string> traced;
    // The callback receives the finished text in place of the normal trace output.
    log::TraceLogAppender trace([&](const std::string& t) { traced.push_back(t); });
    log::FileLogAppender file(m_env.Root() + "/conformance.txt", March15());
    for (log::LogAppender* a : std::initializer_list<log::LogAppender*>{&trace, &file}) {
        EXPECT_EQ(a->Threshold(), log::LEVEL_INFO);
        EXPECT_EQ(a->Layout(), "%d %t | %T | %e | %s | %m");
        EXPECT_TRUE(a->Append("c", log::LEVEL_DEBUG, "below"));
        a->SetThreshold(log::LEVEL_ERROR);
        EXPECT_TRUE(a->Append("c", log::LEVEL_WARNING, "below"));
        EXPECT_TRUE(a->Append("c", log::LEVEL_ERROR, "written"));
    }
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_TRUE(traced[0].ends_with("| error   | c | written\n"));
    std::vector<std::string> lines =
        SplitLines(ReadAll(m_env.Root() + "/conformance_20060315.txt"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("| error   | c | written"));
}

// Uses the layout function directly, so neither the registry nor an output takes part.
TEST_F(LoggingTest, RecordLayout) {
    std::string line = log::LogAppender::FormatRecord(log::kStandardLayout, "engine.syncsession",
                                                      200, "Sync type: 200");
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(
            R"(20060315 14:02:11\.000 \| 0x[0-9a-f]{4,} \| info    \| engine\.syncsession \| Sync type: 200)")))
        << line;
    // Eight hex digits, the prefix and the final NUL need 11 characters, so the buffer is large
    // enough.
    char id[16];
    std::snprintf(id, sizeof id, "0x%04x", log::CurrentThreadId());
    EXPECT_NE(line.find(id), std::string::npos);
    // Shows that placeholders are replaced one after another. The category "%m" is put in for %s
    // and then replaced by the message itself, while the message "%d" stays, because dates are
    // filled in before messages. Repeated placeholders are each replaced, and level 999 has no
    // text of its own.
    EXPECT_EQ(log::LogAppender::FormatRecord("%e%e|%s|%m", "%m", 999, "%d"),
              "unknownunknown|%d|%d");
}

// A wall clock that moves on by one millisecond at every reading.
class TickingClock : public IClock {
public:
    // The cast comes before the multiplication, so the product is computed as long long whatever
    // the width of time_t.
    explicit TickingClock(std::time_t seconds, int milliseconds)
        : m_ms(static_cast<long long>(seconds) * 1000 + milliseconds) {}
    // Returns the current value and then moves on. Both readings share one counter, so a caller
    // asking for seconds and then milliseconds gets them from two different instants.
    std::time_t Now() override { return static_cast<std::time_t>(m_ms++ / 1000); }
    int NowMilliseconds() override { return static_cast<int>(m_ms++ % 1000); }
    std::chrono::steady_clock::time_point Steady() override { return {}; }

private:
    long long m_ms;
};

// Seconds read at 11.999 give 11, and milliseconds read one tick later give 000. Joined, they
// would say 11.000, almost a second too early. The record must say 12 instead. The last digit is
// left open because it depends on how often the clock is read.
TEST_F(LoggingTest, ARecordBegunAtTheEndOfASecondIsNotDatedASecondEarly) {
    SetClockForTests(std::make_shared<TickingClock>(March15(), 999));  // 14:02:11.999
    std::string line = log::LogAppender::FormatRecord("%d %t", "c", 200, "m");
    EXPECT_TRUE(line.starts_with("20060315 14:02:12.00")) << line;
}

// The tracer logs on construction and on destruction, so each one needs its own block to have
// finished before the capture is read. Two objects give four lines, and the advance of the fixed
// clock by two seconds appears as 2.000. An empty category or name is replaced by a fixed text.
TEST_F(LoggingTest, FunctionTracerLogsEntryAndExitWithTheElapsedTime) {
    testing::LogCapture capture;
    {
        FunctionTracer tracer("engine.syncsession", "CSyncSession::DoSync");
        m_clock->Advance(std::chrono::seconds(2));
    }
    { FunctionTracer unnamed("", ""); }
    std::vector<testing::LogLine> lines = capture.Lines();
    ASSERT_EQ(lines.size(), 4u) << capture.Dump();
    EXPECT_EQ(lines[0].category, "engine.syncsession");
    EXPECT_EQ(lines[0].level, log::LEVEL_INFO);
    EXPECT_EQ(lines[0].message, "CSyncSession::DoSync invoked.");
    EXPECT_EQ(lines[1].message,
              "CSyncSession::DoSync exits. Elapsed time in function: 2.000 seconds.");
    EXPECT_EQ(lines[2].category, "caption.missing");
    EXPECT_EQ(lines[2].message, "<FunctionNameMissing> invoked.");
    EXPECT_EQ(lines[3].message,
              "<FunctionNameMissing> exits. Elapsed time in function: 0.000 seconds.");
}

// A line logged before the set-up is lost and not written later, but it must not leave its
// category switched off either.
TEST_F(LoggingTest, ACategoryUsedBeforeSetUpIsWrittenAfterIt) {
    m_env.WriteRegistry(std::string(kLogKey) + "\"Output\"=dword:00000002\n");
    log::Info("engine.app", "before set-up");
    log::SetUpLogging();
    log::Info("engine.app", "after set-up");
    std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("after set-up"));
}

// Tearing down is final within this test: even a new set-up brings back neither the file nor the
// enabled state, so the fatal line is lost as well.
TEST_F(LoggingTest, NothingIsWrittenAfterTearDown) {
    Configure("\"Output\"=dword:00000002\n");
    log::Info("engine.app", "before");
    log::TearDownLogging();
    log::Info("engine.app", "after");
    log::SetUpLogging();
    log::Fatal("engine.app", "after set-up again");
    EXPECT_FALSE(log::IsEnabled("engine.app", log::LEVEL_FATAL));
    std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("before"));
}

// Eight threads write 100 lines each, and each line has a tail of 300 letters, so that a record
// written in pieces would very likely be broken up by another.
TEST_F(LoggingTest, LinesOfManyThreadsNeverInterleave) {
    Configure("\"Output\"=dword:00000002\n");
    const std::string payload(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // already run. The payload may be shared, as it is const and outlives the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                log::Info("engine.thread", "%d %d %s", t, i, payload);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::vector<std::string> lines = FileLines();
    ASSERT_EQ(lines.size(), 800u);
    // The whole line has to match, so a missing or extra letter from another record fails as much
    // as a broken header does.
    const std::regex layout(R"(.* \| info    \| engine\.thread \| \d \d+ p{300})");
    for (const std::string& l : lines) {
        ASSERT_TRUE(std::regex_match(l, layout)) << l;
    }
}

}  // namespace
}  // namespace halyard
