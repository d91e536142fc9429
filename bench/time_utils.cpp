// The cost of the time utilities on the paths that run once per item (reading a UTC text into
// local time, writing a local time as UTC text, the zone record) and of base64 coding a settings
// value.
#include <benchmark/benchmark.h>

#include "BenchEnvironment.h"
#include <stdlib.h>

#include <string>

#include "platform/TimeZone.h"
#include "toolbox/Base64Coding.h"
#include "toolbox/XUtils.h"

namespace {

using namespace halyard;

const bench::QuietCentralEurope g_setup;

void BM_UtcTextToLocal(benchmark::State& state) {
    const Text text = u"20060715T120000Z";
    for (auto _ : state) {
        CDateTime dt;
        CXUtils::UtcTextToDateTime(text, dt, false);
        benchmark::DoNotOptimize(dt);
    }
}
BENCHMARK(BM_UtcTextToLocal);

void BM_LocalToUtcText(benchmark::State& state) {
    const CDateTime local(2006, 7, 15, 14, 0, 0);
    Text out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CXUtils::DateTimeToUtcText(local, false, out));
    }
}
BENCHMARK(BM_LocalToUtcText);

void BM_ZoneRecord(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetTimeZoneInformation());
    }
}
BENCHMARK(BM_ZoneRecord);

void BM_Base64Encode(benchmark::State& state) {
    CBase64Coding coder;
    const Blob bytes(static_cast<size_t>(state.range(0)), 0x5A);
    Text text;
    for (auto _ : state) {
        coder.Encode(bytes, text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(4096);

void BM_Base64Decode(benchmark::State& state) {
    CBase64Coding coder;
    Text text;
    coder.Encode(Blob(static_cast<size_t>(state.range(0)), 0x5A), text);
    Blob bytes;
    for (auto _ : state) {
        coder.Decode(text, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(4096);

}  // namespace
