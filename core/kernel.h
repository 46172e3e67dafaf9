// The hot kernels that add runs of bytes to an accumulator state, and the
// table the program picks the fastest one from. They do no I/O and print
// nothing; each leaves exactly the state of the per-byte reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stats.h"

// A way of adding a run of bytes, for each mode.
using AddBytesFn = void (*)(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
// Byte mode, and the same bytes to the Monte Carlo points alone of a second
// state: add_bytes to `s` and add_points to `points` in one pass.
using AddBytesPointsFn = void (*)(SampleStats& s, SampleStats& points, const std::uint8_t* bytes,
                                  std::size_t length);
struct StatsKernel {
    const char* name;
    AddBytesFn add_bytes;   // byte mode
    AddBytesFn add_bits;    // bit mode
    AddBytesFn add_points;  // the Monte Carlo points alone, in either mode
    AddBytesPointsFn add_bytes_points;
    bool (*supported)();    // whether this processor can run it
};
// The reference first, then the faster kernels, the widest last.
extern const StatsKernel stats_kernels[];
extern const int stats_kernel_count;
// The widest kernel this processor can run; chosen once.
const StatsKernel& best_stats_kernel();

// One byte at a time, in either mode: the reference the others must match.
// Like every kernel it leaves the lead bytes of a state begun inside a point
// to stats_add, which keeps them before it calls a kernel.
namespace kernel_reference {
void add(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
}  // namespace kernel_reference

// Baseline x86-64 (SSE2), or plain C++ on any other processor: runs on
// every processor of the target.
namespace kernel_portable {
void add_bytes(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
void add_bytes_points(SampleStats& s, SampleStats& points, const std::uint8_t* bytes, std::size_t length);
void add_bits(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
void add_points(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
}  // namespace kernel_portable

#if VUX_AVX2_KERNELS
// AVX2 with POPCNT and BMI2, for processors that report them; built only
// for x86-64 targets.
namespace kernel_avx2 {
bool supported();
void add_bytes(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
void add_bytes_points(SampleStats& s, SampleStats& points, const std::uint8_t* bytes, std::size_t length);
void add_bits(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
void add_points(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
}  // namespace kernel_avx2
#endif
