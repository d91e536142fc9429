// The calendar window filter over n PIM events meant for the device: a third inside the window, a
// third outside, a third weekly for a year (whose last occurrence is enumerated). The counter
// "events" is n.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include "BenchEnvironment.h"

#include <filesystem>
#include <memory>
#include <string>

#include "session/SyncSessionContext.h"
#include "session/TransactionManager.h"
#include "settings/FilterSettingCalendar.h"
#include "toolbox/XEvent.h"
#include "toolbox/XObject.h"
#include "toolbox/XUtils.h"

namespace {

using namespace halyard;
namespace fs = std::filesystem;

using bench::BenchEnvironment;

// The hour is fixed at 09:00, so an event's distance from today does not depend on the time of day
// the benchmark runs.
CDateTime Today() {
    const CDateTime now = CXUtils::GetCurrentUtcTime();
    return CDateTime(now.GetYear(), now.GetMonth(), now.GetDay(), 9, 0, 0);
}

std::unique_ptr<CXObject> Event(int i) {
    std::unique_ptr<CXObject> item = CreateXObject(XEVENT);
    item->SetOrigin(XORIGIN_PIM);
    item->SetOperation(XOPERATION_UPDATED);
    item->SetValue(CXCalendar::PARAM_SUMMARY, FromUtf8("Event " + std::to_string(i)));
    const CDateTime today = Today();
    // i % 3 picks the kind: event 3 starts in three days, 4 started 400 days ago, 5 starts in five
    // days and repeats. As 30 is a multiple of 3, the single events ahead start 0, 3, ... 27 days
    // from today and the weekly ones 2, 5, ... 29.
    const CDateTime start = i % 3 == 1 ? today - 400.0 : today + static_cast<double>(i % 30);
    item->SetDateValue(CXEvent::PARAM_TIME_START, true, start);
    item->SetDateValue(CXEvent::PARAM_TIME_END, true, start + 1.0 / 24);
    if (i % 3 == 2) {
        // Of the 52 weekly occurrences the last starts 51 weeks, that is 357 days, after the
        // first.
        item->SetValue(CXCalendar::PARAM_RRULE, u"W1 #52");
    }
    return item;
}

void BM_CalendarWindowFilter(benchmark::State& state) {
    BenchEnvironment environment;
    const int n = static_cast<int>(state.range(0));
    CSyncSessionContext context(1);
    for (auto _ : state) {
        state.PauseTiming();
        // Manager and events are built anew with the clock stopped, so each pass filters the same
        // input whatever the previous one did to it.
        auto transMgr = std::make_unique<CTransactionManager>(&context);
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<CXObject> item = Event(i);
            // The raw pointer must be taken before the move below, which leaves item null; the
            // object itself stays at the same address.
            transMgr->GetUpdatesToDevice().Add(item.get());
            transMgr->GetAllItems().Add(std::move(item));
        }
        CFilterSettingCalendar filter;
        state.ResumeTiming();
        filter.ApplyFilter(*transMgr, context);
        state.PauseTiming();
        transMgr.reset();
        state.ResumeTiming();
    }
    state.counters["events"] = n;
}
BENCHMARK(BM_CalendarWindowFilter)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
