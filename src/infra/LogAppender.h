// The appenders of the log: each turns (category, level, message) into a line through its layout
// pattern and writes it, skipping records below its threshold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "infra/Logger.h"
#include "platform/Clock.h"

namespace halyard::log {

// The standard layout: date, time, thread id, level text, category, message.
inline constexpr const char* kStandardLayout = "%d %t | %T | %e | %s | %m";

class LogAppender {
public:
    LogAppender(int32_t threshold, std::string layout);
    virtual ~LogAppender() = default;
    LogAppender(const LogAppender&) = delete;
    LogAppender& operator=(const LogAppender&) = delete;

    // Writes the record unless its level is below the threshold or the appender cannot write
    // (both count as success). False when the record could not be formatted.
    bool Append(std::string_view category, int32_t level, std::string_view message);

    // False when the appender can never write (its file could not be opened).
    virtual bool CanWrite() const { return true; }

    void SetThreshold(int32_t level) { m_threshold = level; }
    int32_t Threshold() const { return m_threshold; }
    const std::string& Layout() const { return m_layout; }

    // The line for a record: the layout with, in this order, every "%d" replaced by the local date
    // "YYYYMMDD", "%t" by the local time "HH:MM:SS.mmm", "%e" by the level text, "%T" by the thread
    // id ("%#06x"), "%s" by the category and "%m" by the message. Each replacement is literal, so
    // sequences inside an inserted text are left as they are.
    static std::string FormatRecord(std::string_view layout, std::string_view category,
                                    int32_t level, std::string_view message);

protected:
    // Writes one formatted line (without line feed).
    virtual bool WriteLine(const std::string& line) = 0;

private:
    int32_t m_threshold;
    std::string m_layout;
};

// The calling thread's kernel id (cached per thread).
uint32_t CurrentThreadId();

}  // namespace halyard::log
