/*
 * Sends log lines to a sink function or to standard error. ChannelText shortens the line and
 * doubles its percent signs, and the sink receives that form. WriteToStandardError undoes the
 * doubling first, so "50%" is passed on as "50%%" and printed as "50%".
 */
#include "infra/TraceLogAppender.h"

#include <unistd.h>

#include <cerrno>

#include "platform/Text.h"

namespace halyard::log {

namespace {

constexpr std::ptrdiff_t kChannelCharacters = 500;

// The channel formats its text printf-style, so a doubled "%" prints as one.
void WriteToStandardError(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            ++i;
        }
    }
    size_t done = 0;
    while (done < out.size()) {
        // A write may take only part of the text, so the next one resumes at `done`. An
        // interrupted call is repeated; any other failure drops the rest.
        ssize_t n = write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

TraceLogAppender::TraceLogAppender(std::function<void(const std::string&)> sink)
    : LogAppender(LEVEL_INFO, kStandardLayout), m_sink(std::move(sink)) {}

bool TraceLogAppender::IsEnabledText(std::string_view text) {
    Text t = FromUtf8(text);
    return EqualsNoCase(t, u"Yes") || EqualsNoCase(t, u"1");
}

std::string TraceLogAppender::ChannelText(const std::string& line) {
    // The line feed is added after the cut so that a long line keeps it. The signs doubled below
    // do not count toward the 500 characters.
    std::string cut = ToUtf8(CutText(FromUtf8(line), kChannelCharacters)) + "\n";
    std::string out;
    out.reserve(cut.size() + 8);
    for (char c : cut) {
        out += c;
        if (c == '%') {
            out += '%';
        }
    }
    return out;
}

bool TraceLogAppender::WriteLine(const std::string& line) {
    std::string text = ChannelText(line);
    if (m_sink) {
        m_sink(text);
    } else {
        WriteToStandardError(text);
    }
    return true;
}

}  // namespace halyard::log
