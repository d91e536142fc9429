/*
 * Hooks into the logger for the lifetime of the object and keeps a copy of each line it is handed.
 * The callback appends under the mutex and the queries take the same mutex, so lines may arrive
 * from other threads while a test is looking. Results are copies and stay valid after Clear.
 */
#include "support/LogCapture.h"

#include "infra/Logger.h"

namespace halyard::testing {

LogCapture::LogCapture() {
    log::ResetForTests();
    // The callback holds the address of this object, which therefore must stay in place until the
    // destructor has removed the hook.
    log::SetCapture([this](std::string_view category, int32_t level, std::string_view message) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_lines.push_back(LogLine{std::string(category), level, std::string(message)});
    });
}

LogCapture::~LogCapture() {
    log::SetCapture({});
}

std::vector<LogLine> LogCapture::Lines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_lines;
}

std::vector<LogLine> LogCapture::Find(std::string_view fragment, std::string_view category) const {
    std::vector<LogLine> found;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const LogLine& l : m_lines) {
        // An empty category matches every line, and so does an empty fragment, since find then
        // succeeds at position 0.
        if ((category.empty() || l.category == category) &&
            l.message.find(fragment) != std::string::npos) {
            found.push_back(l);
        }
    }
    return found;
}

bool LogCapture::Contains(std::string_view fragment, std::string_view category) const {
    return Count(fragment, category) > 0;
}

size_t LogCapture::Count(std::string_view fragment, std::string_view category) const {
    // Find takes the mutex, which is not recursive, so Count and Contains must not lock it
    // themselves.
    return Find(fragment, category).size();
}

std::vector<std::string> LogCapture::Messages(std::string_view category) const {
    std::vector<std::string> messages;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const LogLine& l : m_lines) {
        if (category.empty() || l.category == category) {
            messages.push_back(l.message);
        }
    }
    return messages;
}

long LogCapture::IndexOf(std::string_view fragment, long from) const {
    std::lock_guard<std::mutex> guard(m_lock);
    // A negative start counts as 0, and one past the end yields -1. To check an order, pass the
    // previous result plus 1 as the next start.
    for (size_t i = from < 0 ? 0 : static_cast<size_t>(from); i < m_lines.size(); ++i) {
        if (m_lines[i].message.find(fragment) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_lines.clear();
}

std::string LogCapture::Dump() const {
    std::string out;
    std::lock_guard<std::mutex> guard(m_lock);
    for (const LogLine& l : m_lines) {
        out += l.category + " | " + log::LevelText(l.level) + " | " + l.message + "\n";
    }
    return out;
}

}  // namespace halyard::testing
