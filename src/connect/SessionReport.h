// SessionReport: the story of a session as a role tells it, one line at a time: what it asked
// the engine and what the engine answered, every item call it sent or received (counted), and
// every failure ("error: ..."). A program prints it, logs it or keeps it; the base class drops
// the lines and only counts.
#pragma once

#include <string>

namespace halyard::connect {

class SessionReport {
public:
    virtual ~SessionReport() = default;

    // One line of the story.
    virtual void Line(const std::string& text) { (void)text; }

    // An item call sent to the engine: "  sent      <text>", counted.
    void Sent(const std::string& text) {
        ++m_sent;
        Line("  sent      " + text);
    }
    // An item call of the engine, received: "  received  <text>", counted.
    void Received(const std::string& text) {
        ++m_received;
        Line("  received  " + text);
    }
    int SentCount() const { return m_sent; }
    int ReceivedCount() const { return m_received; }
    // Both counts start again at 0 (a role serving session after session calls it per session).
    void ResetCounts() { m_sent = m_received = 0; }

private:
    int m_sent = 0;
    int m_received = 0;
};

}  // namespace halyard::connect
