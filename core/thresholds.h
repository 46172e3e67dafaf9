// The entropy that uniform random data is expected to show in a block of n
// samples, and the edge thresholds that follow from it. The plug-in entropy
// of a finite sample lies below the maximum on average: 7.17 bits for 256
// random bytes, 7.81 for 1 KiB, 5.77 for 64 bytes, which cannot hold more
// than 64 values. Thresholds fixed at fractions of the maximum therefore
// miss the random data of small blocks or cut through it; these follow it.
#pragma once

#include <cstdint>

// E[H] in bits per sample of n samples drawn uniformly from 2^bits values
// (bits 8 or 1): m times the expectation of -(X/n) log2(X/n) for X binomial
// with n trials and probability 1/m, summed exactly where n is at most
// exact_random_samples, and from the series log2 m - (m - 1)/(2 n ln 2)
// beyond, which differs from the exact sum by less than 1e-10 bits there.
// 0 for n = 0.
double random_entropy(std::uint64_t samples, int bits);
inline constexpr std::uint64_t exact_random_samples = std::uint64_t{1} << 24;

struct Thresholds {
    double rise = 0.0;
    double fall = 0.0;  // at most rise
};

// The default thresholds for a block of `samples` samples: the fixed ones,
// 0.95 and 0.85 of the maximum M, moved down by 1.1 times the shortfall
// D = M - random_entropy(samples) of random data, and never below 0:
//     rise = 0.95 M - 1.1 D,  fall = 0.85 M - 1.1 D.
// Large blocks keep 7.6 and 6.8 bits per byte; 64 random bytes, whose
// entropy is 5.77 on average and seldom below 5.4, rise at 5.14.
Thresholds default_thresholds(std::uint64_t samples, int bits);

// The samples of `bytes` bytes (8 a byte with bits 1); a block of more than
// 2^61 bytes counts as the most bits there can be, as random data that
// long lies at the maximum all the same.
std::uint64_t samples_of_bytes(std::uint64_t bytes, int bits);

// A threshold a caller gives, or none.
struct GivenThreshold {
    bool given = false;
    double value = 0.0;
};

// The thresholds of a block of `bytes` bytes: those given, or those of
// random data of its length. One given alone keeps the other on its side.
Thresholds thresholds_given(std::uint64_t bytes, int bits, GivenThreshold rise,
                            GivenThreshold fall);

// The shortest block, in bytes, for which the default thresholds tell
// random data from constant data every time; a shorter last block of an
// input makes no edge under them.
inline constexpr std::uint64_t least_edge_block = 64;

// Whether a block of `length` bytes in a map of `block_size` blocks is
// judged for edges: a short last block is judged by the thresholds of its
// own length, but one too short to tell random data from constant data
// makes none under the default thresholds.
constexpr bool judged_for_edges(std::uint64_t length, std::uint64_t block_size, bool defaults)
{
    return length == block_size || !defaults || length >= least_edge_block;
}
