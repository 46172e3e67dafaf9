// Random bytes split into random runs give, through every kernel this
// processor can run, exactly the state and figures of the per-byte path; so
// do the states of two pieces cut anywhere, merged in order.
#include <cstdio>
#include <cstdlib>

#include "kernel.h"
#include "state_compare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::int16_t bit_mode = data[0] & 1;
    std::uint32_t split = data[1] | 1u;  // drives the run lengths
    const std::uint8_t* bytes = data + 2;
    const std::size_t n = size - 2;

    SampleStats expected;
    stats_begin(expected, bit_mode);
    for (std::size_t i = 0; i < n; ++i)
        stats_add_reference(expected, bytes + i, 1);
    const StatsResult figures = stats_finish(expected);

    for (int k = 0; k < stats_kernel_count; ++k) {
        const StatsKernel& kernel = stats_kernels[k];
        if (!kernel.supported())
            continue;
        SampleStats s;
        stats_begin(s, bit_mode);
        for (std::size_t at = 0; at < n;) {
            split = split * 1103515245u + 12345u;
            std::size_t run = (split >> 16) % 97;
            if ((split >> 8) % 5 == 0)
                run *= 701;  // now and then a run longer than a slice
            if (run > n - at)
                run = n - at;
            (bit_mode ? kernel.add_bits : kernel.add_bytes)(s, bytes + at, run);
            at += run;
        }
        const StatsResult got = stats_finish(s);
        if (first_difference(s, expected) != nullptr || !same_bits(got, figures)) {
            std::fprintf(stderr, "kernel %s differs from the reference\n", kernel.name);
            std::abort();
        }
    }

    // Two pieces, the cut taken from the data anywhere, merged: the second
    // piece begins at the phase of the Monte Carlo point the cut falls in.
    const std::size_t cut = n == 0 ? 0 : split % (n + 1);
    SampleStats merged;
    stats_begin(merged, bit_mode);
    stats_add(merged, bytes, static_cast<std::ptrdiff_t>(cut));
    SampleStats rest;
    stats_begin_at(rest, bit_mode, static_cast<int>(cut % point_size));
    stats_add(rest, bytes + cut, static_cast<std::ptrdiff_t>(n - cut));
    stats_merge(merged, rest);
    if (first_difference(merged, expected) != nullptr) {
        std::fprintf(stderr, "merging at %zu differs from the reference\n", cut);
        std::abort();
    }
    return 0;
}
