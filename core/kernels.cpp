// The table of kernels, and the choice of the widest one this processor runs.
#include "kernel.h"

#include <iterator>

#include "best_kernel.h"
#include "monte_carlo.h"

namespace {

void reference_points(SampleStats& s, const std::uint8_t* bytes, std::size_t length)
{
    // A run may stop inside a point: point_fill carries the bytes gathered so far into the next
    // call.
    for (std::size_t k = 0; k < length; ++k)
        monte_carlo_step(s, bytes[k]);
}

void reference_bytes_points(SampleStats& s, SampleStats& points, const std::uint8_t* bytes,
                            std::size_t length)
{
    // Two separate passes are enough here, since each state keeps its own place within a point.
    kernel_reference::add(s, bytes, length);
    reference_points(points, bytes, length);
}

bool always() { return true; }

}  // namespace

// Fields are filled by position, and add_bytes, add_bits and add_points share one type, so swapped
// entries would still compile.
const StatsKernel stats_kernels[] = {
    {"reference", kernel_reference::add, kernel_reference::add, reference_points, reference_bytes_points,
     always},
    {"portable", kernel_portable::add_bytes, kernel_portable::add_bits, kernel_portable::add_points,
     kernel_portable::add_bytes_points, always},
#if VUX_AVX2_KERNELS
    {"avx2", kernel_avx2::add_bytes, kernel_avx2::add_bits, kernel_avx2::add_points,
     kernel_avx2::add_bytes_points, kernel_avx2::supported},
#endif
};
// 3 with the AVX2 row built in, otherwise 2.
const int stats_kernel_count = static_cast<int>(std::size(stats_kernels));

const StatsKernel& best_stats_kernel()
{
    // Initialised on the first call, once even when threads race to it.
    static const StatsKernel& best = best_kernel(stats_kernels, stats_kernel_count);
    return best;
}
