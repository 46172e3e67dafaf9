// A piece's state as bytes: the round trip of every kind of state, the
// refusal of every damaged form, and the merges of pieces as small as a
// byte that such states travel between processes for.
#include <gtest/gtest.h>

#include <cmath>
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
    // Default members matter here: fold is not set, so it keeps whatever PieceState gives it.
    PieceState p;
    p.offset = begin;
    // The phase is where the first byte falls inside a Monte Carlo point of the whole input. It
    // must be set before any byte is added, since a piece starting mid-point has to keep its
    // leading bytes apart for the merge with its left neighbour.
    stats_begin_at(p.stats, bit_mode, static_cast<int>(begin % point_size));
    // An empty piece, with begin equal to end, passes a length of 0 and still carries its mode,
    // phase and offset.
    stats_add(p.stats, bytes.data() + begin, static_cast<std::ptrdiff_t>(end - begin));
    return p;
}

using Bytes = std::uint8_t[state_bytes_size];

// For each of 203 cuts in both modes, a state is checked in memory, written, read and compared.
// The cuts include empty pieces and pieces that lie wholly inside one point.
TEST(StateBytes, EveryCutAndModeReadsBackAsTheSameState)
{
    const auto data = random_bytes(1, 40);
    for (const std::int16_t mode : {std::int16_t{0}, std::int16_t{1}})
        for (std::size_t begin = 0; begin < 14; ++begin)
            for (std::size_t end = begin; end <= 20; ++end) {
                const PieceState p = piece_of(data, begin, end, mode);
                // Checking the state before it is written tells a checker that rejects real states
                // apart from a fault in the byte format.
                EXPECT_EQ(check_piece_state(p), StateBytesError::none) << begin << " " << end;
                Bytes bytes;
                state_to_bytes(p, bytes);
                PieceState back;
                // An ASSERT, because back holds nothing worth comparing once the read has failed.
                ASSERT_EQ(state_from_bytes(bytes, sizeof bytes, back), StateBytesError::none)
                    << "mode " << mode << " piece " << begin << "-" << end;
                // first_difference gives the name of the field, so a failure prints which one
                // differs. It sees only the SampleStats, which is why the offset has its own
                // check.
                EXPECT_EQ(first_difference(back.stats, p.stats), nullptr);
                EXPECT_EQ(back.offset, p.offset);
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
                    // The whole starts at first, not at 0, so for most values of first it has a
                    // phase and lead bytes of its own that the merges must reproduce.
                    const PieceState whole = piece_of(data, first, 19, mode);
                    PieceState left = piece_of(data, first, a, mode);
                    const PieceState middle = piece_of(data, a, b, mode);
                    const PieceState right = piece_of(data, b, 19, mode);
                    // stats_merge changes its first argument, which must be the piece on the left.
                    // The copy leaves middle intact for the left-to-right merge further down.
                    PieceState right_first = middle;
                    stats_merge(right_first.stats, right.stats);
                    // This copy has to be taken before left is merged into; taken later, it would
                    // already hold middle and count those bytes twice.
                    PieceState tree = left;
                    stats_merge(tree.stats, right_first.stats);
                    stats_merge(left.stats, middle.stats);
                    stats_merge(left.stats, right.stats);
                    for (const PieceState* got : {&left, &tree}) {
                        Bytes x, y;
                        state_to_bytes(*got, x);
                        state_to_bytes(whole, y);
                        // Comparing written bytes is stricter than comparing fields: leftovers in
                        // unused parts of point_bytes or lead_bytes must not reach the output
                        // either. The offsets agree because left and tree both keep the offset
                        // first.
                        ASSERT_EQ(std::memcmp(x, y, sizeof x), 0)
                            << "mode " << mode << " cuts " << first << " " << a << " " << b << ": "
                            << first_difference(got->stats, whole.stats);
                    }
                }
}

// All the refusals write to one object, untouched, so the checks at the end cover every failed
// read in the test at once.
TEST(StateBytes, DamagedBytesAreRefusedWithTheirReason)
{
    const auto data = random_bytes(3, 1000);
    const PieceState p = piece_of(data, 7, 1000, 0);
    Bytes good;
    state_to_bytes(p, good);
    PieceState untouched;
    // Every length but the format's.
    for (std::size_t n = 0; n < state_bytes_size + 8; n += (n < 80 ? 1 : 97)) {
        // Lengths go up one at a time to 80, covering every cut through the leading fields, and
        // then in steps of 97.
        if (n == state_bytes_size)
            continue;
        // The min stops the copy at the end of good; a longer length is filled up with zeros by
        // the resize. At n = 0 the reader gets a length of 0 and a pointer that may be null.
        std::vector<std::uint8_t> copy(good, good + std::min(n, state_bytes_size));
        copy.resize(n, 0);
        EXPECT_EQ(state_from_bytes(copy.data(), copy.size(), untouched), StateBytesError::truncated)
            << n;
    }
    // Every bit flipped: the mark, the version or the checksum catches it.
    for (std::size_t bit = 0; bit < state_bytes_size * 8; ++bit) {
        // A fresh copy each round keeps the damage to exactly one bit.
        Bytes bad;
        std::memcpy(bad, good, sizeof bad);
        // Bit 13, for example, is byte 1 with the mask 0x20.
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const StateBytesError e = state_from_bytes(bad, sizeof bad, untouched);
        // The reason is left open, since it depends on which field the bit falls in.
        ASSERT_NE(e, StateBytesError::none) << "bit " << bit;
    }
    Bytes newer;
    std::memcpy(newer, good, sizeof newer);
    // Byte 4 is the low byte of the version. The checksum is not made anew, so expecting
    // newer_version also requires the version to be judged before the checksum.
    newer[4] = 3;
    EXPECT_EQ(state_from_bytes(newer, sizeof newer, untouched), StateBytesError::newer_version);
    // Ten bytes still hold the mark and the version, so the version must be judged before the
    // length too: a newer format may have a different size.
    EXPECT_EQ(state_from_bytes(newer, 10, untouched), StateBytesError::newer_version);
    // Only the fourth letter differs from the mark VUXS. The text is also too short for a state,
    // so foreign must win over truncated.
    const std::uint8_t text[] = {'V', 'U', 'X', 'T', 1, 0, 2, 3};
    EXPECT_EQ(state_from_bytes(text, sizeof text, untouched), StateBytesError::foreign);
    // A refused read must leave its output as it was, here still the default state.
    EXPECT_EQ(untouched.offset, 0u);
    EXPECT_TRUE(untouched.stats.sample_count == 0);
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
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*damage)(PieceState&);
    };
    // Each case starts from a real piece and its damage is aimed at one rule. For the products in
    // bit mode, 50 bytes are 400 samples and 399 pairs, so the sum can be 399 at most and 1000 is
    // impossible.
    const Case cases[] = {
        {"a mode of 2", 0, 50, 0, [](PieceState& p) { p.stats.bit_mode = 2; }},
        {"a fold of 3", 0, 50, 0, [](PieceState& p) { p.fold = 3; }},
        {"counts that miss a sample", 0, 50, 0, [](PieceState& p) { ++p.stats.sample_count; }},
        {"a count below zero", 0, 50, 0,
         [](PieceState& p) {
             // Value 255 occurs at most 50 times here, so taking 1000 goes below zero. The same
             // 1000 is added to value 0, so the two changes cancel in the total.
             p.stats.value_counts[255] -= 1000;
             p.stats.value_counts[0] += 1000;
         }},
        {"a bit-mode count of the value 2", 0, 50, 1,
         [](PieceState& p) {
             // The total stays right; what is wrong is that a bit can only be 0 or 1.
             --p.stats.value_counts[1];
             ++p.stats.value_counts[2];
         }},
        {"bit-mode samples not a whole byte", 0, 50, 1,
         [](PieceState& p) {
             // 401 samples are not a multiple of 8. The count of value 0 goes up as well, so the
             // counts still add up to sample_count.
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
        // The piece is built again for each case, so damages never pile up.
        PieceState p = piece_of(data, c.begin, c.end, c.mode);
        c.damage(p);
        Bytes bytes;
        state_to_bytes(p, bytes);
        PieceState back;
        EXPECT_EQ(state_from_bytes(bytes, sizeof bytes, back), StateBytesError::inconsistent) << c.name;
    }
}


// Version 1 as its table lays it out, written here apart from the code
// that reads it: 8-byte sums and counts, no high words.
std::vector<std::uint8_t> version_1_bytes(const PieceState& p)
{
    const SampleStats& s = p.stats;
    // 68 bytes of fields, 256 counts of 8 bytes and a 4-byte checksum make 2120. Starting from
    // zeros leaves unused room in the point and lead slots at 0.
    std::vector<std::uint8_t> out(2120, 0);
    // Writes the low n bytes of v, lowest first, whatever the byte order of the machine: 300 in
    // two bytes becomes 0x2C, 0x01.
    const auto put = [&](std::size_t at, std::uint64_t v, int n) {
        for (int k = 0; k < n; ++k)
            out[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
    };
    std::memcpy(out.data(), "VUXS", 4);
    put(4, 1, 2);
    out[6] = static_cast<std::uint8_t>(s.bit_mode);
    out[7] = static_cast<std::uint8_t>(p.fold);
    put(8, p.offset, 8);
    put(16, static_cast<std::uint64_t>(s.sample_count), 8);
    put(24, static_cast<std::uint64_t>(s.points), 8);
    put(32, static_cast<std::uint64_t>(s.points_inside), 8);
    put(40, static_cast<std::uint64_t>(s.sum_products), 8);
    out[48] = static_cast<std::uint8_t>(s.first_pending);
    // While the first sample is pending these two fields mean nothing, so they are written as 0.
    out[49] = s.first_pending ? 0 : s.first_sample;
    out[50] = s.first_pending ? 0 : s.previous_sample;
    out[51] = static_cast<std::uint8_t>(s.point_fill);
    out[52] = static_cast<std::uint8_t>(s.phase);
    out[53] = static_cast<std::uint8_t>(s.lead_fill);
    std::memcpy(out.data() + 54, s.point_bytes, static_cast<std::size_t>(s.point_fill));
    // True when the piece ends before its first point is complete. The first phase bytes of that
    // point then belong to earlier input the piece never saw, so they are zeroed. Piece 3-5 has
    // phase 3 and length 2, and 2 < 6 - 3, so bytes 54 to 56 are cleared.
    if (piece_length(s) < point_size - static_cast<std::uint64_t>(s.phase))
        std::memset(out.data() + 54, 0, static_cast<std::size_t>(s.phase));
    std::memcpy(out.data() + 60, s.lead_bytes, static_cast<std::size_t>(s.lead_fill));
    for (int v = 0; v < 256; ++v)
        put(68 + 8 * static_cast<std::size_t>(v), s.value_counts[v], 8);
    // Must come last: the checksum covers all 2116 bytes before it.
    put(2116, crc32_of(out.data(), 2116), 4);
    return out;
}

TEST(StateBytes, VersionOneBytesAreStillRead)
{
    const auto data = random_bytes(5, 300);
    for (const std::int16_t mode : {std::int16_t{0}, std::int16_t{1}})
        for (const auto& [begin, end] : {std::pair{0, 0}, std::pair{0, 1}, std::pair{3, 5}, std::pair{7, 300}}) {
            const PieceState p = piece_of(data, static_cast<std::size_t>(begin), static_cast<std::size_t>(end), mode);
            const auto old = version_1_bytes(p);
            PieceState back;
            ASSERT_EQ(state_from_bytes(old.data(), old.size(), back), StateBytesError::none) << begin << " " << end;
            EXPECT_TRUE(same_state(back.stats, p.stats));
            EXPECT_EQ(back.offset, p.offset);
            // Damaged under a good checksum, as version 1 too is checked.
            PieceState forged = p;
            // 65025 is 255 * 255, the largest product of two bytes. There is one pair fewer than
            // samples, so a full product per sample is always too much: piece 3-5 has one pair, at
            // most 65025, and gets 130050. The max gives the empty piece a sum of 1, where 0 would
            // be valid.
            forged.stats.sum_products = std::max<wide_count>(1, forged.stats.sample_count * (mode ? 1 : 65025));
            const auto bad = version_1_bytes(forged);
            EXPECT_EQ(state_from_bytes(bad.data(), bad.size(), back), StateBytesError::inconsistent)
                << "mode " << mode << " " << begin << " " << end;
            auto cut = old;
            cut.pop_back();
            EXPECT_EQ(state_from_bytes(cut.data(), cut.size(), back), StateBytesError::truncated);
        }
}

// Whether every figure lies where real data can put it; a last bit of
// rounding is allowed past -1 and 1.
bool figures_in_range(const StatsResult& r, std::int16_t bit_mode)
{
    const double largest = bit_mode ? 1.0 : 255.0;
    // The undefined marker counts as in range. A NaN fails every comparison, so it counts as out
    // of range.
    const bool correlation = r.serial_correlation == undefined_figure ||
                             std::fabs(r.serial_correlation) <= 1.0 + 1e-12;
    const bool pi = r.monte_carlo_pi == undefined_figure || (r.monte_carlo_pi >= 0.0 && r.monte_carlo_pi <= 4.0);
    return correlation && pi && r.mean >= 0.0 && r.mean <= largest && r.chi_square >= 0.0 &&
           r.entropy >= 0.0 && r.entropy <= (bit_mode ? 1.0 : 8.0) + 1e-12;
}

// Real states of many kinds of input, and those states with their sums
// forged and their checksum made right: every real one reads back, and
// no forged one that reads back gives a figure out of range.
TEST(StateBytes, ForgedSumsAreRefusedAndRealStatesRead)
{
    // The seed is fixed, but uniform_int_distribution may map the same stream differently in each
    // standard library, so the totals at the end can vary between them.
    std::mt19937_64 random(61);
    // Draws from 0 up to below - 1. Zero is handled apart, because below - 1 would wrap round to
    // the largest 64-bit value.
    const auto uniform = [&](std::uint64_t below) {
        return below == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, below - 1)(random);
    };
    // Inputs of every kind a correlation bound could be tight for.
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const std::size_t n : {1, 2, 3, 7, 12, 40, 97, 500}) {
        inputs.push_back(random_bytes(static_cast<std::uint32_t>(n), n));
        // As bytes, the constant input has no variance at all; as bits, 0xC3 is four ones and four
        // zeros.
        std::vector<std::uint8_t> few(n), constant(n, 0xC3), alternating(n), runs(n);
        for (std::size_t i = 0; i < n; ++i) {
            few[i] = static_cast<std::uint8_t>(uniform(3) * 100);
            alternating[i] = i % 2 ? 0xFF : 0x00;
            runs[i] = (i / 5) % 2 ? 0xF0 : 0x0F;
        }
        inputs.insert(inputs.end(), {few, constant, alternating, runs});
    }
    int real = 0, forged = 0, refused = 0, harmful = 0;
    for (const auto& data : inputs)
        for (const std::int16_t mode : {std::int16_t{0}, std::int16_t{1}})
            for (const std::size_t begin : {std::size_t{0}, data.size() / 3}) {
                // The state of a piece, and of it merged from two.
                PieceState p = piece_of(data, begin, data.size(), mode);
                // For a one-byte input the cut falls at 0, so the merge starts from an empty left
                // piece.
                const std::size_t cut = begin + (data.size() - begin) / 2;
                PieceState merged = piece_of(data, begin, cut, mode);
                stats_merge(merged.stats, piece_of(data, cut, data.size(), mode).stats);
                for (const PieceState* state : {&p, &merged}) {
                    Bytes bytes;
                    state_to_bytes(*state, bytes);
                    PieceState back;
                    ASSERT_EQ(state_from_bytes(bytes, sizeof bytes, back), StateBytesError::none);
                    ++real;
                }
                // With fewer than two samples there is no pair to forge a sum for.
                if (p.stats.sample_count < 2)
                    continue;
                const auto pairs = static_cast<std::uint64_t>(p.stats.sample_count) - 1;
                const std::uint64_t top = mode ? 1 : 65025;
                for (int trial = 0; trial < 40; ++trial) {
                    PieceState f = p;
                    SampleStats& s = f.stats;
                    switch (trial % 4) {
                    case 0:  // any sum the pairs allow
                        s.sum_products = uniform(top * pairs + 1);
                        break;
                    case 1:  // a little off the real one
                        s.sum_products += uniform(2 * top + 1);
                        // The min keeps the sum from dropping below zero. The net shift is at most
                        // 2 * top either way and can be nil, so some of these states stay genuine.
                        s.sum_products -= std::min<wide_count>(s.sum_products, uniform(2 * top + 1));
                        break;
                    case 2: {  // samples moved from one value to another
                        const int values = mode ? 2 : 256;
                        const int from = static_cast<int>(uniform(static_cast<std::uint64_t>(values)));
                        const int to = static_cast<int>(uniform(static_cast<std::uint64_t>(values)));
                        // The move may be 0, or from and to may be the same value, which leaves
                        // the state as it was. The sample total never changes.
                        const std::uint64_t move = uniform(s.value_counts[from] + 1);
                        s.value_counts[from] -= move;
                        s.value_counts[to] += move;
                        break;
                    }
                    default:  // both
                        s.sum_products = uniform(top * pairs + 1);
                        // Every sample of value 0 becomes the largest value. The addition must
                        // come before the zeroing, or those samples would be lost from the total.
                        s.value_counts[mode ? 1 : 255] += s.value_counts[0];
                        s.value_counts[0] = 0;
                        break;
                    }
                    // Judged on the forged state itself, before the reader has a say, to count how
                    // many forgeries would do harm if accepted.
                    if (!figures_in_range(stats_finish(s), mode))
                        ++harmful;
                    Bytes bytes;
                    state_to_bytes(f, bytes);
                    PieceState back;
                    ++forged;
                    if (state_from_bytes(bytes, sizeof bytes, back) != StateBytesError::none) {
                        ++refused;
                        continue;
                    }
                    // A forgery may agree with itself and be read; what is required is that its
                    // figures then stay in range.
                    ASSERT_TRUE(figures_in_range(stats_finish(back.stats), mode))
                        << "a forged state read back: " << stats_finish(back.stats).serial_correlation;
                }
            }
    // The forgeries would have given figures out of range, had they passed.
    EXPECT_GT(harmful, forged / 10) << forged;
    EXPECT_GT(refused, harmful);
    // 40 inputs, two modes, two starts and two states each make 320.
    EXPECT_GT(real, 200);
}

}  // namespace
