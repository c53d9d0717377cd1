// Micro-benchmarks of dialling, the sine and the writer at three sizes
// each; Complexity() fits the cost against the sample count. Dialling
// renders each of the 16 keys once, whatever the number of keys, so its
// cost hardly grows with them. A long sine is only described by vlna(): its
// cost is in writing it (both passes, on every core), which grows with the
// samples, as does writing the dialling.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "crew/parallel.h"
#include "synth/synth.h"
#include "writer/writer.h"

namespace {

std::string keys(std::size_t n) {
    std::mt19937 gen(1);
    const std::string pad = "0123456789ABCD*#";
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += pad[gen() % pad.size()];
    return s;
}

void Dialling(benchmark::State& state) {
    const std::string k = keys(static_cast<std::size_t>(state.range(0)));
    std::int32_t ns = 0;
    for (auto _ : state) {
        auto x = dtmfgen::vytoc(k.c_str(), ns, .3, .1);
        benchmark::DoNotOptimize(x);
    }
    state.SetComplexityN(ns);
    state.SetItemsProcessed(state.iterations() * ns);
}
BENCHMARK(Dialling)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(9000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void Sine(benchmark::State& state) {
    std::int32_t ns = 0;
    const int null = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        auto x = dtmfgen::vlna(2600, ns, static_cast<double>(state.range(0)));
        dtmfgen::Plan p = dtmfgen::aiff_plan(*x, dtmfgen::threads());
        benchmark::DoNotOptimize(dtmfgen::Write_AIFF(null, *x, p, 44100));
    }
    close(null);
    state.SetComplexityN(ns);
    state.SetItemsProcessed(state.iterations() * ns);
}
BENCHMARK(Sine)
    ->Arg(6)
    ->Arg(60)
    ->Arg(600)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void Writer(benchmark::State& state) {
    std::int32_t ns = 0;
    const auto x =
        dtmfgen::vytoc(keys(static_cast<std::size_t>(state.range(0))).c_str(), ns, .3, .1);
    const int null = open("/dev/null", O_WRONLY);
    dtmfgen::Plan p = dtmfgen::aiff_plan(*x, dtmfgen::threads());
    for (auto _ : state)
        benchmark::DoNotOptimize(dtmfgen::Write_AIFF(null, *x, p, 44100));
    close(null);
    state.SetComplexityN(ns);
    state.SetItemsProcessed(state.iterations() * ns);
}
BENCHMARK(Writer)
    ->Arg(1000)
    ->Arg(3000)
    ->Arg(9000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

} // namespace

BENCHMARK_MAIN();
