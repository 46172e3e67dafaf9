// The verdict on a block: constant, structured, compressed, or consistent
// with random data. A battery of tests whose distribution under randomness
// is known at the block's length, joined by Bonferroni's
// correction: random data fails any of them with probability at most alpha.
// The counts behind the tests are a plain value that merges across the
// pieces of a block, like the accumulator's state; the decision compares
// integers with bounds fixed once a block length, so it is the same on every
// host. Nothing here reads or prints.
#pragma once

#include <cstddef>
#include <cstdint>

__extension__ typedef unsigned __int128 verdict_u128;

enum class BlockVerdict : std::uint8_t { none, constant, structured, compressed, random };
inline constexpr int block_verdict_count = 5;
// "constant", "structured", "compressed", "random"; "" for none.
const char* block_verdict_name(BlockVerdict v);

// The lags of the tests: bits at these distances in the bit stream (most
// significant bit of each byte first) are compared by exclusive or.
inline constexpr int verdict_bit_lags[] = {1, 2, 8};
inline constexpr int verdict_bit_lag_count = sizeof verdict_bit_lags / sizeof verdict_bit_lags[0];
// No pair of any test lies further apart than this many bytes, so a piece
// keeps this many of its first and last bytes for its merge.
inline constexpr int verdict_reach = 8;
static_assert(verdict_bit_lags[verdict_bit_lag_count - 1] <= 8 * verdict_reach);

// The counts of a piece of an input: of every pair that lies whole in it.
struct VerdictCounts {
    std::uint64_t length = 0;
    std::uint64_t bytes[256] = {};
    // The low nibble of a byte with the high nibble of the next: the byte
    // half a byte on.
    std::uint64_t cross[256] = {};
    std::uint64_t bit_xor[verdict_bit_lag_count] = {};  // pairs of bits that differ
    std::uint8_t head[verdict_reach] = {};  // the first min(length, reach) bytes
    std::uint8_t tail[verdict_reach] = {};  // the last min(length, reach), in order
};

void verdict_begin(VerdictCounts& v);
// Adds `n` bytes that follow those `v` has seen.
void verdict_add(VerdictCounts& v, const std::uint8_t* bytes, std::size_t n);
// verdict_add but for the counts of the byte values, for a caller that has
// them already; it sets them with verdict_set_bytes before judging.
void verdict_add_pairs(VerdictCounts& v, const std::uint8_t* bytes, std::size_t n);
void verdict_set_bytes(VerdictCounts& v, const std::uint64_t (&counts)[256]);
// The plain per-byte path that verdict_add is proved against.
void verdict_add_reference(VerdictCounts& v, const std::uint8_t* bytes, std::size_t n);
// `v` becomes the counts of its bytes followed by those of `next`.
void verdict_merge(VerdictCounts& v, const VerdictCounts& next);

// The tests of the battery, in the order verdict_p_values gives them.
enum VerdictTest {
    // Chi-square tests of windows of the bit stream that tile it: bytes,
    // bytes half a byte on, runs of four bits from each offset, of two.
    test_bytes,
    test_cross,
    test_quads,       // four bits from offsets 0 to 3: four tests from here
    test_pairs = test_quads + 4,  // two bits from offsets 0 and 1
    test_ones = test_pairs + 2,   // the number of one bits
    test_bit_lags,    // verdict_bit_lag_count tests from here
    verdict_test_count = test_bit_lags + verdict_bit_lag_count,
};
const char* verdict_test_name(int test);

// A chi-square test is made on at most 256 cells, fewer for short blocks:
// neighbouring values are merged until random data expects this many in
// each, so that the chi-square distribution holds in the far upper tail.
// Only a test of 16 cells or more, none merged, looks at the lower tail too
// (counts too even): of fewer cells its few values make that tail far from
// the continuous one, and the test is one of the upper tail alone, with the
// whole share there.
inline constexpr std::uint64_t verdict_cell_expectation = 32;

// The bounds of every test for blocks of one length and one alpha. A test
// fails where its integer statistic lies at or beyond a bound: for the
// chi-square tests the sum of the squared cell counts, for the others the
// count itself.
struct VerdictBounds {
    std::uint64_t length = 0;
    double alpha = 0.0;
    int shift[verdict_test_count] = {};  // a chi-square test merges cells: value >> shift
    // Below or at `low`, at or above `high`: the test fails. low is -1
    // (as the largest unsigned value plus one) where the lower tail cannot fail.
    verdict_u128 low[verdict_test_count] = {};
    verdict_u128 high[verdict_test_count] = {};
    bool low_possible[verdict_test_count] = {};
};

// The least and most alpha the bounds are computed for.
inline constexpr double verdict_alpha_least = 1e-12;
inline constexpr double verdict_alpha_most = 0.5;  // excluded
inline constexpr double verdict_alpha_default = 1e-3;

// The bounds for blocks of `length` bytes (at least 1); each test gets
// alpha / verdict_test_count, half in each tail where it has two.
VerdictBounds verdict_bounds(std::uint64_t length, double alpha);

// The verdict on a block whose counts are `v`, under bounds made for its
// length: constant where every byte is the same; random where every test
// passes; otherwise compressed where the collision entropy of the bytes is
// at least compressed_collision_bits, structured where it is less.
inline constexpr int compressed_collision_bits = 7;
BlockVerdict verdict_judge(const VerdictCounts& v, const VerdictBounds& bounds);

// The statistic of every test that the decision compares with `bounds`,
// computed at once from the counts; and the plain way, test by test, that
// it is proved against.
void verdict_statistics(const VerdictCounts& v, const VerdictBounds& bounds,
                        verdict_u128 (&statistics)[verdict_test_count]);
void verdict_statistics_reference(const VerdictCounts& v, const VerdictBounds& bounds,
                                  verdict_u128 (&statistics)[verdict_test_count]);

// The probability of every test (the chance that random data lies as far
// out in either tail, doubled, at most 1; for a test of merged cells, in the
// upper tail), for the tests and the documents; the verdict does not use
// them: it fails a block where the least is at most alpha / test count.
void verdict_p_values(const VerdictCounts& v, double (&p)[verdict_test_count]);

// The cells of chi-square test `test` (1 << bits of them, before any
// merging) and its samples, as the decision counts them; for the tests.
// Returns bits, or 0 for a test that is not a chi-square one.
int verdict_cells(const VerdictCounts& v, int test, std::uint64_t (&cells)[256], std::uint64_t& samples);

// The verdict on `n` bytes alone, as one block.
BlockVerdict verdict_of_bytes(const std::uint8_t* bytes, std::size_t n, double alpha);
