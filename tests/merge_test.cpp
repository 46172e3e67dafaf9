// Merging: the states of consecutive pieces, merged in order, are the state
// of the whole input added in one pass, at every split point the merge
// allows (a multiple of six bytes), in both modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct MergeInput {
    const char* name;
    Bytes bytes;
};

// Small inputs in which every seam matters: one value throughout (the serial
// correlation undefined), bits that meet across bytes, all 256 values, and
// lengths that leave part of a Monte Carlo point at the end.
std::vector<MergeInput> merge_inputs()
{
    Bytes ramp(256);
    for (int i = 0; i < 256; ++i)
        ramp[i] = static_cast<std::uint8_t>(255 - i);
    return {
        {"one_byte", {0x80}},
        {"five_bytes", {1, 2, 3, 4, 5}},
        {"six_bytes", {0xFF, 0, 0xFF, 0, 0xFF, 0}},
        {"repeated", Bytes(37, 0x41)},
        {"bits_across_bytes", {0x01, 0x80, 0x01, 0x80, 0x03, 0xC0, 0x01, 0x80, 0x01, 0x80, 0x7F,
                               0xFE, 0x01}},
        {"random_61", random_bytes(61, 61)},
        {"random_96", random_bytes(96, 96)},
        {"all_values_descending", ramp},
    };
}

SampleStats state_of(const std::uint8_t* bytes, std::size_t n, std::int16_t bit_mode)
{
    SampleStats s;
    stats_begin(s, bit_mode);
    stats_add_reference(s, bytes, static_cast<std::ptrdiff_t>(n));
    return s;
}

class Merge : public ::testing::TestWithParam<std::int16_t> {};

TEST_P(Merge, TwoPiecesAtEverySplit)
{
    const std::int16_t bit_mode = GetParam();
    for (const MergeInput& input : merge_inputs()) {
        const Bytes& b = input.bytes;
        const SampleStats whole = state_of(b.data(), b.size(), bit_mode);
        for (std::size_t split = 0; split <= b.size(); split += point_size) {
            SCOPED_TRACE(std::string(input.name) + " split at " + std::to_string(split));
            SampleStats merged = state_of(b.data(), split, bit_mode);
            stats_merge(merged, state_of(b.data() + split, b.size() - split, bit_mode));
            EXPECT_TRUE(same_state(merged, whole));
            EXPECT_TRUE(same_figures(stats_finish(merged), stats_finish(whole)));
        }
    }
}

// Three pieces, and a piece that is empty, merged in order: the seams and
// the first sample carry through states that saw nothing.
TEST_P(Merge, ThreePiecesAndEmptyOnes)
{
    const std::int16_t bit_mode = GetParam();
    for (const MergeInput& input : merge_inputs()) {
        const Bytes& b = input.bytes;
        const SampleStats whole = state_of(b.data(), b.size(), bit_mode);
        for (std::size_t first = 0; first <= b.size(); first += point_size) {
            for (std::size_t second = first; second <= b.size(); second += point_size) {
                SCOPED_TRACE(std::string(input.name) + " split at " + std::to_string(first) +
                             " and " + std::to_string(second));
                SampleStats merged;
                stats_begin(merged, bit_mode);
                stats_merge(merged, state_of(b.data(), first, bit_mode));
                stats_merge(merged, state_of(b.data() + first, second - first, bit_mode));
                stats_merge(merged, state_of(nullptr, 0, bit_mode));
                stats_merge(merged, state_of(b.data() + second, b.size() - second, bit_mode));
                EXPECT_TRUE(same_state(merged, whole));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Accumulator, Merge, ::testing::Values(std::int16_t{0}, std::int16_t{1}),
                         [](const auto& p) { return p.param ? "bits" : "bytes"; });

}  // namespace
