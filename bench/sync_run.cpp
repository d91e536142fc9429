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

#include "session/SyncSessionContext.h"
#include "sync/SyncBehaviourContainer.h"
#include "toolbox/XCard.h"
#include "toolbox/XObject.h"
#include "toolbox/XObjectCapabilities.h"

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
BENCHMARK(BM_SlowSyncContentSearch)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
