// Every kernel this processor can run, fed in every way, leaves the state of
// the plain per-byte path: the input whole, in random-sized runs, and byte by
// byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Input {
    std::string name;
    Bytes bytes;
};

std::vector<Input> adversarial_inputs()
{
    std::vector<Input> inputs;
    // Lengths around the 6-byte points and the block sizes of faster paths.
    for (const std::size_t n : {std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{7},
                                std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{63},
                                std::size_t{64}, std::size_t{65}, std::size_t{4095},
                                std::size_t{4096}, std::size_t{4097}, std::size_t{65535},
                                std::size_t{65536}, std::size_t{65537},
                                std::size_t{200003}})
        inputs.push_back({"random_" + std::to_string(n), random_bytes(static_cast<std::uint32_t>(n), n)});
    inputs.push_back({"zeros", Bytes(70001, 0x00)});
    // The longest run counted in 16-bit sub-tables, all of one value, and
    // the shortest counted in 32-bit ones.
    inputs.push_back({"zeros_65535", Bytes(65535, 0x00)});
    inputs.push_back({"zeros_65536", Bytes(65536, 0x00)});
    inputs.push_back({"ones", Bytes(70001, 0xFF)});
    inputs.push_back({"repeated_0x41", Bytes(70001, 0x41)});
    Bytes two_values(50000);
    Bytes bit_patterns(50000);
    for (std::size_t i = 0; i < two_values.size(); ++i) {
        two_values[i] = (i % 3 == 0) ? 0x01 : 0x80;  // ones meet across byte boundaries
        bit_patterns[i] = static_cast<std::uint8_t>(i % 7 == 0 ? 0xFF : (i % 2 ? 0x01 : 0x80));
    }
    inputs.push_back({"two_values", two_values});
    inputs.push_back({"bit_patterns", bit_patterns});
    return inputs;
}

SampleStats reference_state(const Bytes& bytes, std::int16_t bit_mode)
{
    SampleStats s;
    stats_begin(s, bit_mode);
    for (const std::uint8_t b : bytes)
        stats_add_reference(s, &b, 1);
    return s;
}

void feed(const StatsKernel& kernel, SampleStats& s, const std::uint8_t* bytes, std::size_t n)
{
    (s.bit_mode ? kernel.add_bits : kernel.add_bytes)(s, bytes, n);
}

struct KernelMode {
    int kernel;
    std::int16_t bit_mode;
};

void PrintTo(const KernelMode& k, std::ostream* os)
{
    *os << stats_kernels[k.kernel].name << (k.bit_mode ? " bits" : " bytes");
}

std::vector<KernelMode> kernel_modes()
{
    std::vector<KernelMode> modes;
    for (int k = 0; k < stats_kernel_count; ++k) {
        for (const int bit_mode : {0, 1})
            modes.push_back({k, static_cast<std::int16_t>(bit_mode)});
    }
    return modes;
}

class FeedAccumulator : public ::testing::TestWithParam<KernelMode> {};

TEST_P(FeedAccumulator, WholeRunsAndBytesAgree)
{
    const StatsKernel& kernel = stats_kernels[GetParam().kernel];
    if (!kernel.supported())
        GTEST_SKIP() << kernel.name << " does not run on this processor";
    const std::int16_t bit_mode = GetParam().bit_mode;
    std::mt19937 rng(12345);
    for (const Input& input : adversarial_inputs()) {
        SCOPED_TRACE(input.name);
        const Bytes& bytes = input.bytes;
        const SampleStats expected = reference_state(bytes, bit_mode);

        SampleStats whole;
        stats_begin(whole, bit_mode);
        feed(kernel, whole, bytes.data(), bytes.size());
        EXPECT_TRUE(same_state(whole, expected)) << "whole";

        SampleStats pieces;
        stats_begin(pieces, bit_mode);
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t left = bytes.size() - at;
            // Mostly short runs, now and then one longer than a slice.
            const std::size_t n = std::min<std::size_t>(left, rng() % 8 == 0 ? rng() % 100000 : rng() % 300);
            feed(kernel, pieces, bytes.data() + at, n);
            at += n;
        }
        EXPECT_TRUE(same_state(pieces, expected)) << "pieces";

        if (bytes.size() < 70000) {
            SampleStats single;
            stats_begin(single, bit_mode);
            for (const std::uint8_t b : bytes)
                feed(kernel, single, &b, 1);
            EXPECT_TRUE(same_state(single, expected)) << "byte by byte";
        }
        EXPECT_TRUE(same_figures(stats_finish(whole), stats_finish(expected)));
    }
}

INSTANTIATE_TEST_SUITE_P(Accumulator, FeedAccumulator, ::testing::ValuesIn(kernel_modes()),
                         [](const auto& p) {
                             return std::string(stats_kernels[p.param.kernel].name) +
                                    (p.param.bit_mode ? "_bits" : "_bytes");
                         });

// The byte kernels with a second set of points over the same bytes, as a
// map counts the input's own points beside its blocks: for every phase of
// either state, whole, in random pieces and byte by byte, each state is what
// the per-byte path gives it alone.
class FeedWithPoints : public ::testing::TestWithParam<int> {};

TEST_P(FeedWithPoints, BothStatesAsAlone)
{
    const StatsKernel& kernel = stats_kernels[GetParam()];
    if (!kernel.supported())
        GTEST_SKIP() << kernel.name << " does not run on this processor";
    std::mt19937 rng(777);
    for (const Input& input : adversarial_inputs()) {
        SCOPED_TRACE(input.name);
        const Bytes& bytes = input.bytes;
        for (int phase = 0; phase < 6; ++phase) {
            for (int second_phase = 0; second_phase < 6; ++second_phase) {
                SCOPED_TRACE(std::to_string(phase) + " and " + std::to_string(second_phase));
                SampleStats expected;
                SampleStats expected_points;
                stats_begin_at(expected, 0, phase);
                stats_begin_at(expected_points, 0, second_phase);
                for (const std::uint8_t b : bytes) {
                    stats_add_reference(expected, &b, 1);
                    stats_kernels[0].add_points(expected_points, &b, 1);
                }
                // Three ways in: whole, in pieces, and (for short inputs) a byte at a time.
                for (int way = 0; way < 3; ++way) {
                    if (way == 2 && bytes.size() > 5000)
                        continue;
                    SampleStats s;
                    SampleStats points;
                    stats_begin_at(s, 0, phase);
                    stats_begin_at(points, 0, second_phase);
                    for (std::size_t at = 0; at < bytes.size();) {
                        const std::size_t left = bytes.size() - at;
                        const std::size_t n = way == 0   ? left
                                              : way == 2 ? 1
                                                         : std::min<std::size_t>(left, rng() % 8 == 0 ? rng() % 100000 : rng() % 300);
                        kernel.add_bytes_points(s, points, bytes.data() + at, n);
                        at += n;
                    }
                    // The kernels leave the lead bytes to stats_add; only
                    // the rest of each state is theirs.
                    std::memcpy(s.lead_bytes, expected.lead_bytes, sizeof s.lead_bytes);
                    s.lead_fill = expected.lead_fill;
                    std::memcpy(points.lead_bytes, expected_points.lead_bytes, sizeof points.lead_bytes);
                    points.lead_fill = expected_points.lead_fill;
                    EXPECT_TRUE(same_state(s, expected)) << "way " << way;
                    EXPECT_TRUE(same_state(points, expected_points)) << "way " << way;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Accumulator, FeedWithPoints, ::testing::Range(0, stats_kernel_count),
                         [](const auto& p) { return std::string(stats_kernels[p.param].name); });

// The way a map takes: stats_add_with_points, in either mode, is stats_add
// and stats_add_points one after the other.
TEST(Accumulator, AddWithPointsIsBothAdds)
{
    const Bytes bytes = random_bytes(99, 100003);
    std::mt19937 rng(5);
    for (const std::int16_t bit_mode : {std::int16_t{0}, std::int16_t{1}}) {
        SampleStats s;
        SampleStats points;
        SampleStats expected;
        SampleStats expected_points;
        stats_begin_at(s, bit_mode, 1);
        stats_begin_at(points, bit_mode, 4);
        stats_begin_at(expected, bit_mode, 1);
        stats_begin_at(expected_points, bit_mode, 4);
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = std::min<std::size_t>(bytes.size() - at, rng() % 5000);
            const auto length = static_cast<std::ptrdiff_t>(n);
            stats_add_with_points(s, points, bytes.data() + at, length);
            stats_add(expected, bytes.data() + at, length);
            stats_add_points(expected_points, bytes.data() + at, length);
            at += n;
        }
        EXPECT_TRUE(same_state(s, expected)) << bit_mode;
        EXPECT_TRUE(same_state(points, expected_points)) << bit_mode;
    }
}

// Monte Carlo points exactly on the circle and a step beside it, through
// every kernel and every way in: the oracle is the label each point was made
// with, not a computation the kernels might share.
struct LabelledPoint {
    std::uint32_t x, y;
    bool inside;
};

constexpr std::uint32_t radius = 0xFFFFFF;
constexpr std::uint32_t fifth = radius / 5;  // (3/5 r, 4/5 r) lies on the circle too
static_assert(std::uint64_t{fifth} * fifth * (3 * 3 + 4 * 4) == std::uint64_t{radius} * radius);

constexpr LabelledPoint on_circle[] = {
    {radius, 0, true}, {0, radius, true}, {3 * fifth, 4 * fifth, true}, {4 * fifth, 3 * fifth, true}};
constexpr LabelledPoint beside_circle[] = {
    {radius, 1, false},        {1, radius, false},       {3 * fifth, 4 * fifth + 1, false},
    {3 * fifth, 4 * fifth - 1, true}, {radius, radius, false}, {0, 0, true}};

void append_point(Bytes& bytes, const LabelledPoint& p)
{
    for (const std::uint32_t c : {p.x, p.y}) {
        bytes.push_back(static_cast<std::uint8_t>(c >> 16));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
        bytes.push_back(static_cast<std::uint8_t>(c));
    }
}

class PointsOnTheCircle : public ::testing::TestWithParam<KernelMode> {};

TEST_P(PointsOnTheCircle, CountInside)
{
    const StatsKernel& kernel = stats_kernels[GetParam().kernel];
    if (!kernel.supported())
        GTEST_SKIP() << kernel.name << " does not run on this processor";
    const std::int16_t bit_mode = GetParam().bit_mode;
    // A run of on-circle points long enough for every vector loop (FF FF FF
    // 00 00 00 over and over among them), then the circle and its
    // neighbours mixed over several slices.
    Bytes bytes;
    std::vector<bool> labels;
    const auto add = [&](const LabelledPoint& p) {
        append_point(bytes, p);
        labels.push_back(p.inside);
    };
    for (int k = 0; k < 200; ++k)
        add(k % 3 == 0 ? on_circle[0] : on_circle[k % 4]);
    std::mt19937 rng(17);
    for (int k = 0; k < 30000; ++k)
        add(rng() % 2 ? on_circle[rng() % std::size(on_circle)]
                      : beside_circle[rng() % std::size(beside_circle)]);
    const auto inside_among = [&labels](std::size_t points) {
        return static_cast<std::int64_t>(
            std::count(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(points), true));
    };
    const auto expect_points = [&](const SampleStats& s, std::size_t points, const char* how) {
        EXPECT_EQ(s.points, static_cast<std::int64_t>(points)) << how;
        EXPECT_EQ(s.points_inside, inside_among(points)) << how;
    };

    SampleStats run;  // the on-circle run alone: every point inside
    stats_begin(run, bit_mode);
    feed(kernel, run, bytes.data(), std::size_t{200} * 6);
    expect_points(run, 200, "the run on the circle");
    EXPECT_EQ(stats_finish(run).monte_carlo_pi, 4.0);

    SampleStats whole;
    stats_begin(whole, bit_mode);
    feed(kernel, whole, bytes.data(), bytes.size());
    expect_points(whole, labels.size(), "whole");
    // Runs that leave points half gathered, so that the per-byte step
    // finishes them at the start of the next run.
    SampleStats pieces;
    stats_begin(pieces, bit_mode);
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t n = std::min<std::size_t>(bytes.size() - at, 1 + rng() % 997);
        feed(kernel, pieces, bytes.data() + at, n);
        at += n;
    }
    expect_points(pieces, labels.size(), "pieces");
    SampleStats single;
    stats_begin(single, bit_mode);
    for (std::size_t at = 0; at < 6000; ++at)
        feed(kernel, single, bytes.data() + at, 1);
    expect_points(single, 1000, "byte by byte");
}

INSTANTIATE_TEST_SUITE_P(Accumulator, PointsOnTheCircle, ::testing::ValuesIn(kernel_modes()),
                         [](const auto& p) {
                             return std::string(stats_kernels[p.param.kernel].name) +
                                    (p.param.bit_mode ? "_bits" : "_bytes");
                         });

// stats_add, the program's own entry, adds a run of any length as the
// per-byte reference does.
TEST(Accumulator, StatsAddMatchesTheReference)
{
    const Bytes bytes = random_bytes(99, 300001);
    for (const std::int16_t bit_mode : {std::int16_t{0}, std::int16_t{1}}) {
        SampleStats s;
        stats_begin(s, bit_mode);
        stats_add(s, bytes.data(), 123);
        stats_add(s, bytes.data() + 123, static_cast<std::ptrdiff_t>(bytes.size() - 123));
        EXPECT_TRUE(same_state(s, reference_state(bytes, bit_mode))) << best_stats_kernel().name;
    }
}

#if VUX_AVX2_KERNELS
// The processor's own account of its instruction sets, the flags line of
// /proc/cpuinfo, read apart from the check the program makes.
std::set<std::string> cpu_flags()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::set<std::string> flags;
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) == 0 && line.find(':') != std::string::npos) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string word; words >> word;)
                flags.insert(word);
            break;
        }
    }
    return flags;
}
#endif

// The widest kernel the processor runs is the one the program picks: the
// portable one on an AVX2 machine would print the same and run slower. A
// target without the AVX2 kernel has the portable one (and under an
// emulator /proc/cpuinfo tells of the host).
TEST(Accumulator, ChoosesTheWidestKernelTheProcessorRuns)
{
#if VUX_AVX2_KERNELS
    const std::set<std::string> flags = cpu_flags();
    if (flags.empty())
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const bool avx2 = flags.count("avx2") != 0 && flags.count("popcnt") != 0 && flags.count("bmi2") != 0;
    EXPECT_STREQ(best_stats_kernel().name, avx2 ? "avx2" : "portable");
#else
    EXPECT_STREQ(best_stats_kernel().name, "portable");
#endif
}

}  // namespace
