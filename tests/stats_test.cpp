// The accumulator: known figures for small inputs, and the same state
// whether the input comes whole, in random runs or byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "stats.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes all_byte_values()
{
    Bytes b(256);
    for (int i = 0; i < 256; ++i)
        b[i] = static_cast<std::uint8_t>(i);
    return b;
}

StatsResult analyse(const Bytes& bytes, std::int16_t bit_mode)
{
    SampleStats s;
    stats_begin(s, bit_mode);
    stats_add(s, bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
    return stats_finish(s);
}

// Entropy of two values with probabilities p and 1 - p, worked out directly.
double binary_entropy(double p) { return -(p * std::log2(p) + (1 - p) * std::log2(1 - p)); }

struct FigureCase {
    const char* name;
    Bytes bytes;
    std::int16_t bit_mode;
    StatsResult expected;
};

void PrintTo(const FigureCase& c, std::ostream* os) { *os << c.name; }

class KnownFigures : public ::testing::TestWithParam<FigureCase> {};

TEST_P(KnownFigures, MatchTheFormulas)
{
    const FigureCase& c = GetParam();
    const StatsResult r = analyse(c.bytes, c.bit_mode);
    const auto expect = [](const char* figure, double actual, double expected) {
        if (!std::isnan(expected)) {
            EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::fabs(expected))) << figure;
        }
    };
    expect("entropy", r.entropy, c.expected.entropy);
    expect("chi-square", r.chi_square, c.expected.chi_square);
    expect("mean", r.mean, c.expected.mean);
    expect("monte carlo pi", r.monte_carlo_pi, c.expected.monte_carlo_pi);
    expect("serial correlation", r.serial_correlation, c.expected.serial_correlation);
}

constexpr double none = undefined_figure;
const double unchecked = std::nan("");
const double pi_42 = 30.0 / 42.0 * 4.0;  // 42 points from 256 bytes, 30 inside

INSTANTIATE_TEST_SUITE_P(
    Accumulator, KnownFigures,
    ::testing::Values(
        FigureCase{"every_byte_once", all_byte_values(), 0, {8.0, 0.0, 127.5, pi_42, 251.0 / 257.0}},
        FigureCase{"every_byte_once_bits", all_byte_values(), 1, {1.0, 0.0, 0.5, pi_42, 0.0}},
        // Two one-bits that are neighbours across the first byte boundary:
        // the bits of a byte are taken from the most significant down.
        FigureCase{"ones_across_a_byte_boundary", {0x01, 0x80, 0, 0, 0, 0}, 1,
                   {binary_entropy(1.0 / 24), 121.0 / 3, 1.0 / 24, 4.0, 44.0 / 92}},
        // (2^24 - 1, 0) lies on the circle and counts as inside.
        FigureCase{"point_on_the_circle", {0xFF, 0xFF, 0xFF, 0, 0, 0}, 0,
                   {1.0, unchecked, 127.5, 4.0, 1.0 / 3}},
        FigureCase{"point_outside_the_circle", {0xFF, 0xFF, 0xFF, 0, 0, 1}, 0,
                   {unchecked, unchecked, 766.0 / 6, 0.0, unchecked}},
        FigureCase{"alternating", {0, 0xFF, 0, 0xFF, 0, 0xFF}, 0, {1.0, 762.0, 127.5, 4.0, -1.0}},
        FigureCase{"one_repeated_byte", Bytes(6, 0x41), 0, {0.0, 1530.0, 65.0, 4.0, none}},
        FigureCase{"zero_bits", Bytes(6, 0x00), 1, {0.0, 48.0, 0.0, 4.0, none}},
        FigureCase{"seventh_byte_forms_no_point", {0, 1, 2, 3, 4, 5, 6}, 0,
                   {std::log2(7.0), 249.0, 3.0, 4.0, 0.25}},
        FigureCase{"fewer_than_six_bytes", {'a', 'b', 'c'}, 0,
                   {std::log2(3.0), 253.0, 98.0, none, -0.5}},
        FigureCase{"no_samples", {}, 0, {0.0, 0.0, 0.0, none, none}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The exact values that the report relies on: the marks and whole numbers
// must come out exactly, not merely close.
TEST(Accumulator, ExactFigures)
{
    EXPECT_EQ(analyse({0, 0xFF, 0, 0xFF, 0, 0xFF}, 0).serial_correlation, -1.0);
    EXPECT_EQ(analyse(Bytes(6, 0x41), 0).chi_square, 1530.0);
    EXPECT_EQ(analyse(Bytes(6, 0x41), 0).serial_correlation, undefined_figure);
    EXPECT_EQ(analyse(all_byte_values(), 0).entropy, 8.0);
    EXPECT_EQ(analyse(all_byte_values(), 1).serial_correlation, 0.0);
}

TEST(Accumulator, NonPositiveLengthAddsNothing)
{
    const Bytes data = {1, 2, 3};
    for (const std::ptrdiff_t length : {std::ptrdiff_t{0}, std::ptrdiff_t{-1}, std::ptrdiff_t{-300}}) {
        SampleStats s;
        stats_begin(s, 0);
        stats_add(s, data.data(), length);
        EXPECT_EQ(s.sample_count, 0);
        EXPECT_EQ(s.first_pending, 1);
    }
}

TEST(Accumulator, LogarithmOfPowersOfTwo)
{
    EXPECT_EQ(log2_of(1.0), 0.0);
    EXPECT_EQ(log2_of(2.0), 1.0);
    EXPECT_EQ(log2_of(256.0), 8.0);
}

}  // namespace

namespace {

// The chi-square as its definition reads: each term (c - E)^2 / E in
// extended precision, added to the sum so far and the sum rounded to
// double, value by value.
double chi_square_by_definition(const SampleStats& s)
{
    const int values = s.bit_mode ? 2 : 256;
    const double expected = static_cast<double>(s.sample_count) / (s.bit_mode ? 2.0 : 256.0);
    double chi_square = 0.0;
    for (int i = 0; i < values; ++i) {
        const extended diff = static_cast<extended>(s.value_counts[i]) - expected;
        chi_square = static_cast<double>(diff * diff / expected + chi_square);
    }
    return chi_square;
}

// A state of `n` samples spread by `spread` over the values (0: uniform at
// random; k: mostly on one value in k), with nothing else in it.
SampleStats counted_state(std::int64_t n, std::int16_t bit_mode, int spread, std::mt19937_64& rng)
{
    SampleStats s;
    stats_begin(s, bit_mode);
    const int values = bit_mode ? 2 : 256;
    std::uniform_int_distribution<int> any(0, values - 1);
    for (std::int64_t k = 0; k < n; ++k) {
        const int v = spread != 0 && k % spread != 0 ? 7 % values : any(rng);
        ++s.value_counts[v];
    }
    s.sample_count = n;
    s.first_pending = 0;
    return s;
}

}  // namespace

TEST(Accumulator, ChiSquareIsTheChainOfExtendedSums)
{
    // Powers of two, where the finish may use the exact integer sum, up to
    // and past its limit, with counts near uniform and far from it (the
    // sum of squares then passes 2^53 at 2^19 samples), and lengths that
    // are not powers of two.
    std::mt19937_64 rng(22);
    const std::int64_t lengths[] = {1, 2, 3, 64, 100, 256, 1000, 4096, 65536, 1 << 19, (1 << 19) + 1, 1 << 20};
    for (const int mode : {0, 1}) {
        const auto bit_mode = static_cast<std::int16_t>(mode);
        for (const std::int64_t n : lengths) {
            for (const int spread : {0, 2, 1000}) {
                std::vector<SampleStats> states;
                states.reserve(finish_group);
                for (int k = 0; k < finish_group; ++k)
                    states.push_back(counted_state(n, bit_mode, spread, rng));
                auto memo = std::make_unique<FinishMemo>();
                const SampleStats* group[finish_group];
                for (int k = 0; k < finish_group; ++k)
                    group[k] = &states[k];
                StatsResult together[finish_group];
                stats_finish_group(group, together, finish_group, memo.get());
                for (int k = 0; k < finish_group; ++k) {
                    const double want = chi_square_by_definition(states[k]);
                    EXPECT_EQ(stats_finish(states[k]).chi_square, want)
                        << n << " samples, spread " << spread << ", bit mode " << bit_mode;
                    EXPECT_EQ(together[k].chi_square, want)
                        << n << " samples in a group, spread " << spread << ", bit mode " << bit_mode;
                }
            }
        }
    }
}

// Every fast way to the figures gives the plain chain's bits: one state
// with and without the memo, and groups of four, of one length or of
// several (the memo then serves the first), of one mode or of both, with a
// memo kept from group to group. The lengths reach the exact integer
// chi-square (powers of two up to 2^19), its way back to the chain (counts
// far from uniform at 2^19), and lengths past it; the counts come from real
// bytes too, whose other fields the moments read.
TEST(Accumulator, EveryFinishIsThePlainChain)
{
    std::mt19937_64 rng(29);
    std::vector<SampleStats> states;
    const std::int64_t lengths[] = {1, 2, 5, 64, 256, 1000, 4096, 65536, 1 << 19, (1 << 19) + 1};
    for (const int mode : {0, 1}) {
        for (const std::int64_t n : lengths) {
            for (const int spread : {0, 2, 1000})
                states.push_back(counted_state(n, static_cast<std::int16_t>(mode), spread, rng));
        }
        for (const std::size_t size : {1, 7, 64, 100, 4096}) {
            std::vector<std::uint8_t> bytes(size);
            for (std::uint8_t& b : bytes)
                b = static_cast<std::uint8_t>(rng() % (size == 64 ? 4 : 256));
            SampleStats s;
            stats_begin(s, static_cast<std::int16_t>(mode));
            stats_add(s, bytes.data(), static_cast<std::ptrdiff_t>(bytes.size()));
            states.push_back(s);
        }
    }
    SampleStats empty;
    stats_begin(empty, 0);
    states.push_back(empty);

    auto memo = std::make_unique<FinishMemo>();
    for (const SampleStats& s : states) {
        const StatsResult want = stats_finish_reference(s);
        EXPECT_TRUE(same_figures(stats_finish(s), want)) << static_cast<double>(s.sample_count) << " samples";
        EXPECT_TRUE(same_figures(stats_finish(s, memo.get()), want)) << static_cast<double>(s.sample_count) << " samples, memo";
    }
    // Groups: runs of four neighbours (one length and mode, mostly), then
    // four picked at random.
    for (int round = 0; round < 400; ++round) {
        const SampleStats* group[finish_group];
        for (int k = 0; k < finish_group; ++k) {
            const std::size_t at = round < 100 ? (static_cast<std::size_t>(round) + k) % states.size()
                                               : static_cast<std::size_t>(rng() % states.size());
            group[k] = &states[at];
        }
        for (int count = 1; count <= finish_group; count += finish_group - 1) {
            StatsResult together[finish_group];
            stats_finish_group(group, together, count, round % 2 == 0 ? memo.get() : nullptr);
            for (int k = 0; k < count; ++k)
                EXPECT_TRUE(same_figures(together[k], stats_finish_reference(*group[k])))
                    << static_cast<double>(group[k]->sample_count) << " samples, " << k << " in a group of " << count;
        }
    }
}
