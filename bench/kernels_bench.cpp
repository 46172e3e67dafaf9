// The kernels on a block that stays in cache: how fast each adds bytes to the
// accumulator, and how fast the pad generator fills a block.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pad.h"
#include "kernel.h"
#include "stats.h"

namespace {

constexpr std::size_t block = std::size_t{1} << 20;

// Whether this processor runs the kernel; the benchmark is skipped if not.
template <typename Kernel>
bool runs_here(benchmark::State& state, const Kernel& kernel)
{
    if (!kernel.supported())
        state.SkipWithError("not supported on this processor");
    return kernel.supported();
}

std::vector<std::uint8_t> random_block()
{
    std::vector<std::uint8_t> bytes(block);
    generate_pad_reference(0x12345678u, bytes.data(), bytes.size());
    return bytes;
}

void run_kernel(benchmark::State& state, const StatsKernel& kernel, bool bits, bool repeated)
{
    if (!runs_here(state, kernel))
        return;
    const std::vector<std::uint8_t> bytes =
        repeated ? std::vector<std::uint8_t>(block, 0x41) : random_block();
    SampleStats s;
    stats_begin(s, bits ? 1 : 0);
    for (auto _ : state) {
        (bits ? kernel.add_bits : kernel.add_bytes)(s, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block));
}

// A map's blocks: each small block begun afresh and counted on its own, as
// vuxmap counts 4 KiB blocks, over the same random megabyte.
void run_blocks(benchmark::State& state, const StatsKernel& kernel, std::size_t block_size)
{
    if (!runs_here(state, kernel))
        return;
    const std::vector<std::uint8_t> bytes = random_block();
    SampleStats s;
    for (auto _ : state) {
        for (std::size_t at = 0; at < block; at += block_size) {
            stats_begin(s, 0);
            kernel.add_bytes(s, bytes.data() + at, block_size);
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block));
}

// The Monte Carlo points alone, as bit mode counts a map's own points
// beside its blocks'; and a run with a second set of points in the same
// pass, as byte mode counts them.
void run_points(benchmark::State& state, const StatsKernel& kernel)
{
    if (!runs_here(state, kernel))
        return;
    const std::vector<std::uint8_t> bytes = random_block();
    SampleStats s;
    stats_begin(s, 0);
    for (auto _ : state) {
        kernel.add_points(s, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block));
}

void run_bytes_points(benchmark::State& state, const StatsKernel& kernel)
{
    if (!runs_here(state, kernel))
        return;
    const std::vector<std::uint8_t> bytes = random_block();
    SampleStats s;
    SampleStats points;
    stats_begin(s, 0);
    stats_begin_at(points, 0, 2);
    for (auto _ : state) {
        kernel.add_bytes_points(s, points, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(points);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block));
}

void run_pad(benchmark::State& state, const PadKernel& kernel)
{
    if (!runs_here(state, kernel))
        return;
    std::vector<std::uint8_t> bytes(block);
    for (auto _ : state) {
        kernel.generate(0x12345678u, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(block));
}

int register_all()
{
    for (int k = 0; k < stats_kernel_count; ++k) {
        const StatsKernel& kernel = stats_kernels[k];
        const std::string name = kernel.name;
        benchmark::RegisterBenchmark((name + "/bytes/random").c_str(), run_kernel, kernel, false, false);
        benchmark::RegisterBenchmark((name + "/bytes/repeated").c_str(), run_kernel, kernel, false, true);
        benchmark::RegisterBenchmark((name + "/bits/random").c_str(), run_kernel, kernel, true, false);
        benchmark::RegisterBenchmark((name + "/bits/repeated").c_str(), run_kernel, kernel, true, true);
        benchmark::RegisterBenchmark((name + "/bytes/blocks_4k").c_str(), run_blocks, kernel, 4096);
        benchmark::RegisterBenchmark((name + "/bytes/blocks_64").c_str(), run_blocks, kernel, 64);
        benchmark::RegisterBenchmark((name + "/points/random").c_str(), run_points, kernel);
        benchmark::RegisterBenchmark((name + "/bytes_points/random").c_str(), run_bytes_points, kernel);
    }
    for (int k = 0; k < pad_kernel_count; ++k)
        benchmark::RegisterBenchmark((std::string("pad/") + pad_kernels[k].name).c_str(), run_pad,
                                     pad_kernels[k]);
    return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
