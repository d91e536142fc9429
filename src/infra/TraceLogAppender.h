// The appender of the debugger trace channel, which is standard error on this host.
#pragma once

#include <functional>
#include <string>

#include "infra/LogAppender.h"

namespace halyard::log {

class TraceLogAppender : public LogAppender {
public:
    // Threshold info, standard layout; writes to standard error unless `sink` is given.
    explicit TraceLogAppender(std::function<void(const std::string&)> sink = {});

    // "Yes" or "1", ignoring case: the texts that enable the trace appender.
    static bool IsEnabledText(std::string_view text);
    // The text handed to the channel: the line cut to its first 500 characters (never inside a
    // UTF-8 sequence), a line feed appended, every "%" doubled.
    static std::string ChannelText(const std::string& line);

protected:
    bool WriteLine(const std::string& line) override;

private:
    std::function<void(const std::string&)> m_sink;
};

}  // namespace halyard::log
