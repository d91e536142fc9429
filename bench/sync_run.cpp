// The synchronisation run of one behaviour in a slow sync of contacts: n device adds against n
// PIM adds that all differ (the worst case of the content search: no device item finds a match),
// after the sorted installation of the content comparer. The counter "pairs" is n * n, the
// comparisons a front-to-back scan would make; the name index of the search avoids most of them.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include "BenchEnvironment.h"

#include <filesystem>
#include <memory>
#include <string>

#include "db/DatabaseSchema.h"
#include "session/SyncSessionContext.h"
#include "sync/SyncBehaviourContainer.h"
#include "toolbox/XCard.h"
#include "toolbox/XEvent.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"
#include "toolbox/XTodo.h"

namespace {

using namespace halyard;
namespace fs = std::filesystem;

using bench::BenchEnvironment;

std::unique_ptr<CXObjectCapabilities> ContactCaps() {
    auto caps = std::make_unique<CXObjectCapabilities>();
    for (int32_t id :
         {CXCard::PARAM_NAME_GIVEN, CXCard::PARAM_NAME_FAMILY, CXCard::PARAM_HOME_PHONE,
          CXCard::PARAM_CELL_PHONE, CXCard::PARAM_INTERNET_EMAIL, CXCard::PARAM_COMMENT}) {
        caps->SetMaxValueCount(id, 1);
        caps->SetMaxLength(id, 100);
        caps->SetAccess(id, CXObjectCapabilities::ACCESS_READ_WRITE);
    }
    return caps;
}

std::unique_ptr<CXObject> Contact(int32_t origin, const std::string& luid, int i) {
    std::unique_ptr<CXObject> item = CreateXObject(XCARD);
    item->SetOrigin(origin);
    item->SetUID(FromUtf8(luid));
    item->AddValue(CXCard::PARAM_NAME_GIVEN, u"Given");
    item->AddValue(CXCard::PARAM_NAME_FAMILY, FromUtf8("Family " + luid));
    item->AddValue(CXCard::PARAM_HOME_PHONE, FromUtf8("+49 30 " + std::to_string(1000 + i)));
    item->AddValue(CXCard::PARAM_INTERNET_EMAIL, FromUtf8(luid + "@example.org"));
    return item;
}

void BM_SlowSyncContentSearch(benchmark::State& state) {
    BenchEnvironment environment;
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        CSyncSessionContext context(1);
        context.SetDeviceId(u"device");
        context.SetPimName(u"pim");
        context.SetPimCapabilities(XCARD, ContactCaps());
        context.SetDeviceCapabilities(XCARD, ContactCaps());
        context.GetSettings().SetValue(u"ConflictRes", u"0");
        context.GetSettings().SetValue(u"FullSyncType", u"0");
        auto behaviour = std::make_unique<CSyncBehaviour>(&context, XCARD);
        behaviour->SetPIMName(u"pim");
        for (int i = 0; i < n; ++i) {
            behaviour->AddFromDevice(Contact(XORIGIN_DEVICE, "d" + std::to_string(i), i));
            auto pim = Contact(XORIGIN_PIM, "p" + std::to_string(i), i);
            pim->SetDeviceLuid(FromUtf8("6000" + std::to_string(i)));
            behaviour->AddFromPim(std::move(pim));
        }
        state.ResumeTiming();
        behaviour->PerformSynchronisation();
        state.PauseTiming();
        behaviour.reset();
        state.ResumeTiming();
    }
    state.counters["pairs"] = static_cast<double>(n) * n;
}
BENCHMARK(BM_SlowSyncContentSearch)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

std::unique_ptr<CXObjectCapabilities> CalendarCaps(int32_t type) {
    auto caps = std::make_unique<CXObjectCapabilities>();
    const std::initializer_list<int32_t> eventIds = {
        CXCalendar::PARAM_SUMMARY, CXEvent::PARAM_TIME_START, CXEvent::PARAM_TIME_END,
        CXEvent::PARAM_LOCATION};
    const std::initializer_list<int32_t> taskIds = {
        CXCalendar::PARAM_SUMMARY, CXTodo::PARAM_TIME_START, CXTodo::PARAM_TIME_DUE,
        CXCalendar::PARAM_STATUS, CXCalendar::PARAM_DESCRIPTION};
    for (int32_t id : type == XEVENT ? eventIds : taskIds) {
        caps->SetMaxValueCount(id, 1);
        caps->SetMaxLength(id, 16);
        caps->SetAccess(id, CXObjectCapabilities::ACCESS_READ_WRITE);
    }
    return caps;
}

// An event or task whose content depends only on i: the device's i-th item equals the PIM's.
std::unique_ptr<CXObject> CalendarItem(int32_t type, int32_t origin, const std::string& luid,
                                       int i) {
    std::unique_ptr<CXObject> item = CreateXObject(type);
    item->SetOrigin(origin);
    item->SetUID(FromUtf8(luid));
    const std::string day =
        std::to_string(20270101 + (i % 28)) + "T" + std::to_string(100000 + (i / 28) % 80000) + "Z";
    item->AddValue(CXCalendar::PARAM_SUMMARY, FromUtf8("Meeting number " + std::to_string(i)));
    if (type == XEVENT) {
        item->AddValue(CXEvent::PARAM_TIME_START, FromUtf8(day));
        item->AddValue(CXEvent::PARAM_TIME_END, FromUtf8(day));
        item->AddValue(CXEvent::PARAM_LOCATION, u"Room 1");
    } else {
        item->AddValue(CXTodo::PARAM_TIME_DUE, FromUtf8(day));
        item->AddValue(CXCalendar::PARAM_STATUS, u"NEEDS-ACTION");
    }
    return item;
}

// A first slow sync with n identical events or tasks on both sides, on a mapping database: every
// device item finds its PIM twin by content, and the pair's rows are written. Summaries longer than
// the capabilities' 16 characters are cut, so the search compares cut values.
void BM_SlowSyncIdenticalCalendar(benchmark::State& state) {
    BenchEnvironment environment;
    std::string error;
    if (!CreateDatabaseSchema(DefaultDatabasePath(), error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const int32_t type = static_cast<int32_t>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        CSyncSessionContext context(1);
        context.SetDeviceId(u"device");
        context.SetPimName(u"pim");
        context.SetPimCapabilities(type, CalendarCaps(type));
        context.SetDeviceCapabilities(type, CalendarCaps(type));
        context.GetSettings().SetValue(u"ConflictRes", u"0");
        context.GetSettings().SetValue(u"FullSyncType", u"0");
        auto behaviour = std::make_unique<CSyncBehaviour>(&context, type);
        behaviour->SetPIMName(u"pim");
        for (int i = 0; i < n; ++i) {
            behaviour->AddFromDevice(
                CalendarItem(type, XORIGIN_DEVICE, "d" + std::to_string(i), i));
            behaviour->AddFromPim(CalendarItem(type, XORIGIN_PIM, "p" + std::to_string(i), i));
        }
        state.ResumeTiming();
        behaviour->PerformSynchronisation();
        state.PauseTiming();
        behaviour.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SlowSyncIdenticalCalendar)
    ->Args({XEVENT, 1000})
    ->Args({XEVENT, 10000})
    ->Args({XTODO, 1000})
    ->Args({XTODO, 10000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
