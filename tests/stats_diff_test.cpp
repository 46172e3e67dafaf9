// Every kernel this processor can run, fed in every way, leaves the state of
// the plain per-byte path: the input whole, in random-sized runs, and byte by
// byte.
#include <gtest/gtest.h>

#include <random>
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
                                std::size_t{4096}, std::size_t{4097}, std::size_t{65537},
                                std::size_t{200003}})
        inputs.push_back({"random_" + std::to_string(n), random_bytes(static_cast<std::uint32_t>(n), n)});
    inputs.push_back({"zeros", Bytes(70001, 0x00)});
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

// The program's own path picks a kernel for this processor and a run of any
// length, through stats_add.
TEST(Accumulator, ChosenKernelAgrees)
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

}  // namespace
