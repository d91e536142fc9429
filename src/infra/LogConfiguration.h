// The logging configuration, read once per process from the registry stand-in under
// HKEY_LOCAL_MACHINE\SOFTWARE\Norvane\Tidewell\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\Log:
//   "Level"      text: debug, info, warning, error or fatal (ignoring case); missing = info,
//                any other text = debug
//   "Output"     number: bit 2 = file, bit 1 = trace (standard error); missing = nothing
//   "Directory"  text: default the application data folder (PathUtil.h GetAppDataFolder)
//   "FileName"   text: default "Kestrel.txt"
//   Log\ExcludeFilter, Log\IncludeFilter: the names of their string values are the patterns.
// Without the Log key the level is debug and no output bit is set, so nothing is written.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"

namespace halyard::log {

inline constexpr const char16_t* kLogKeyPath =
    u"SOFTWARE\\Norvane\\Tidewell\\F3B3EFF5-A0CD-42D3-B97C-F493BD5A91C3\\Log\\";

enum OutputBits : uint32_t {
    OUTPUT_TRACE = 1,
    OUTPUT_FILE = 2,
};

class LogConfiguration {
public:
    // An empty configuration: level debug, no output, no patterns.
    LogConfiguration();
    LogConfiguration(const LogConfiguration&) = delete;
    LogConfiguration& operator=(const LogConfiguration&) = delete;

    // Reads the three keys through RegistryKey (HKEY_LOCAL_MACHINE, this machine).
    void Load();

    int32_t Level() const { return m_level; }
    uint32_t Output() const;
    // The directory, with the default applied and stored on first use.
    std::string Directory();
    std::string FileName();
    // The text / number setting of that name ("" / 0 when missing).
    Text TextSetting(std::string_view name) const;
    bool NumberSetting(std::string_view name, uint32_t& out) const;

    void AddExcludePattern(std::string pattern) { m_exclude.push_back(std::move(pattern)); }
    void AddIncludePattern(std::string pattern) { m_include.push_back(std::move(pattern)); }
    void SetLevel(int32_t level) { m_level = level; }

    // The category filter for debug lines, cached per category. Thread-safe.
    bool IsCategoryAdmitted(std::string_view category);

    // The level for a "Level" text: one of the five names ignoring case, else debug.
    static int32_t ParseLevel(std::u16string_view text);
    // Pattern rule: without "*" equality; a leading "*" matches everything; else, with n the
    // position of the first "*", the first n - 1 characters are compared (a shorter category
    // whole), so "engine.*" matches "engine", "engine.syncsession" and "engines".
    static bool PatternMatches(std::string_view pattern, std::string_view category);

private:
    bool Decide(std::string_view category) const;

    int32_t m_level = 100;
    std::map<std::string, Text> m_texts;        // by name folded to upper case
    std::map<std::string, uint32_t> m_numbers;  // by name folded to upper case
    std::vector<std::string> m_exclude;
    std::vector<std::string> m_include;
    std::shared_mutex m_cacheLock;
    std::map<std::string, bool, std::less<>> m_cache;
};

}  // namespace halyard::log
