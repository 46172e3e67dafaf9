// The randomness statistics accumulator: per-value counts, the Monte Carlo
// points and the neighbour sums, and the five figures made from them.
// A state is a plain value: any thread can own one, and the states of
// consecutive pieces of an input merge into the state of the whole.
// It knows nothing of files, options, threads or printing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "extended.h"
#include "types.h"

// A count or sum that no input below 2^64 bytes can overflow: bit mode
// gives eight samples a byte, and a neighbour product reaches 255^2.
__extension__ typedef unsigned __int128 wide_count;

// State of one analysis. The sums are exact integers; the figures convert
// them to doubles only in stats_finish. The sum of the samples and of their
// squares follow from value_counts, so they are not kept apart. A state
// holds fewer than 2^64 bytes, so that no count or sum wraps.
struct SampleStats {
    std::int16_t bit_mode = 0;
    // The low 64 bits of each count: the whole count in byte mode, where a
    // value occurs fewer than 2^64 times. In bit mode only 0 and 1 are
    // used, whose counts reach 2^67 and keep their high bits in count_high.
    std::uint64_t value_counts[256] = {};
    std::uint64_t count_high[2] = {};
    wide_count sample_count = 0;
    std::uint8_t point_bytes[6] = {};
    std::int16_t point_fill = 0;   // 0-5 between calls
    std::int64_t points = 0;       // at most 2^64 / 6
    std::int64_t points_inside = 0;
    std::int16_t first_pending = 1;  // set until the first sample is added
    std::uint8_t first_sample = 0;
    std::uint8_t previous_sample = 0;
    wide_count sum_products = 0;  // neighbour products, not yet circular
    // A state may begin part-way through a Monte Carlo point: `phase` bytes of
    // it came before the state's first byte. They stand in point_bytes as
    // zeros, so the kernels complete and score that point as usual, and the
    // bytes that completed it are kept in lead_bytes for the merge to score
    // it again with the real ones.
    std::int16_t phase = 0;       // 0-5
    std::int16_t lead_fill = 0;   // up to 6 - phase, once phase is not 0
    std::uint8_t lead_bytes[6] = {};
};

// The whole count of value v. Static, like monte_carlo_step, so that each
// kernel's translation unit keeps its own copy built for its own
// instruction set.
static inline wide_count count_of(const SampleStats& s, int v)
{
    const std::uint64_t high = v < 2 ? s.count_high[v] : 0;
    return wide_count{high} << 64 | s.value_counts[v];
}

// Adds n to the count of value v, 0 or 1, carrying into its high bits.
static inline void add_to_count(SampleStats& s, int v, wide_count n)
{
    const wide_count c = count_of(s, v) + n;
    s.value_counts[v] = static_cast<std::uint64_t>(c);
    s.count_high[v] = static_cast<std::uint64_t>(c >> 64);
}

// A wide count as the double nearest to it, and as the extended nearest to
// it: below 2^64 these are the conversions of the 64-bit integer.
double wide_to_double(wide_count x);
extended wide_to_extended(wide_count x);

// Up to this many samples every sum of the finish fits in 64 bits (65025
// times it stays below 2^64) and every count in a signed 64-bit integer;
// beyond, the finish takes the sums in 128 bits.
inline constexpr wide_count narrow_samples = wide_count{1} << 48;

// (2^24 - 1)^2: a Monte Carlo point on the circle itself lies inside.
inline constexpr std::uint64_t radius_squared = 281474943156225ULL;
// Bytes in one Monte Carlo point: a piece that is to be merged with the next
// must end on a multiple of this, counted from the start of the input.
inline constexpr std::size_t point_size = 6;

void stats_begin(SampleStats& s, std::int16_t bit_mode);
// Begins a state whose input starts `phase` bytes (0-5) into a Monte Carlo
// point, so that it can be merged after a state that ends there.
void stats_begin_at(SampleStats& s, std::int16_t bit_mode, int phase);
// Adds bytes[0] .. bytes[length - 1] with the fastest kernel this processor
// runs; a length of 0 or less adds nothing. One call with a run and one call
// per byte leave the same state.
void stats_add(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length);
// The plain per-byte path, kept as the reference that every faster path is
// proved against.
void stats_add_reference(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length);
// Adds the bytes to the Monte Carlo points alone: the rest of the state is
// left as it is. For a second set of points over the same bytes, counted
// from another start.
void stats_add_points(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length);
// stats_add to `s` and stats_add_points to `points` of the same bytes, in
// one pass where `s` is in byte mode.
void stats_add_with_points(SampleStats& s, SampleStats& points, const std::uint8_t* bytes,
                           std::ptrdiff_t length);
// Appends `next`, the state of the input that follows the one `s` has seen,
// begun in the same mode at the phase where `s` ends (next.phase equal to
// s.point_fill): `s` becomes the state of both inputs added in one pass.
// `s` must have begun on a point boundary, have seen the bytes that
// complete its first point, or have seen nothing yet (it then becomes
// `next`). stats_merge_counts and stats_merge_points do
// the two halves: everything but the Monte Carlo points, and those alone.
void stats_merge(SampleStats& s, const SampleStats& next);
void stats_merge_counts(SampleStats& s, const SampleStats& next);
void stats_merge_points(SampleStats& s, const SampleStats& next);
// The terms of the figures that depend on nothing but a value's count and
// the number of samples, remembered from one finish to the next: the blocks
// of a map mostly share one length, and their counts cluster. Each thread
// keeps its own; the figures are the same with or without it.
struct FinishMemo {
    static constexpr int slots = 2048;  // direct-mapped by count
    // The one number of samples (twice, plus the mode) the entries hold
    // terms for; another empties them. So a lookup compares the count alone.
    std::int64_t samples = -1;
    // A cache line each, so that finding one takes a shift and reading one
    // touches one line.
    struct alignas(64) Entry {
        std::int64_t count = -1;  // the key
        double probability = 0.0;
        double bits = 0.0;  // log2 of its reciprocal
        // The extended chi-square term (c - E)^2 / E and entropy term
        // bits * probability, each as the double nearest to it and the
        // exact rest: their sum in extended precision is the term again,
        // and two loads of doubles cost less than one of an extended.
        double chi_high = 0.0;
        double chi_low = 0.0;
        double share_high = 0.0;
        double share_low = 0.0;
    };
    static_assert(sizeof(Entry) == 64);
    Entry entries[slots];
};

// Turns the state into the five figures. Without a sample every figure is 0.0
// but the serial correlation and the Monte Carlo value, which are undefined;
// with fewer than six bytes the Monte Carlo value is undefined.
StatsResult stats_finish(const SampleStats& s, FinishMemo* memo = nullptr);

// The figures of `count` states at once, at most finish_group, each exactly
// what stats_finish gives it; a full group of one mode is finished faster
// than its states one by one.
constexpr int finish_group = 4;
void stats_finish_group(const SampleStats* const* states, StatsResult* results, int count,
                        FinishMemo* memo = nullptr);

// The figures the plain way: every term computed afresh and chained in
// order, with no memo, no integer shortcut and no interleaving. The
// reference that stats_finish and stats_finish_group are proved equal to.
StatsResult stats_finish_reference(const SampleStats& s);

double log2_of(double x);
