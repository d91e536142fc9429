// Item containers sorted and searched by device LUID, as the synchronisation run does with the
// PIM's adds and updates: installing the comparer (quicksort of n items), n sorted insertions,
// n bisection look-ups and n removals by pointer. Reported per operation over n items.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "session/ComparerXObjectLuid.h"
#include "session/ObjectContainer.h"
#include "toolbox/XObject.h"

namespace {

using namespace halyard;

std::vector<std::unique_ptr<CXObject>> MakeItems(int64_t n) {
    std::vector<std::unique_ptr<CXObject>> items;
    for (int64_t i = 0; i < n; ++i) {
        auto item = CreateXObject(XCARD);
        // A scattered order of LUIDs.
        item->SetDeviceLuid(ToText((i * 7919) % (n * 3 + 1)));
        items.push_back(std::move(item));
    }
    return items;
}

void BM_SetComparerSort(benchmark::State& state) {
    auto items = MakeItems(state.range(0));
    for (auto _ : state) {
        CObjectContainer container;
        for (auto& item : items) {
            container.Add(item.get());
        }
        container.SetComparer(std::make_unique<CComparerXObjectLuid>(nullptr));
        benchmark::DoNotOptimize(container.GetAt(0));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SetComparerSort)->Arg(100)->Arg(1000)->Arg(10000);

void BM_InsertSorted(benchmark::State& state) {
    auto items = MakeItems(state.range(0));
    for (auto _ : state) {
        CObjectContainer container;
        container.SetComparer(std::make_unique<CComparerXObjectLuid>(nullptr));
        for (auto& item : items) {
            container.InsertSorted(item.get());
        }
        benchmark::DoNotOptimize(container.GetCount());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InsertSorted)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_FindSorted(benchmark::State& state) {
    auto items = MakeItems(state.range(0));
    CObjectContainer container;
    for (auto& item : items) {
        container.Add(item.get());
    }
    container.SetComparer(std::make_unique<CComparerXObjectLuid>(nullptr));
    for (auto _ : state) {
        for (auto& item : items) {
            benchmark::DoNotOptimize(container.FindSorted(item.get()));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FindSorted)->Arg(100)->Arg(1000)->Arg(10000);

// Removal of every item by pointer, in the scattered order of the LUIDs, from a container sorted
// by LUID: the run's removals of matched PIM items from the middle of its inputs.
void BM_RemoveFromMiddle(benchmark::State& state) {
    auto items = MakeItems(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        CObjectContainer container;
        for (auto& item : items) {
            container.Add(item.get());
        }
        container.SetComparer(std::make_unique<CComparerXObjectLuid>(nullptr));
        state.ResumeTiming();
        for (auto& item : items) {
            benchmark::DoNotOptimize(container.Remove(item.get()));
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RemoveFromMiddle)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace
