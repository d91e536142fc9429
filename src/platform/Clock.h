// The engine's only way to read time: the wall clock (through the C library, so TZ and faketime
// act on it) and a steady clock for durations. Tests replace either with SetClockForTests.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>

namespace halyard {

class IClock {
public:
    virtual ~IClock() = default;
    // Seconds since the epoch, as time() gives them.
    virtual std::time_t Now() = 0;
    // Milliseconds within the current second (0..999), for log records.
    virtual int NowMilliseconds() = 0;
    virtual std::chrono::steady_clock::time_point Steady() = 0;
};

IClock& Clock();
// Installs a clock for tests; nullptr restores the system clock.
void SetClockForTests(std::shared_ptr<IClock> clock);

// A clock that stands still at a given time unless advanced.
class FixedClock : public IClock {
public:
    explicit FixedClock(std::time_t now) : m_now(now) {}
    std::time_t Now() override { return m_now; }
    int NowMilliseconds() override { return 0; }
    std::chrono::steady_clock::time_point Steady() override { return m_steady; }
    void Advance(std::chrono::seconds s) {
        m_now += s.count();
        m_steady += s;
    }
    void Set(std::time_t now) { m_now = now; }

private:
    std::time_t m_now;
    std::chrono::steady_clock::time_point m_steady{};
};

}  // namespace halyard
