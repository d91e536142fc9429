/*
 * Turns a record into one line of text and hands it to the derived appender. Append drops records
 * by threshold and CanWrite, formats the rest with the stored layout and passes the line to the
 * virtual WriteLine. FormatRecord reads the clock itself, so a line shows the time at which it was
 * formatted.
 */
#include "infra/LogAppender.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "infra/Logger.h"

namespace halyard::log {

namespace {

void ReplaceAll(std::string& text, std::string_view token, std::string_view value) {
    // The search resumes behind the inserted value, so a value that holds the token itself is not
    // expanded again and the loop ends.
    for (size_t pos = text.find(token); pos != std::string::npos;
         pos = text.find(token, pos + value.size())) {
        text.replace(pos, token.size(), value);
    }
}

}  // namespace

uint32_t CurrentThreadId() {
    thread_local uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
    return id;
}

LogAppender::LogAppender(int32_t threshold, std::string layout)
    : m_threshold(threshold), m_layout(std::move(layout)) {}

bool LogAppender::Append(std::string_view category, int32_t level, std::string_view message) {
    if (level < m_threshold || !CanWrite()) {
        return true;
    }
    std::string line;
    try {
        line = FormatRecord(m_layout, category, level, message);
    } catch (...) {
        // Only formatting is covered here; an exception from WriteLine would reach the caller.
        return false;
    }
    return WriteLine(line);
}

std::string LogAppender::FormatRecord(std::string_view layout, std::string_view category,
                                      int32_t level, std::string_view message) {
    IClock& clock = Clock();
    std::time_t now = clock.Now();
    int milliseconds = clock.NowMilliseconds();
    // Seconds and milliseconds are two readings: when a second began between them, both are
    // taken again in the new second.
    if (std::time_t again = clock.Now(); again != now) {
        now = again;
        milliseconds = clock.NowMilliseconds();
    }
    struct tm local {};
    localtime_r(&now, &local);
    char date[40];
    std::snprintf(date, sizeof date, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    char time[64];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, milliseconds);
    char thread[16];
    // The width of 6 includes the "0x": id 26 gives "0x001a", and larger ids simply grow wider.
    std::snprintf(thread, sizeof thread, "%0#6x", CurrentThreadId());

    std::string line(layout);
    ReplaceAll(line, "%d", date);
    ReplaceAll(line, "%t", time);
    ReplaceAll(line, "%e", LevelText(level));
    ReplaceAll(line, "%T", thread);
    ReplaceAll(line, "%s", category);
    // The message goes in last, so a "%d" or "%s" in its text stays as written.
    ReplaceAll(line, "%m", message);
    return line;
}

}  // namespace halyard::log
