// The cost of the recurrence questions asked once per calendar item: parsing a rule text, the
// end of an event's last occurrence for ordinary and for extreme counts, and the bound that a
// rule with pathological lists runs into.
#include <benchmark/benchmark.h>

#include "BenchEnvironment.h"
#include <stdlib.h>

#include <string>

#include "toolbox/XEvent.h"
#include "toolbox/XRecurrency.h"
#include "toolbox/XRecurrencyRule.h"

namespace {

using namespace halyard;

const bench::QuietCentralEurope g_setup;

void BM_CreateRule(benchmark::State& state) {
    const Text text = u"MP1 1+ 2- MO FR 3+ TU #12";
    for (auto _ : state) {
        benchmark::DoNotOptimize(CreateRule(text));
    }
}
BENCHMARK(BM_CreateRule);

void BM_RealisticEndTime(benchmark::State& state, const char* rule) {
    CXEvent event;
    event.SetValue(CXEvent::PARAM_TIME_START, u"20060301T080000Z");
    event.SetValue(CXEvent::PARAM_TIME_END, u"20060301T090000Z");
    event.SetValue(CXCalendar::PARAM_RRULE, FromUtf8(rule));
    for (auto _ : state) {
        CDateTime end;
        benchmark::DoNotOptimize(event.GetRealisticEndTime(end));
    }
}
BENCHMARK_CAPTURE(BM_RealisticEndTime, weekly_10, "W1 MO WE FR #10");
BENCHMARK_CAPTURE(BM_RealisticEndTime, monthly_by_position_12, "MP1 1+ 2- MO FR 3+ TU #12");
BENCHMARK_CAPTURE(BM_RealisticEndTime, daily_to_year_9999, "D1 #2147483647");
BENCHMARK_CAPTURE(BM_RealisticEndTime, every_position_to_year_9999,
                  "MP1 1+ 2+ 3+ 4+ 5+ 1- 2- 3- 4- 5- MO TU WE TH FR SA SU #2147483647");
BENCHMARK_CAPTURE(BM_RealisticEndTime, never_reaches_count, "MP1 1+ #5")
    ->Unit(benchmark::kMicrosecond);

// 3000 positions times 3000 weekdays in one group: the candidate budget ends it.
void BM_RealisticEndTimePathological(benchmark::State& state) {
    std::string rule = "MP1 ";
    for (int i = 0; i < 3000; ++i) {
        rule += "5+ ";
    }
    for (int i = 0; i < 3000; ++i) {
        rule += "MO ";
    }
    rule += "#2147483647";
    CXEvent event;
    event.SetValue(CXEvent::PARAM_TIME_START, u"20060301T080000Z");
    event.SetValue(CXCalendar::PARAM_RRULE, FromUtf8(rule));
    for (auto _ : state) {
        CDateTime end;
        benchmark::DoNotOptimize(event.GetRealisticEndTime(end));
    }
}
BENCHMARK(BM_RealisticEndTimePathological)->Unit(benchmark::kMillisecond);

}  // namespace
