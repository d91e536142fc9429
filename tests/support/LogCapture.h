// Records every log line that passes the level and the category filter, for tests that check
// what the engine logs. One capture at a time; construction re-reads the logging configuration
// (with no "Log" key in the registry stand-in every level passes).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halyard::testing {

struct LogLine {
    std::string category;
    int32_t level = 0;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // The lines whose message contains `fragment` (and, when given, of that category).
    std::vector<LogLine> Find(std::string_view fragment, std::string_view category = {}) const;
    bool Contains(std::string_view fragment, std::string_view category = {}) const;
    size_t Count(std::string_view fragment, std::string_view category = {}) const;
    // The messages in order, of one category or (empty) of all.
    std::vector<std::string> Messages(std::string_view category = {}) const;
    // Index of the first line at or after `from` whose message contains `fragment`; -1 if none.
    // For checking the order of lines.
    long IndexOf(std::string_view fragment, long from = 0) const;
    void Clear();
    // Every line as "category | level | message", one per line, for failure messages.
    std::string Dump() const;

private:
    mutable std::mutex m_lock;
    std::vector<LogLine> m_lines;
};

}  // namespace halyard::testing
