// What the extended arithmetic costs: finishing 4 KiB blocks of random
// bytes into their five figures, as vuxmap does for every block, and single
// operations of long double (the x87 unit) and of the software type side by
// side. run.sh builds this twice, the second time with the software type
// forced on (VUX_SOFT_EXTENDED), so that the finish is timed on both paths.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "extended.h"
#include "pad.h"
#include "stats.h"

namespace {

constexpr std::size_t block_size = 4096;
constexpr int blocks = 256;
static_assert(blocks % finish_group == 0, "the groups walk the blocks in whole steps");

std::vector<SampleStats> random_blocks()
{
    std::vector<std::uint8_t> bytes(block_size * blocks);
    generate_pad_reference(0x2468ACE0u, bytes.data(), bytes.size());
    std::vector<SampleStats> states(blocks);
    for (int b = 0; b < blocks; ++b) {
        stats_begin(states[b], 0);
        stats_add(states[b], bytes.data() + block_size * b, block_size);
    }
    return states;
}

// One block at a time, as a map of blocks finishes them; the memo kept as
// a thread keeps it, or none.
void finish_blocks(benchmark::State& state, bool memo)
{
    const std::vector<SampleStats> states = random_blocks();
    const auto kept = std::make_unique<FinishMemo>();
    int b = 0;
    for (auto _ : state) {
        StatsResult r = stats_finish(states[b], memo ? kept.get() : nullptr);
        benchmark::DoNotOptimize(r);
        b = (b + 1) % blocks;
    }
    state.SetLabel(VUX_X87_EXTENDED ? "x87 unit" : "software type");
    state.SetItemsProcessed(state.iterations());
}

// finish_group blocks at a time, as the analysing threads of a map finish them.
void finish_groups(benchmark::State& state)
{
    const std::vector<SampleStats> states = random_blocks();
    const auto kept = std::make_unique<FinishMemo>();
    int b = 0;
    for (auto _ : state) {
        const SampleStats* group[finish_group];
        for (int k = 0; k < finish_group; ++k)
            group[k] = &states[b + k];
        StatsResult r[finish_group];
        stats_finish_group(group, r, finish_group, kept.get());
        benchmark::DoNotOptimize(r);
        b = (b + finish_group) % blocks;
    }
    state.SetLabel(VUX_X87_EXTENDED ? "x87 unit" : "software type");
    state.SetItemsProcessed(state.iterations() * finish_group);
}

// A chain of dependent operations: the latency of one, which is what the
// finish's sums wait on.
template <typename T, typename Op>
void chain(benchmark::State& state, Op op)
{
    std::mt19937_64 random(5);
    std::vector<T> operands;
    for (int i = 0; i < 1024; ++i)
        operands.push_back(T(1.0 + static_cast<double>(random() >> 11) * 0x1p-53));
    T x = T(1.5);
    std::size_t i = 0;
    for (auto _ : state) {
        x = op(x, operands[i]);
        i = (i + 1) & 1023;
        benchmark::DoNotOptimize(x);
    }
    state.SetItemsProcessed(state.iterations());
}

template <typename T>
void add(benchmark::State& state)
{
    chain<T>(state, [](const T& a, const T& b) { return a + b - b * T(0.5); });
}
template <typename T>
void multiply(benchmark::State& state)
{
    chain<T>(state, [](const T& a, const T& b) { return a * b / b; });
}
template <typename T>
void to_double(benchmark::State& state)
{
    chain<T>(state, [](const T& a, const T& b) { return T(static_cast<double>(a * b)); });
}

}  // namespace

BENCHMARK_CAPTURE(finish_blocks, block_4k, false);
BENCHMARK_CAPTURE(finish_blocks, block_4k_memo, true);
BENCHMARK(finish_groups)->Name("finish_groups/block_4k_memo");
BENCHMARK(add<long double>)->Name("x87/add_then_multiply_subtract");
BENCHMARK(add<Soft80>)->Name("software/add_then_multiply_subtract");
BENCHMARK(multiply<long double>)->Name("x87/multiply_then_divide");
BENCHMARK(multiply<Soft80>)->Name("software/multiply_then_divide");
BENCHMARK(to_double<long double>)->Name("x87/multiply_then_to_double");
BENCHMARK(to_double<Soft80>)->Name("software/multiply_then_to_double");

BENCHMARK_MAIN();
