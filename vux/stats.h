// The randomness statistics accumulator: per-value counts, the Monte Carlo
// points and the neighbour sums, and the five figures made from them.
// It knows nothing of files, options or printing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "types.h"

// State of one analysis. The sums are exact integers; the figures convert
// them to doubles only in sample_stats_finish. The sum of the samples and of
// their squares follow from value_counts, so they are not kept apart.
struct SampleStats {
    std::int16_t bit_mode = 0;
    std::int64_t value_counts[256] = {};
    std::int64_t sample_count = 0;
    std::uint8_t point_bytes[6] = {};
    std::int16_t point_fill = 0;   // 0-5 between calls
    std::int64_t points = 0;
    std::int64_t points_inside = 0;
    std::int16_t first_pending = 1;  // set until the first sample is added
    std::uint8_t first_sample = 0;
    std::uint8_t previous_sample = 0;
    std::uint64_t sum_products = 0;  // neighbour products, not yet circular
};

// (2^24 - 1)^2: a Monte Carlo point on the circle itself lies inside.
inline constexpr std::uint64_t radius_squared = 281474943156225ULL;

void sample_stats_begin(SampleStats& s, std::int16_t bit_mode);

// A way of adding a run of bytes, for each mode. Every kernel leaves exactly
// the state of the per-byte reference.
using AddBytesFn = void (*)(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
struct StatsKernel {
    const char* name;
    AddBytesFn add_bytes;   // byte mode
    AddBytesFn add_bits;    // bit mode
    bool (*supported)();    // whether this processor can run it
};
// The reference first, then the faster kernels, the widest last.
extern const StatsKernel stats_kernels[];
extern const int stats_kernel_count;
// The widest kernel this processor can run; chosen once.
const StatsKernel& best_stats_kernel();
// Adds bytes[0] .. bytes[length - 1]; a length of 0 or less adds nothing.
// One call with a run and one call per byte leave the same state.
void sample_stats_add(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length);
// The plain per-byte path, kept as the reference that every faster path is
// proved against.
void sample_stats_add_reference(SampleStats& s, const std::uint8_t* bytes,
                                std::ptrdiff_t length);
// Turns the state into the five figures. Without a sample every figure is 0.0
// but the serial correlation and the Monte Carlo value, which are undefined;
// with fewer than six bytes the Monte Carlo value is undefined.
StatsResult sample_stats_finish(const SampleStats& s);

double log2_of(double x);

// The program's single analysis.
void stats_begin(std::int16_t bit_mode);
void stats_add(const std::uint8_t* bytes, std::ptrdiff_t length);
void stats_finish(StatsResult& result);
// The analysis's value counts and its number of samples, for the occurrence
// table: one histogram of the input serves both modules.
void stats_occurrences(OccurrenceCounts& counts);
