// The engine's log: one call per level with a category and a printf-style message, the entry/exit
// tracer, and the process-wide set-up and tear-down.
//
// Configuration is read once, on first use, from the registry stand-in (LogConfiguration.h).
// A line below the configured level, or a debug line whose category the filters reject, costs no
// system call: both decisions are taken before the cross-process lock "LOGGER_LOG_LOCK".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Text.h"

namespace halyard::log {

enum Level : int32_t {
    LEVEL_DEBUG = 100,
    LEVEL_INFO = 200,
    LEVEL_WARNING = 300,
    LEVEL_ERROR = 400,
    LEVEL_FATAL = 500,
};

// The level's text in a record: "debug  ", "info   ", "warning", "error  ", "fatal  ", else
// "unknown".
const char* LevelText(int32_t level);

// True when a line of this category and level would reach the appenders: the level is not below
// the configured one and, for debug lines, the cached category filter admits the category.
// Never makes a system call once the configuration has been read.
bool IsEnabled(std::string_view category, int32_t level);
// True when lines of this level may reach the appenders in some category (the level is not
// below the configured one); false means that no line of the level is written anywhere.
bool IsLevelEnabled(int32_t level);

// Writes an already formatted message: takes "LOGGER_LOG_LOCK", re-checks level and filter, and
// hands the record to the category's appenders (and the capture) with its control characters
// escaped (LogText.h), so every record is one line. Never fails and never throws.
void Write(std::string_view category, int32_t level, std::string_view message);

// An argument that is built only when its line is written, for texts that cost something to
// make: log::Debug(category, "Content = %s", log::Lazy([&] { return item->ToString(); })).
template <class F>
struct LazyArg {
    F build;
};
template <class F>
LazyArg<F> Lazy(F build) {
    return LazyArg<F>{std::move(build)};
}
namespace detail {
template <class T>
const T& Built(const T& value) {
    return value;
}
template <class F>
auto Built(const LazyArg<F>& lazy) {
    return lazy.build();
}
}  // namespace detail

// Log at a level. With no arguments the message is written as it stands (a "%s" in it stays);
// with arguments it is a printf-style format (see platform/Text.h Format).
template <class... A>
void Log(std::string_view category, int32_t level, const char* format, const A&... args) {
    if (!IsEnabled(category, level)) {
        return;
    }
    if constexpr (sizeof...(A) == 0) {
        Write(category, level, format);
    } else {
        Write(category, level, Format(format, detail::Built(args)...));
    }
}
inline void Log(std::string_view category, int32_t level, const std::string& message) {
    if (IsEnabled(category, level)) {
        Write(category, level, message);
    }
}
inline void Log(std::string_view category, int32_t level, const Text& message) {
    if (IsEnabled(category, level)) {
        Write(category, level, ToUtf8(message));
    }
}

template <class M, class... A>
void Debug(std::string_view category, const M& message, const A&... args) {
    Log(category, LEVEL_DEBUG, message, args...);
}
template <class M, class... A>
void Info(std::string_view category, const M& message, const A&... args) {
    Log(category, LEVEL_INFO, message, args...);
}
template <class M, class... A>
void Warning(std::string_view category, const M& message, const A&... args) {
    Log(category, LEVEL_WARNING, message, args...);
}
template <class M, class... A>
void Error(std::string_view category, const M& message, const A&... args) {
    Log(category, LEVEL_ERROR, message, args...);
}
template <class M, class... A>
void Fatal(std::string_view category, const M& message, const A&... args) {
    Log(category, LEVEL_FATAL, message, args...);
}

// Process set-up: adds the file and trace appenders that the configuration asks for, sets their
// thresholds to the configured level and logs "SetUpLoggin completed.". Call once at start.
void SetUpLogging();
// Process end: destroys the logger (closing the file), then the configuration. Lines logged
// afterwards are not written, and a later SetUpLogging adds nothing.
// REQUIRES: no other thread is inside IsEnabled or Write (call it after the workers ended).
void TearDownLogging();

// Test seam: every record that reaches the appenders (after level and filter) is also passed to
// `sink`, with the category, level and message. An empty function removes the capture.
using CaptureFn =
    std::function<void(std::string_view category, int32_t level, std::string_view message)>;
void SetCapture(CaptureFn sink);

// Test seam: drops the configuration, the logger and the filter cache, so that the next call
// reads the registry stand-in again.
void ResetForTests();

}  // namespace halyard::log

namespace halyard {

// Entry/exit trace of one function: logs "%s invoked." on construction and
// "%s exits. Elapsed time in function: %2.3f seconds." on destruction, both at info level.
// An empty category becomes "caption.missing", an empty name "<FunctionNameMissing>". Nothing is
// copied or formatted when the lines are not written.
// REQUIRES: the category and the name outlive the tracer (they are literals or constants).
class FunctionTracer {
public:
    FunctionTracer(std::string_view category, std::string_view functionName);
    ~FunctionTracer();
    FunctionTracer(const FunctionTracer&) = delete;
    FunctionTracer& operator=(const FunctionTracer&) = delete;

private:
    std::string_view m_category;
    std::string_view m_function;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace halyard
