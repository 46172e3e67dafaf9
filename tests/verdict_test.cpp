// The verdict's counts against the per-byte reference, fed whole, in random
// pieces, byte by byte and merged; its error on random data; the spread of
// its tests' p-values there; and a block of each verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "verdict.h"

namespace {

static_assert(sizeof(VerdictCounts) % 8 == 0, "no padding: counts compare as bytes");

std::vector<std::uint8_t> uniform_bytes(std::uint64_t seed, std::size_t n)
{
    std::mt19937_64 engine(seed);  // the same numbers on every host
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t w = engine();
        for (std::size_t k = 0; k < 8 && i + k < n; ++k)
            bytes[i + k] = static_cast<std::uint8_t>(w >> (8 * k));
    }
    return bytes;
}

// Bytes with every kind of structure the tests look at: runs, repeats at
// the lags, text.
std::vector<std::uint8_t> lumpy_bytes(std::uint64_t seed, std::size_t n)
{
    std::vector<std::uint8_t> bytes = uniform_bytes(seed, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (bytes[i] < 40)
            bytes[i] = 0;
        else if (i >= 8 && bytes[i] < 80)
            bytes[i] = bytes[i - 1 - bytes[i] % 8];
    }
    return bytes;
}

::testing::AssertionResult same_counts(const VerdictCounts& a, const VerdictCounts& b)
{
    if (std::memcmp(&a, &b, sizeof a) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "counts differ (lengths " << a.length << ", " << b.length << ")";
}

VerdictCounts reference_of(const std::vector<std::uint8_t>& bytes)
{
    VerdictCounts v;
    verdict_add_reference(v, bytes.data(), bytes.size());
    return v;
}

TEST(VerdictCounts, EveryPathGivesTheReference)
{
    std::mt19937_64 cuts(7);
    for (const std::size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 64, 65, 1000, 4096, 10007}) {
        for (const bool lumpy : {false, true}) {
            const std::vector<std::uint8_t> bytes = lumpy ? lumpy_bytes(n, n) : uniform_bytes(n, n);
            const VerdictCounts expected = reference_of(bytes);

            VerdictCounts whole;
            verdict_add(whole, bytes.data(), n);
            EXPECT_TRUE(same_counts(whole, expected)) << n << " whole";

            VerdictCounts one_by_one;
            for (std::size_t i = 0; i < n; ++i)
                verdict_add(one_by_one, bytes.data() + i, 1);
            EXPECT_TRUE(same_counts(one_by_one, expected)) << n << " byte by byte";

            // Without the byte values, which a caller that has them sets.
            VerdictCounts pairs;
            for (std::size_t at = 0; at < n;) {
                const std::size_t take = std::min<std::size_t>(n - at, cuts() % 50);
                verdict_add_pairs(pairs, bytes.data() + at, take);
                at += take;
            }
            std::uint64_t values[256] = {};
            for (const std::uint8_t b : bytes)
                ++values[b];
            verdict_set_bytes(pairs, values);
            EXPECT_TRUE(same_counts(pairs, expected)) << n << " without the byte values";

            for (int round = 0; round < 20; ++round) {
                VerdictCounts pieces, merged, part;
                std::size_t at = 0;
                while (at < n) {
                    const std::size_t take = std::min<std::size_t>(n - at, cuts() % 40);
                    verdict_add(pieces, bytes.data() + at, take);
                    // Every third cut also ends a piece of its own, merged.
                    verdict_add(part, bytes.data() + at, take);
                    if (cuts() % 3 == 0) {
                        verdict_merge(merged, part);
                        verdict_begin(part);
                    }
                    at += take;
                }
                verdict_merge(merged, part);
                EXPECT_TRUE(same_counts(pieces, expected)) << n << " pieces, round " << round;
                EXPECT_TRUE(same_counts(merged, expected)) << n << " merged, round " << round;
            }
        }
    }
}

// The windows of the chi-square tests, counted bit by bit: runs of `bits`
// bits tiling the stream (most significant bit first) from `offset`, whole
// ones only; `first` leaves out the last window where the tests do.
std::vector<std::uint64_t> tiled(const std::vector<std::uint8_t>& bytes, int bits, int offset, bool first)
{
    std::vector<std::uint64_t> cells(std::size_t{1} << bits);
    const std::size_t total = 8 * bytes.size();
    std::vector<std::size_t> starts;
    for (std::size_t t = static_cast<std::size_t>(offset); t + static_cast<std::size_t>(bits) <= total; t += static_cast<std::size_t>(bits))
        starts.push_back(t);
    if (first && !starts.empty())
        starts.pop_back();
    for (const std::size_t t : starts) {
        unsigned value = 0;
        for (int k = 0; k < bits; ++k) {
            const std::size_t u = t + static_cast<std::size_t>(k);
            value = value << 1 | ((bytes[u / 8] >> (7 - u % 8)) & 1u);
        }
        ++cells[value];
    }
    return cells;
}

TEST(VerdictCounts, TheTestsCellsAreTheBitStreamsWindows)
{
    struct Case {
        int test, bits, offset;
        bool drop_last;
    };
    const Case cases[] = {
        {test_bytes, 8, 0, false},      {test_cross, 8, 4, false},      {test_quads, 4, 0, false},
        {test_quads + 1, 4, 1, false},  {test_quads + 2, 4, 2, false},  {test_quads + 3, 4, 3, false},
        {test_pairs, 2, 0, false},      {test_pairs + 1, 2, 1, true},
    };
    for (const std::size_t n : {1, 2, 3, 17, 64, 1001}) {
        const std::vector<std::uint8_t> bytes = lumpy_bytes(n + 1, n);
        VerdictCounts v;
        verdict_add(v, bytes.data(), n);
        for (const Case& c : cases) {
            std::uint64_t cells[256] = {}, samples = 0;
            ASSERT_EQ(verdict_cells(v, c.test, cells, samples), c.bits) << verdict_test_name(c.test);
            const std::vector<std::uint64_t> expected = tiled(bytes, c.bits, c.offset, c.drop_last);
            std::uint64_t sum = 0;
            for (std::size_t k = 0; k < expected.size(); ++k) {
                EXPECT_EQ(cells[k], expected[k]) << verdict_test_name(c.test) << ", " << n << " bytes, cell " << k;
                sum += expected[k];
            }
            EXPECT_EQ(samples, sum) << verdict_test_name(c.test) << ", " << n << " bytes";
        }
    }
}

// The statistics the decision takes at once against those of the tests one
// by one, at lengths where every test merges its cells 0 to 7 times, on
// even and on lumpy bytes; and on counts of any value, built by hand, where
// the bytes cannot say which cell is which.
TEST(Verdict, TheStatisticsAreTheReferences)
{
    std::mt19937_64 any(11);
    for (const std::size_t n : {1, 2, 3, 64, 100, 255, 1023, 1024, 4095, 4096, 8191, 8192, 65536, 100003}) {
        const VerdictBounds bounds = verdict_bounds(n, 0.001);
        for (std::uint64_t seed = 0; seed < 6; ++seed) {
            VerdictCounts v;
            if (seed < 4) {
                const std::vector<std::uint8_t> bytes = seed % 2 ? uniform_bytes(seed, n) : lumpy_bytes(seed, n);
                verdict_add(v, bytes.data(), n);
            } else {
                v.length = n;
                for (int k = 0; k < 256; ++k) {
                    v.bytes[k] = any() % (n + 1) / 128;
                    v.cross[k] = any() % (n + 1) / 128;
                }
                for (std::uint64_t& x : v.bit_xor)
                    x = any() % (8 * n);
            }
            verdict_u128 fast[verdict_test_count], plain[verdict_test_count];
            verdict_statistics(v, bounds, fast);
            verdict_statistics_reference(v, bounds, plain);
            for (int t = 0; t < verdict_test_count; ++t)
                EXPECT_TRUE(fast[t] == plain[t]) << verdict_test_name(t) << ", " << n << " bytes, seed " << seed;
        }
    }
}

// The share of blocks of random data not called random, over `blocks`
// blocks of `size` bytes each.
double error_on(const std::vector<std::uint8_t>& data, std::size_t size, double alpha)
{
    const VerdictBounds bounds = verdict_bounds(size, alpha);
    std::size_t wrong = 0, blocks = 0;
    for (std::size_t at = 0; at + size <= data.size(); at += size, ++blocks) {
        VerdictCounts v;
        verdict_add(v, data.data() + at, size);
        wrong += verdict_judge(v, bounds) != BlockVerdict::random;
    }
    return static_cast<double>(wrong) / static_cast<double>(blocks);
}

// Enough blocks that twice alpha would show: at alpha 0.05 and 4000
// blocks, 200 are allowed and a doubled error gives about 400.
TEST(Verdict, ErrorOnRandomDataWithinAlpha)
{
    struct Case {
        std::size_t size;
        std::size_t blocks;
        double alpha;
    };
    for (const Case c : {Case{64, 4000, 0.05}, Case{100, 4000, 0.05}, Case{1024, 4000, 0.05},
                         Case{4096, 3000, 0.05}, Case{64, 40000, 1e-3}, Case{333, 20000, 0.01}}) {
        const std::vector<std::uint8_t> data = uniform_bytes(c.size * 31 + c.blocks, c.size * c.blocks);
        const double error = error_on(data, c.size, c.alpha);
        // The bound plus three standard errors of a share of `blocks`.
        const double slack = 3.0 * std::sqrt(c.alpha / static_cast<double>(c.blocks));
        EXPECT_LE(error, c.alpha + slack) << c.size << " bytes at alpha " << c.alpha;
    }
}

// Each test alone on random data: its p-values spread over [0, 1], no
// lower than they should (the discrete tests lie above, the chi-square ones
// close to the line).
TEST(Verdict, PValuesSpreadOnRandomData)
{
    for (const std::size_t size : {std::size_t{256}, std::size_t{4096}}) {
        const std::size_t blocks = 3000;
        const std::vector<std::uint8_t> data = uniform_bytes(size + 5, size * blocks);
        std::vector<std::vector<double>> p(verdict_test_count);
        for (std::size_t b = 0; b < blocks; ++b) {
            VerdictCounts v;
            verdict_add(v, data.data() + b * size, size);
            double q[verdict_test_count];
            verdict_p_values(v, q);
            for (int t = 0; t < verdict_test_count; ++t)
                p[t].push_back(q[t]);
        }
        for (int t = 0; t < verdict_test_count; ++t) {
            for (const double level : {0.01, 0.05, 0.2, 0.5}) {
                const double share =
                    static_cast<double>(std::count_if(p[t].begin(), p[t].end(), [&](double x) { return x <= level; })) /
                    static_cast<double>(blocks);
                const double slack = 4.0 * std::sqrt(level * (1 - level) / static_cast<double>(blocks));
                EXPECT_LE(share, level + slack) << verdict_test_name(t) << " at " << size << ", level " << level;
                // The tests of many possible values come close to the line.
                if (t != test_ones) {
                    EXPECT_GE(share, level * 0.6 - slack)
                        << verdict_test_name(t) << " at " << size << ", level " << level;
                }
            }
        }
    }
}

TEST(Verdict, TheDecisionIsTheSmallestPValueAgainstAlpha)
{
    for (const std::size_t size : {std::size_t{64}, std::size_t{4096}}) {
        const VerdictBounds bounds = verdict_bounds(size, 0.05);
        for (std::uint64_t seed = 0; seed < 400; ++seed) {
            const std::vector<std::uint8_t> data = seed % 2 ? uniform_bytes(seed, size) : lumpy_bytes(seed, size);
            VerdictCounts v;
            verdict_add(v, data.data(), size);
            double p[verdict_test_count];
            verdict_p_values(v, p);
            const double least = *std::min_element(std::begin(p), std::end(p));
            const BlockVerdict verdict = verdict_judge(v, bounds);
            if (verdict == BlockVerdict::constant)
                continue;
            // Away from the threshold itself, where rounding may fall either way.
            const double threshold = 0.05 / static_cast<double>(verdict_test_count);
            if (std::abs(least - threshold) > threshold * 1e-6) {
                EXPECT_EQ(verdict == BlockVerdict::random, least > threshold) << size << " seed " << seed;
            }
        }
    }
}

TEST(Verdict, AFixtureOfEachVerdict)
{
    const std::string text =
        "A block of plain words, written by a person, repeats its letters often enough that the "
        "bytes are far from uniform; its collision entropy lies well under seven bits. ";
    std::vector<std::uint8_t> words;
    while (words.size() < 4096)
        words.insert(words.end(), text.begin(), text.end());
    words.resize(4096);
    // High entropy, but every byte a little more likely than the next: what
    // a coder that leaves some skew behind gives.
    std::vector<std::uint8_t> skewed = uniform_bytes(3, 4096);
    for (std::size_t i = 0; i < skewed.size(); i += 3)
        skewed[i] = static_cast<std::uint8_t>(skewed[i] & 0x7F);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        BlockVerdict expected;
    };
    const Case cases[] = {
        {"zeros", std::vector<std::uint8_t>(4096, 0), BlockVerdict::constant},
        {"one byte", std::vector<std::uint8_t>(1, 0x5A), BlockVerdict::constant},
        {"text", words, BlockVerdict::structured},
        {"skewed", skewed, BlockVerdict::compressed},
        {"random", uniform_bytes(11, 4096), BlockVerdict::random},
        {"random, 64 bytes", uniform_bytes(12, 64), BlockVerdict::random},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(verdict_of_bytes(c.bytes.data(), c.bytes.size(), verdict_alpha_default), c.expected)
            << c.name;
    }
    EXPECT_EQ(verdict_of_bytes(nullptr, 0, verdict_alpha_default), BlockVerdict::none);
}

// The bounds every host must reach, as a build for x86-64 computed them:
// the arm64 suite runs this too, so that a verdict cannot differ between
// hosts but where these would.
TEST(Verdict, TheBoundsOfEveryHost)
{
    struct Case {
        std::uint64_t length;
        double alpha;
        std::int64_t high[verdict_test_count];
        std::int64_t low[verdict_test_count];  // -1: the lower tail never fails
    };
    static const Case cases[] = {
        {64, 0.001, {2544, 2473, 4784, 4715, 4715, 4715, 17760, 17494, 301, 301, 300, 297}, {-1, -1, -1, -1, -1, -1, -1, -1, 211, 210, 210, 207}},
        {64, 0.05, {2311, 2244, 4520, 4453, 4453, 4453, 17231, 16970, 289, 289, 288, 285}, {-1, -1, -1, -1, -1, -1, -1, -1, 223, 222, 222, 219}},
        {1000, 0.001, {65298, 65171, 255834, 255581, 255581, 255581, 4021489, 4017479, 4177, 4176, 4176, 4173}, {-1, -1, 250263, 250013, 250013, 250013, -1, -1, 3823, 3823, 3822, 3819}},
        {1000, 0.05, {64586, 64459, 254439, 254186, 254186, 254186, 4013229, 4009224, 4129, 4129, 4128, 4125}, {-1, -1, 250492, 250242, 250242, 250242, -1, -1, 3871, 3870, 3870, 3867}},
        {4096, 0.001, {137343, 137277, 4218197, 4217170, 4217170, 4217170, 67196882, 67180488, 16741, 16741, 16740, 16737}, {-1, -1, 4195382, 4194358, 4194358, 4194358, -1, -1, 16027, 16026, 16026, 16023}},
        {4096, 0.05, {136609, 136544, 4212483, 4211456, 4211456, 4211456, 67163050, 67146661, 16644, 16644, 16643, 16640}, {-1, -1, 4196323, 4195298, 4195298, 4195298, -1, -1, 16124, 16123, 16123, 16120}},
        {65536, 0.001, {16867753, 16867240, 1074124098, 1074107711, 1074107711, 1074107711, 17181277459, 17181015305, 263569, 263569, 263568, 263565}, {16822174, 16821661, 1073759073, 1073742689, 1073742689, 1073742689, -1, -1, 260719, 260718, 260718, 260715}},
        {65536, 0.05, {16860295, 16859782, 1074032673, 1074016287, 1074016287, 1074016287, 17180736160, 17180474011, 263182, 263182, 263181, 263178}, {16827155, 16826643, 1073774128, 1073757744, 1073757744, 1073757744, -1, -1, 261106, 261105, 261105, 261102}},
        {1073741824, 0.001, {4503601110724877, 4503601102336268, 288230382414881280, 288230382146445824, 288230382146445824, 288230382146445824, 4611686041500561408, 4611686037205594112, 4295149630, 4295149630, 4295149629, 4295149626}, {4503600363963529, 4503600355574920, 288230376434325760, 288230376165890304, 288230376165890304, 288230376165890304, -1, -1, 4294784962, 4294784961, 4294784961, 4294784958}},
        {1073741824, 0.05, {4503600988530032, 4503600980141423, 288230380916980416, 288230380648544960, 288230380648544960, 288230380648544960, 4611686032631917568, 4611686028336950272, 4295100076, 4295100075, 4295100075, 4295100072}, {4503600445585992, 4503600437197383, 288230376680990976, 288230376412555520, 288230376412555520, 288230376412555520, -1, -1, 4294834516, 4294834516, 4294834515, 4294834512}},
    };
    for (const Case& c : cases) {
        const VerdictBounds b = verdict_bounds(c.length, c.alpha);
        for (int t = 0; t < verdict_test_count; ++t) {
            EXPECT_EQ(static_cast<std::int64_t>(b.high[t]), c.high[t])
                << verdict_test_name(t) << " at " << c.length << ", alpha " << c.alpha;
            EXPECT_EQ(b.low_possible[t] ? static_cast<std::int64_t>(b.low[t]) : -1, c.low[t])
                << verdict_test_name(t) << " at " << c.length << ", alpha " << c.alpha;
        }
    }
}

}  // namespace
