#include "platform/Clock.h"

#include <sys/time.h>
#include <atomic>

namespace halyard {

namespace {

class SystemClock : public IClock {
public:
    // Seconds and milliseconds come from the same clock: time() may still give the previous
    // second during the first milliseconds of a new one, which would date a log record one second
    // early.
    std::time_t Now() override {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return tv.tv_sec;
    }
    int NowMilliseconds() override {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        return static_cast<int>(tv.tv_usec / 1000);
    }
    std::chrono::steady_clock::time_point Steady() override {
        return std::chrono::steady_clock::now();
    }
};

SystemClock g_system;
std::shared_ptr<IClock> g_override;
std::atomic<IClock*> g_current{&g_system};

}  // namespace

IClock& Clock() {
    return *g_current.load(std::memory_order_acquire);
}

void SetClockForTests(std::shared_ptr<IClock> clock) {
    g_override = std::move(clock);
    g_current.store(g_override ? g_override.get() : &g_system, std::memory_order_release);
}

}  // namespace halyard
