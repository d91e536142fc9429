#include <mutex>

#include "infra/Logger.h"
#include "platform/Clock.h"

namespace halyard {

namespace {

// The cost of one start and stop of the stopwatch, measured once per process: the least of a
// few back-to-back readings, so that one preempted reading does not inflate it.
std::chrono::steady_clock::duration StopwatchCost() {
    static std::chrono::steady_clock::duration cost;
    static std::once_flag once;
    std::call_once(once, [] {
        IClock& clock = Clock();
        cost = std::chrono::steady_clock::duration::max();
        for (int i = 0; i < 16; ++i) {
            auto start = clock.Steady();
            auto stop = clock.Steady();
            cost = std::min(cost, stop - start);
        }
    });
    return cost;
}

}  // namespace

FunctionTracer::FunctionTracer(std::string_view category, std::string_view functionName)
    : m_category(category.empty() ? std::string_view("caption.missing") : category),
      m_function(functionName.empty() ? std::string_view("<FunctionNameMissing>") : functionName) {
    StopwatchCost();
    log::Info(m_category, "%s invoked.", m_function);
    m_start = Clock().Steady();
}

FunctionTracer::~FunctionTracer() {
    auto elapsed = Clock().Steady() - m_start;
    auto cost = StopwatchCost();
    double seconds = elapsed > cost ? std::chrono::duration<double>(elapsed - cost).count() : 0.0;
    log::Info(m_category, "%s exits. Elapsed time in function: %2.3f seconds.", m_function,
              seconds);
}

}  // namespace halyard
