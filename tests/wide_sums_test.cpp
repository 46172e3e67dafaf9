// States of inputs far larger than any test can feed, up to 2^63 bytes,
// built by merging states of a block repeated: their counts and sums
// against exact integers computed from the block alone, their figures
// against those of the block, whose neighbours they repeat, and their bytes
// read back.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "kernel.h"
#include "state_bytes.h"
#include "support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
__extension__ typedef unsigned __int128 u128;

// The state of `block` repeated 2^k times from the start of the input,
// begun at `phase`: each one of twice the length is the merge of two of
// the length before, the second begun where the first ends.
class Repeated {
public:
    Repeated(Bytes block, std::int16_t bit_mode) : block_(std::move(block)), bit_mode_(bit_mode) {}

    const SampleStats& state(int k, int phase = 0)
    {
        const auto key = std::make_pair(k, phase);
        if (const auto found = states_.find(key); found != states_.end())
            return found->second;
        SampleStats s;
        if (k == 0) {
            stats_begin_at(s, bit_mode_, phase);
            stats_add_reference(s, block_.data(), static_cast<std::ptrdiff_t>(block_.size()));
        } else {
            s = state(k - 1, phase);
            const u128 half = u128{block_.size()} << (k - 1);
            stats_merge(s, state(k - 1, static_cast<int>((phase + half) % point_size)));
        }
        return states_[key] = s;
    }

private:
    Bytes block_;
    std::int16_t bit_mode_;
    std::map<std::pair<int, int>, SampleStats> states_;
};

// What the state of `block` repeated `times` times must hold, from the
// samples of the block alone in plain integers.
struct Expected {
    u128 counts[256] = {};
    u128 samples = 0;
    u128 products = 0;
    u128 points = 0;
    u128 inside = 0;
};

bool inside_circle(const std::uint8_t* q)
{
    const u128 x = u128{q[0]} << 16 | u128{q[1]} << 8 | q[2];
    const u128 y = u128{q[3]} << 16 | u128{q[4]} << 8 | q[5];
    return x * x + y * y <= u128{16777215} * 16777215;
}

Expected expected_of(const Bytes& block, std::int16_t bit_mode, u128 times)
{
    std::vector<unsigned> samples;
    for (const std::uint8_t b : block) {
        if (!bit_mode) {
            samples.push_back(b);
            continue;
        }
        for (int j = 7; j >= 0; --j)
            samples.push_back((b >> j) & 1u);
    }
    Expected e;
    u128 block_products = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        e.counts[samples[i]] += times;
        if (i + 1 < samples.size())
            block_products += u128{samples[i]} * samples[i + 1];
    }
    e.samples = times * samples.size();
    // The pairs within each copy, and those where one copy meets the next.
    e.products = times * block_products + (times - 1) * samples.back() * samples.front();
    // The points repeat every three blocks (the block's length is even);
    // those of the whole periods, then those of what is left.
    const u128 bytes = times * block.size();
    Bytes period;
    for (int k = 0; k < 3; ++k)
        period.insert(period.end(), block.begin(), block.end());
    u128 period_inside = 0;
    for (std::size_t at = 0; at + 6 <= period.size(); at += 6)
        period_inside += inside_circle(period.data() + at) ? 1 : 0;
    const u128 periods = bytes / period.size();
    e.inside = periods * period_inside;
    const u128 rest = bytes - periods * period.size();
    for (std::size_t at = 0; at + 6 <= rest; at += 6)
        e.inside += inside_circle(period.data() + at) ? 1 : 0;
    e.points = bytes / 6;
    return e;
}

struct Block {
    const char* name;
    Bytes bytes;  // a power of two long
};

std::vector<Block> blocks()
{
    Bytes alternating(8);
    for (int i = 0; i < 8; ++i)
        alternating[i] = i % 2 == 0 ? 0x00 : 0xFF;
    return {
        {"all_ff", Bytes(8, 0xFF)},
        {"all_zero", Bytes(8, 0x00)},
        {"alternating", alternating},
        {"random", random_bytes(27, 64)},
        {"mostly_ff", {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
}

bool near(double got, double want, double tolerance)
{
    return std::fabs(got - want) <= tolerance * std::fmax(1.0, std::fabs(want));
}

class WideSums : public ::testing::TestWithParam<std::int16_t> {};

// At 2^48 bytes a 64-bit sum of squares is still whole; past it the sums
// of squares and of neighbour products wrapped, and in bit mode past 2^60
// the samples did.
TEST_P(WideSums, StatesOfUpTo2To63BytesHoldExactSums)
{
    const std::int16_t bit_mode = GetParam();
    for (const Block& b : blocks()) {
        Repeated repeated(b.bytes, bit_mode);
        int log_size = 0;
        while ((std::size_t{1} << log_size) < b.bytes.size())
            ++log_size;
        const SampleStats& one = repeated.state(0);
        const StatsResult small = stats_finish(one);
        for (const int log_bytes : {20, 48, 49, 57, 62, 63}) {
            const int k = log_bytes - log_size;
            const SampleStats& s = repeated.state(k);
            const u128 times = u128{1} << k;
            const Expected e = expected_of(b.bytes, bit_mode, times);
            SCOPED_TRACE(std::string(b.name) + " at 2^" + std::to_string(log_bytes) + " bytes");
            for (int v = 0; v < 256; ++v)
                ASSERT_TRUE(count_of(s, v) == e.counts[v]) << "value " << v;
            EXPECT_TRUE(s.sample_count == e.samples);
            EXPECT_TRUE(s.sum_products == e.products);
            EXPECT_TRUE(static_cast<u128>(s.points) == e.points);
            EXPECT_TRUE(static_cast<u128>(s.points_inside) == e.inside);

            // The block repeated has the block's mean, entropy and circular
            // serial correlation, and R times its chi-square.
            const StatsResult r = stats_finish(s);
            EXPECT_TRUE(near(r.mean, small.mean, 1e-15)) << r.mean << " " << small.mean;
            EXPECT_TRUE(near(r.entropy, small.entropy, 1e-12)) << r.entropy;
            EXPECT_TRUE(near(r.chi_square, small.chi_square * static_cast<double>(times), 1e-12));
            if (small.serial_correlation < undefined_threshold)
                EXPECT_EQ(r.serial_correlation, undefined_figure);
            else
                EXPECT_TRUE(near(r.serial_correlation, small.serial_correlation, 1e-9))
                    << r.serial_correlation << " " << small.serial_correlation;
            const double pi = static_cast<double>(e.inside) / static_cast<double>(e.points) * 4.0;
            EXPECT_TRUE(near(r.monte_carlo_pi, pi, 1e-15));

            // The bytes of the state read back as the state.
            PieceState piece;
            piece.stats = s;
            EXPECT_EQ(check_piece_state(piece), StateBytesError::none);
            std::uint8_t bytes[state_bytes_size];
            state_to_bytes(piece, bytes);
            PieceState back;
            ASSERT_EQ(state_from_bytes(bytes, sizeof bytes, back), StateBytesError::none);
            EXPECT_TRUE(same_state(back.stats, s));
        }
    }
}

// The figures the 64-bit sums got wrong, exactly.
TEST(WideFigures, ConstantInputsKeepTheirFiguresPast2To48Bytes)
{
    Repeated ff(Bytes(8, 0xFF), 0);
    for (const int log_bytes : {48, 49, 57, 63}) {
        const StatsResult r = stats_finish(ff.state(log_bytes - 3));
        EXPECT_EQ(r.mean, 255.0) << log_bytes;
        EXPECT_EQ(r.serial_correlation, undefined_figure) << log_bytes;
        EXPECT_EQ(r.entropy, 0.0) << log_bytes;
    }
    Bytes alternating(8);
    for (int i = 0; i < 8; ++i)
        alternating[i] = i % 2 == 0 ? 0x00 : 0xFF;
    Repeated flip(alternating, 0);
    for (const int log_bytes : {48, 49, 57, 63}) {
        const StatsResult r = stats_finish(flip.state(log_bytes - 3));
        EXPECT_EQ(r.mean, 127.5) << log_bytes;
        EXPECT_EQ(r.serial_correlation, -1.0) << log_bytes;
    }
    // In bit mode: 2^63 bytes are 2^66 samples.
    Repeated ones(Bytes(8, 0xFF), 1);
    const SampleStats& s = ones.state(60);
    EXPECT_TRUE(s.sample_count == u128{1} << 66);
    EXPECT_EQ(s.count_high[1], 4u);
    const StatsResult r = stats_finish(s);
    EXPECT_EQ(r.mean, 1.0);
    EXPECT_EQ(r.serial_correlation, undefined_figure);
}

INSTANTIATE_TEST_SUITE_P(Modes, WideSums, ::testing::Values(std::int16_t{0}, std::int16_t{1}),
                         [](const auto& p) { return p.param ? "bits" : "bytes"; });

// A run longer than the 2^31 bytes after which the byte kernels empty
// their tables and fold their 64-bit sum of products into the state's:
// one megabyte mapped over and over, so that it takes no more memory than
// that, added in one call by each kernel, against the per-byte reference
// of the megabyte merged as many times.
TEST(WideFigures, AKernelRunPastItsFoldIsTheReferenceMerged)
{
    constexpr std::size_t piece = std::size_t{1} << 20;
    constexpr std::size_t pieces = 2051;  // past 2^31 bytes by three pieces
    const int fd = memfd_create("vux-fold", 0);
    if (fd < 0 || ftruncate(fd, piece) != 0)
        GTEST_SKIP() << "no memfd";
    const Bytes data = random_bytes(33, piece);
    ASSERT_EQ(pwrite(fd, data.data(), piece, 0), static_cast<ssize_t>(piece));
    void* const region = mmap(nullptr, piece * pieces, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
        close(fd);
        GTEST_SKIP() << "no room for the mapping";
    }
    auto* const run = static_cast<std::uint8_t*>(region);
    bool mapped = true;
    for (std::size_t k = 0; k < pieces && mapped; ++k)
        mapped = mmap(run + k * piece, piece, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    close(fd);
    if (!mapped) {
        munmap(region, piece * pieces);
        GTEST_SKIP() << "too many mappings";
    }
    SampleStats at_phase[point_size];
    for (std::size_t p = 0; p < point_size; ++p) {
        stats_begin_at(at_phase[p], 0, static_cast<int>(p));
        stats_add_reference(at_phase[p], data.data(), static_cast<std::ptrdiff_t>(piece));
    }
    SampleStats reference;
    stats_begin(reference, 0);
    for (std::size_t k = 0; k < pieces; ++k)
        stats_merge(reference, at_phase[k * piece % point_size]);
    for (int k = 1; k < stats_kernel_count; ++k) {
        if (!stats_kernels[k].supported())
            continue;
        SampleStats s;
        stats_begin(s, 0);
        stats_kernels[k].add_bytes(s, run, piece * pieces);
        EXPECT_TRUE(same_state(s, reference)) << stats_kernels[k].name;
    }
    munmap(region, piece * pieces);
}

// Past 2^64 the conversions round once, to nearest, ties to even: the
// sums become the doubles and extendeds nearest to them.
TEST(WideFigures, ConversionsOfWideSumsRoundOnceToNearestEven)
{
    const u128 two_64 = u128{1} << 64;
    const double d64 = 18446744073709551616.0;
    struct Case {
        u128 x;
        double nearest;
    };
    const Case doubles[] = {
        {two_64 + 2048, d64},                   // halfway: to the even 2^64
        {two_64 + 2049, d64 + 4096},            // past halfway
        {two_64 + u128{3} * 2048, d64 + 8192},  // halfway: to the even one above
        {(u128{1} << 100) - 1, 1267650600228229401496703205376.0},  // rounds up to 2^100
        {(two_64 - 1) * 255, 4703919738795935662080.0},
    };
    for (const Case& c : doubles)
        EXPECT_EQ(wide_to_double(c.x), c.nearest) << static_cast<double>(c.x);
    // Extended steps by 2 from 2^64 and by 4 from 2^65.
    const extended e64 = extended{d64};
    const struct {
        u128 x;
        extended nearest;
    } extendeds[] = {
        {two_64 + 1, e64},                       // halfway: to the even 2^64
        {two_64 + 3, e64 + extended{4.0}},       // halfway: to the even one above
        {2 * two_64 + 5, e64 * extended{2.0} + extended{4.0}},
        {2 * two_64 + 7, e64 * extended{2.0} + extended{8.0}},
        {two_64 - 1, e64 - extended{1.0}},       // below 2^64, exact
    };
    for (const auto& c : extendeds)
        EXPECT_TRUE(wide_to_extended(c.x) == c.nearest) << static_cast<double>(c.x);
}

}  // namespace
