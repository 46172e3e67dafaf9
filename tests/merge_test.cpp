// Merging: the states of consecutive pieces, merged in order, are the state
// of the whole input added in one pass, at every split point, in both modes.
// A piece that starts inside a Monte Carlo point is begun at that phase.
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
        // Points outside the circle, which a stand-in of zeros would put inside.
        {"all_ff", Bytes(40, 0xFF)},
        {"random_96", random_bytes(96, 96)},
        {"all_values_descending", ramp},
    };
}

// The state of bytes that start `at` bytes into the input.
SampleStats state_of(const std::uint8_t* bytes, std::size_t n, std::int16_t bit_mode,
                     std::size_t at = 0)
{
    SampleStats s;
    stats_begin_at(s, bit_mode, static_cast<int>(at % point_size));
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
        for (std::size_t split = 0; split <= b.size(); ++split) {
            SCOPED_TRACE(std::string(input.name) + " split at " + std::to_string(split));
            SampleStats merged = state_of(b.data(), split, bit_mode);
            stats_merge(merged, state_of(b.data() + split, b.size() - split, bit_mode, split));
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
        for (std::size_t first = 0; first <= b.size(); ++first) {
            for (std::size_t second = first; second <= b.size(); ++second) {
                SCOPED_TRACE(std::string(input.name) + " split at " + std::to_string(first) +
                             " and " + std::to_string(second));
                SampleStats merged;
                stats_begin(merged, bit_mode);
                stats_merge(merged, state_of(b.data(), first, bit_mode));
                stats_merge(merged, state_of(b.data() + first, second - first, bit_mode, first));
                stats_merge(merged, state_of(nullptr, 0, bit_mode, second));
                stats_merge(merged,
                            state_of(b.data() + second, b.size() - second, bit_mode, second));
                EXPECT_TRUE(same_state(merged, whole));

                // The later seam first: a piece that began inside a point
                // takes on the bytes that complete it from the next.
                SampleStats tail = state_of(b.data() + first, second - first, bit_mode, first);
                stats_merge(tail, state_of(b.data() + second, b.size() - second, bit_mode, second));
                SampleStats head = state_of(b.data(), first, bit_mode);
                stats_merge(head, tail);
                EXPECT_TRUE(same_state(head, whole));
            }
        }
    }
}

// Two sets of points over the same bytes: the counts from pieces cut at one
// place, the points from pieces cut at another, as the block map keeps them.
TEST_P(Merge, CountsAndPointsFromPiecesCutApart)
{
    const std::int16_t bit_mode = GetParam();
    for (const MergeInput& input : merge_inputs()) {
        const Bytes& b = input.bytes;
        const SampleStats whole = state_of(b.data(), b.size(), bit_mode);
        for (std::size_t split = 0; split <= b.size(); ++split) {
            SCOPED_TRACE(std::string(input.name) + " split at " + std::to_string(split));
            SampleStats merged = state_of(b.data(), split, bit_mode);
            // Counts of a piece begun at a block's start, phase 0...
            SampleStats counts;
            stats_begin(counts, bit_mode);
            stats_add(counts, b.data() + split, static_cast<std::ptrdiff_t>(b.size() - split));
            // ... and points at the phase of the input.
            SampleStats points;
            stats_begin_at(points, bit_mode, static_cast<int>(split % point_size));
            stats_add_points(points, b.data() + split, static_cast<std::ptrdiff_t>(b.size() - split));
            stats_merge_counts(merged, counts);
            stats_merge_points(merged, points);
            EXPECT_TRUE(same_state(merged, whole));
        }
    }
}

// The terms a memo remembers give the figures of a finish without one, bit
// for bit, however the states that share the memo differ: in mode, in
// length, and in counts that fall on the same slot.
TEST(FinishMemo, SameFiguresAsWithout)
{
    FinishMemo memo;
    for (int round = 0; round < 3; ++round) {
        for (const std::size_t n : {6, 100, 4096, 4097, 70'000}) {
            for (const std::int16_t bit_mode : {std::int16_t{0}, std::int16_t{1}}) {
                const Bytes b = random_bytes(static_cast<std::uint32_t>(n + round), n);
                const SampleStats s = state_of(b.data(), b.size(), bit_mode);
                EXPECT_TRUE(same_figures(stats_finish(s, &memo), stats_finish(s)))
                    << n << " bytes, bit mode " << bit_mode;
            }
        }
    }
    // Counts 2048 apart share a slot.
    SampleStats a;
    SampleStats b;
    stats_begin(a, 0);
    stats_begin(b, 0);
    a.value_counts[0] = 1;
    a.value_counts[1] = 2049;
    b.value_counts[0] = 2049;
    b.value_counts[1] = 1;
    a.sample_count = b.sample_count = 2050;
    a.first_pending = b.first_pending = 0;
    EXPECT_TRUE(same_figures(stats_finish(a, &memo), stats_finish(a)));
    EXPECT_TRUE(same_figures(stats_finish(b, &memo), stats_finish(b)));
}

// States finished in a group get what each gets alone, bit for bit: a full
// group of one mode, with and without a memo, also where the states' counts
// fall on the same slot of the memo at every turn; and the groups that are
// finished one by one instead (short, modes mixed, a state without samples).
TEST(FinishGroup, SameFiguresAsAlone)
{
    auto state = [](std::size_t n, std::uint32_t seed, std::int16_t bit_mode) {
        const Bytes b = random_bytes(seed, n);
        return state_of(b.data(), b.size(), bit_mode);
    };
    // Counts 2048 apart take one slot, so each lookup replaces the other's.
    SampleStats a;
    SampleStats b;
    stats_begin(a, 0);
    stats_begin(b, 0);
    a.value_counts[0] = b.value_counts[1] = 1;
    a.value_counts[1] = b.value_counts[0] = 2049;
    a.sample_count = 2050;
    b.sample_count = 2050 + 3;
    b.value_counts[2] = 3;
    a.first_pending = b.first_pending = 0;
    SampleStats empty;
    stats_begin(empty, 0);

    const std::vector<std::vector<SampleStats>> groups = {
        {state(4096, 1, 0), state(4096, 2, 0), state(4096, 3, 0), state(4096, 4, 0)},
        {state(4096, 1, 1), state(100, 2, 1), state(70'000, 3, 1), state(6, 4, 1)},
        {a, b, a, b},
        {state(4096, 5, 0), empty, state(4096, 6, 0), state(50, 7, 0)},
        {state(4096, 8, 0), state(4096, 9, 1), state(4096, 10, 0), state(4096, 11, 0)},
        {state(1000, 12, 0), state(1000, 13, 0), state(1000, 14, 0)},
        {state(1, 15, 1)},
        {},
    };
    static_assert(finish_group == 4, "the groups above are made for four");
    FinishMemo memo;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (FinishMemo* const m : {static_cast<FinishMemo*>(nullptr), &memo}) {
            const std::vector<SampleStats>& group = groups[g];
            std::vector<const SampleStats*> states;
            states.reserve(group.size());
            for (const SampleStats& s : group)
                states.push_back(&s);
            StatsResult results[finish_group];
            stats_finish_group(states.data(), results, static_cast<int>(states.size()), m);
            for (std::size_t k = 0; k < group.size(); ++k)
                EXPECT_TRUE(same_figures(results[k], stats_finish(group[k])))
                    << "group " << g << ", state " << k << (m != nullptr ? ", with the memo" : "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Accumulator, Merge, ::testing::Values(std::int16_t{0}, std::int16_t{1}),
                         [](const auto& p) { return p.param ? "bits" : "bytes"; });

}  // namespace
