// A piece's state as bytes: the round trip of every kind of state, the
// refusal of every damaged form, and the merges of pieces as small as a
// byte that such states travel between processes for.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "state_bytes.h"
#include "support.h"

namespace {

// The state of bytes[begin, end) as a piece of the whole input.
PieceState piece_of(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end,
                    std::int16_t bit_mode)
{
    PieceState p;
    p.offset = begin;
    // The phase is how far into a 6-byte point the piece starts, counted from the start of the
    // whole input: a piece from byte 8 has phase 2. It has to be set before any byte is added.
    stats_begin_at(p.stats, bit_mode, static_cast<int>(begin % point_size));
    stats_add(p.stats, bytes.data() + begin, static_cast<std::ptrdiff_t>(end - begin));
    return p;
}

using Bytes = std::uint8_t[state_bytes_size];

// Starts from 0 to 13 meet each phase at least twice, and end starts at begin, so empty pieces are
// covered too.
TEST(StateBytes, EveryCutAndModeReadsBackAsTheSameState)
{
    const auto data = random_bytes(1, 40);
    for (const std::int16_t mode : {std::int16_t{0}, std::int16_t{1}})
        for (std::size_t begin = 0; begin < 14; ++begin)
            for (std::size_t end = begin; end <= 20; ++end) {
                const PieceState p = piece_of(data, begin, end, mode);
                // Checking the state before it is written tells a fault in the check from one in
                // the byte form.
                EXPECT_EQ(check_piece_state(p), StateBytesError::none) << begin << " " << end;
                Bytes bytes;
                state_to_bytes(p, bytes);
                PieceState back;
                ASSERT_EQ(state_from_bytes(bytes, sizeof bytes, back), StateBytesError::none)
                    << "mode " << mode << " piece " << begin << "-" << end;
                EXPECT_EQ(first_difference(back.stats, p.stats), nullptr);
                EXPECT_EQ(back.offset, p.offset);
                // The figures are compared as bit patterns, so even a NaN has to come back
                // unchanged.
                EXPECT_TRUE(same_bits(stats_finish(back.stats), stats_finish(p.stats)));
            }
}

// The pieces of a cut into three, merged left to right and right first,
// are the whole: these are the merges a tree reduction makes, with pieces
// that end before their first Monte Carlo point is complete.
TEST(StateBytes, ThreePiecesMergeToTheWholeInEitherOrder)
{
    const auto data = random_bytes(2, 19);
    for (const std::int16_t mode : {std::int16_t{0}, std::int16_t{1}})
        for (std::size_t first = 0; first < 14; ++first)
            for (std::size_t a = first; a <= 17; ++a)
                for (std::size_t b = a; b <= 19; ++b) {
                    const PieceState whole = piece_of(data, first, 19, mode);
                    PieceState left = piece_of(data, first, a, mode);
                    const PieceState middle = piece_of(data, a, b, mode);
                    const PieceState right = piece_of(data, b, 19, mode);
                    // The second argument of each merge is the piece that directly follows the
                    // first. Only the stats are merged, so the target keeps the offset it began
                    // with.
                    PieceState right_first = middle;
                    stats_merge(right_first.stats, right.stats);
                    // tree has to copy left before the left-to-right merges below change left in
                    // place.
                    PieceState tree = left;
                    stats_merge(tree.stats, right_first.stats);
                    stats_merge(left.stats, middle.stats);
                    stats_merge(left.stats, right.stats);
                    for (const PieceState* got : {&left, &tree}) {
                        Bytes x, y;
                        state_to_bytes(*got, x);
                        state_to_bytes(whole, y);
                        // Comparing the written bytes covers the offset as well as the stats, and
                        // requires equal states to be written identically.
                        ASSERT_EQ(std::memcmp(x, y, sizeof x), 0)
                            << "mode " << mode << " cuts " << first << " " << a << " " << b << ": "
                            << first_difference(got->stats, whole.stats);
                    }
                }
}

TEST(StateBytes, DamagedBytesAreRefusedWithTheirReason)
{
    const auto data = random_bytes(3, 1000);
    const PieceState p = piece_of(data, 7, 1000, 0);
    Bytes good;
    state_to_bytes(p, good);
    // Every refused read below gets this same object, so the checks at the end show whether any of
    // them wrote to it.
    PieceState untouched;
    // Every length but the format's.
    for (std::size_t n = 0; n < state_bytes_size + 8; n += (n < 80 ? 1 : 97)) {
        if (n == state_bytes_size)
            continue;
        // The minimum keeps the copy inside good when n is larger than the format; the resize then
        // pads with zeros.
        std::vector<std::uint8_t> copy(good, good + std::min(n, state_bytes_size));
        copy.resize(n, 0);
        EXPECT_EQ(state_from_bytes(copy.data(), copy.size(), untouched), StateBytesError::truncated)
            << n;
    }
    // Every bit flipped: the mark, the version or the checksum catches it.
    for (std::size_t bit = 0; bit < state_bytes_size * 8; ++bit) {
        Bytes bad;
        std::memcpy(bad, good, sizeof bad);
        // Bit 35, for example, is mask 8 in byte 4. A fresh copy each time leaves exactly one bit
        // wrong.
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const StateBytesError e = state_from_bytes(bad, sizeof bad, untouched);
        // Which reason comes back depends on the field hit, so the test only demands that there is
        // one.
        ASSERT_NE(e, StateBytesError::none) << "bit " << bit;
    }
    Bytes newer;
    std::memcpy(newer, good, sizeof newer);
    // Byte 4 holds the version. The checksum is not recomputed, yet the answer must be a newer
    // version.
    newer[4] = 2;
    EXPECT_EQ(state_from_bytes(newer, sizeof newer, untouched), StateBytesError::newer_version);
    // Ten bytes of the current version count as truncated, so the version has to be judged before
    // the length.
    EXPECT_EQ(state_from_bytes(newer, 10, untouched), StateBytesError::newer_version);
    // Eight bytes are too short as well, but a wrong mark takes precedence over the length.
    const std::uint8_t text[] = {'V', 'U', 'X', 'T', 1, 0, 2, 3};
    EXPECT_EQ(state_from_bytes(text, sizeof text, untouched), StateBytesError::foreign);
    EXPECT_EQ(untouched.offset, 0u);
    EXPECT_EQ(untouched.stats.sample_count, 0);
}

// Fields that contradict each other under a valid checksum: what a writer
// with a fault, or a forger, would send.
TEST(StateBytes, ContradictoryFieldsAreRefusedUnderAGoodChecksum)
{
    const auto data = random_bytes(4, 50);
    struct Case {
        const char* name;
        std::size_t begin, end;
        std::int16_t mode;
        // A plain function pointer, so the lambdas below cannot capture anything.
        void (*damage)(PieceState&);
    };
    // Each case starts from a sound piece. Fifty bytes from offset 0 make 8 points and leave 2
    // bytes open, so a point_fill of 1 is wrong; a piece from 3 moved to offset 4 keeps phase 3
    // where 4 is due.
    const Case cases[] = {
        {"a mode of 2", 0, 50, 0, [](PieceState& p) { p.stats.bit_mode = 2; }},
        {"a fold of 3", 0, 50, 0, [](PieceState& p) { p.fold = 3; }},
        {"counts that miss a sample", 0, 50, 0, [](PieceState& p) { ++p.stats.sample_count; }},
        {"a count below zero", 0, 50, 0,
         [](PieceState& p) {
             // The total stays right, so the sum cannot give this away: of 50 samples at most 50
             // are 255, which leaves -950 or less.
             p.stats.value_counts[255] -= 1000;
             p.stats.value_counts[0] += 1000;
         }},
        {"a bit-mode count of the value 2", 0, 50, 1,
         [](PieceState& p) {
             // Moving one sample keeps the sum intact; only the rule that bits are 0 or 1 is
             // broken.
             --p.stats.value_counts[1];
             ++p.stats.value_counts[2];
         }},
        {"bit-mode samples not a whole byte", 0, 50, 1,
         [](PieceState& p) {
             // Count and total rise together and still agree, but 401 samples are not a multiple
             // of 8.
             ++p.stats.sample_count;
             ++p.stats.value_counts[0];
         }},
        {"a phase the offset does not give", 3, 50, 0, [](PieceState& p) { p.offset = 4; }},
        {"an offset that runs past 2^64", 0, 50, 0, [](PieceState& p) { p.offset = UINT64_MAX - 47; }},
        {"a point too many", 0, 50, 0, [](PieceState& p) { ++p.stats.points; }},
        {"more points inside than points", 0, 50, 0,
         [](PieceState& p) { p.stats.points_inside = p.stats.points + 1; }},
        {"an open point of the wrong length", 0, 50, 0, [](PieceState& p) { p.stats.point_fill = 1; }},
        {"lead bytes where the piece began on a point", 0, 50, 0,
         [](PieceState& p) { p.stats.lead_fill = 2; }},
        {"a first sample pending after samples", 0, 50, 0,
         [](PieceState& p) { p.stats.first_pending = 1; }},
        {"a last sample unlike the last byte", 0, 50, 0, [](PieceState& p) { ++p.stats.previous_sample; }},
        {"a first sample unlike the first byte", 2, 50, 0, [](PieceState& p) { ++p.stats.first_sample; }},
        {"products past what the pairs allow", 0, 50, 1,
         [](PieceState& p) { p.stats.sum_products = 1000; }},
        {"lead bytes unlike the open point", 2, 4, 0, [](PieceState& p) { ++p.stats.lead_bytes[0]; }},
        {"products without a pair", 0, 0, 0, [](PieceState& p) { p.stats.sum_products = 1; }},
    };
    for (const Case& c : cases) {
        PieceState p = piece_of(data, c.begin, c.end, c.mode);
        // The damage comes before the writing, so the checksum is computed over the damaged fields
        // and matches them; only the comparison of fields can refuse the state.
        c.damage(p);
        Bytes bytes;
        state_to_bytes(p, bytes);
        PieceState back;
        EXPECT_EQ(state_from_bytes(bytes, sizeof bytes, back), StateBytesError::inconsistent) << c.name;
    }
}

}  // namespace
