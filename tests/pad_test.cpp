// padgen's logic: the size text, the seed and the generator's known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cmath>
#include <pthread.h>
#include <random>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "pad.h"
#include "pad_file.h"
#include "pad_seed.h"
#include "pad_size.h"
#include "pad_stream.h"
#include "size_reference.h"

namespace {

struct SizeCase {
    std::string tail;
    std::int32_t n;
    bool is_default;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << '"' << c.tail << '"'; }

class SizeFromTail : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeFromTail, GivesTheCount)
{
    const SizeCase& c = GetParam();
    const PadSize size = size_from_number(parse_number(c.tail.c_str()));
    EXPECT_EQ(size.n, c.n) << '"' << c.tail << '"';
    EXPECT_EQ(size.is_default, c.is_default) << '"' << c.tail << '"';
    // The exact reference that the fuzzer holds the parser to agrees too.
    const PadSize exact = size_reference::size_of(c.tail.c_str());
    EXPECT_EQ(exact.n, c.n) << "reference, \"" << c.tail << '"';
}

constexpr std::int32_t dflt = default_pad_size;

INSTANTIATE_TEST_SUITE_P(
    Pad, SizeFromTail,
    ::testing::Values(
        // No usable count: the default.
        SizeCase{"", dflt, true}, SizeCase{"0", dflt, true}, SizeCase{"abc", dflt, true},
        SizeCase{"0.4", dflt, true}, SizeCase{"0.5", dflt, true}, SizeCase{"-0.5", dflt, true},
        SizeCase{"-0.4", dflt, true}, SizeCase{"&", dflt, true}, SizeCase{"&H", dflt, true},
        SizeCase{"E5", dflt, true}, SizeCase{"- 5", dflt, true}, SizeCase{"\"100\"", dflt, true},
        SizeCase{".", dflt, true}, SizeCase{"-", dflt, true}, SizeCase{"\r100", dflt, true},
        SizeCase{"4294967296", dflt, true}, SizeCase{"1e30", dflt, true},
        SizeCase{"1e9999", dflt, true}, SizeCase{"1e99999999", dflt, true},
        SizeCase{"1e-9999", dflt, true}, SizeCase{"&H10000000000000000", dflt, true},
        // 100 in every spelling.
        SizeCase{"100", 100, false}, SizeCase{"+100", 100, false},
        SizeCase{"100 bytes", 100, false}, SizeCase{"100abc", 100, false},
        SizeCase{"1e2", 100, false}, SizeCase{"1D2", 100, false}, SizeCase{"100.4", 100, false},
        SizeCase{"0100", 100, false}, SizeCase{"&H64", 100, false}, SizeCase{"&h64", 100, false},
        SizeCase{"&O144", 100, false}, SizeCase{"&Q144", 100, false}, SizeCase{"&144", 100, false},
        SizeCase{"&B1100100", 100, false}, SizeCase{"   100", 100, false},
        SizeCase{"\t100", 100, false}, SizeCase{"\n100", 100, false},
        SizeCase{"10000e-2", 100, false}, SizeCase{".1e3", 100, false},
        SizeCase{"100.", 100, false}, SizeCase{"1e", 1, false}, SizeCase{"1e+", 1, false},
        SizeCase{"100.4.9", 100, false}, SizeCase{"0.000100e6", 100, false},
        SizeCase{"&H64%", 100, false}, SizeCase{"&89", dflt, true},  // 8 is no octal digit
        // Round half to even.
        SizeCase{"1.5", 2, false}, SizeCase{"2.5", 2, false}, SizeCase{"3.5", 4, false},
        SizeCase{"2.5000000000000000001", 2, false},  // digits past the 18th count as 0
        // The low 32 bits of the rounded value.
        SizeCase{"4294967396", 100, false}, SizeCase{"2147483647", 2147483647, false},
        SizeCase{"2147483648", -2147483647 - 1, false}, SizeCase{"-5", -5, false},
        // Radix forms: 16- and 32-bit negatives and the suffixes that keep them whole.
        SizeCase{"&HFFFF", -1, false}, SizeCase{"&HFFFF&", 65535, false},
        SizeCase{"&H0FFFF", 65535, false}, SizeCase{"&HFFFF&&", 65535, false},
        SizeCase{"&HFFFF?", 65535, false}, SizeCase{"&H8000", -32768, false},
        SizeCase{"&HFFFFFFFF", -1, false}, SizeCase{"&HFFFFFFFF&", -1, false},
        SizeCase{"&HFFFFFFFF&&", -1, false},  // 4294967295: low 32 bits all set
        SizeCase{"&H80000064&&", -2147483548, false},
        SizeCase{"&H100000064", 100, false},
        SizeCase{"&HFFFFFFFFFFFFFFFF?", dflt, true},  // bit 63 with ? gives 0
        SizeCase{"&177777", -1, false}, SizeCase{"&B1111111111111111", -1, false}));

TEST(Pad, ParseNumberValues)
{
    EXPECT_EQ(parse_number("123456789012345678901"), parse_number("123456789012345678000"));
    EXPECT_EQ(parse_number("-2.5"), extended{-2.5});
    EXPECT_EQ(parse_number("&HFFFFFFFFFFFFFFFF"), extended{-1.0});
    EXPECT_EQ(parse_number("&H8000000000000000??"), extended{0.0});
    EXPECT_EQ(parse_number("&H7FFFFFFFFFFFFFFF???"), extended{INT64_MAX});
    EXPECT_EQ(parse_number("&H1F&"), extended{31.0});
    EXPECT_EQ(parse_number("1e99999"), parse_number("1e9999"));  // exponent held at 9999
}

TEST(Pad, SizeRuleRanges)
{
    EXPECT_EQ(size_from_number(extended{0x1p63}).n, default_pad_size);   // outside: -2^63, low bits 0
    EXPECT_EQ(size_from_number(extended{-0x1p63}).n, default_pad_size);
    EXPECT_EQ(size_from_number(extended{HUGE_VAL}).n, default_pad_size);
    EXPECT_EQ(size_from_number(extended{-HUGE_VAL}).n, default_pad_size);
}

TEST(Pad, SeedReversesAndInverts)
{
    EXPECT_EQ(seed_of_ticks(0x12345678u), 0x87A9CBEDu);
    EXPECT_EQ(seed_of_ticks(0xFFFFFFFFu), 0u);
    EXPECT_EQ(seed_of_ticks(0x00000080u), 0x7FFFFFFFu);
    EXPECT_EQ(seed_of_ticks(0xFEFFFF7Fu), 0x80000001u);
    EXPECT_EQ(seed_of_ticks(0xFFFFFF7Fu), 0x80000000u);
}

TEST(Pad, KnownAnswersFromStateOne)
{
    std::vector<std::uint8_t> bytes(39);
    generate_pad_reference(1, bytes.data(), bytes.size());
    const std::vector<std::uint8_t> first_ten = {232, 19, 158, 38, 175, 197, 114, 68, 188, 109};
    EXPECT_TRUE(std::equal(first_ten.begin(), first_ten.end(), bytes.begin()));

    // The 39th step is the first with a negative result; its byte comes from
    // the uncorrected result.
    std::uint32_t s = 1;
    for (int step = 1; step < 39; ++step) {
        s = pad_step(s);
        EXPECT_EQ(s >> 31, 0u) << "step " << step;
    }
    s = pad_step(s);
    EXPECT_EQ(static_cast<std::int32_t>(s), -19247068);
    EXPECT_EQ(bytes[38], 78);
    EXPECT_EQ((s + 0x7FFFFFFFu) % 255u, 204u);
}

TEST(Pad, StatesAreThoseOfTheMinimalStandardGenerator)
{
    // The standard library's minstd_rand0 is an independent implementation
    // of the same generator; after the sign correction the states agree.
    std::minstd_rand0 reference(1);
    std::uint32_t s = 1;
    for (int step = 1; step <= 10000; ++step) {
        s = pad_step(s);
        const std::uint32_t corrected = s & 0x80000000u ? s + 0x7FFFFFFFu : s;
        ASSERT_EQ(corrected, reference()) << "step " << step;
        if (step == 5) {
            EXPECT_EQ(corrected, 1144108930u);
        }
        if (step == 10000) {
            EXPECT_EQ(corrected, 1043618065u);
        }
    }
}

TEST(Pad, SeedsThatReachTheZeroState)
{
    for (const std::uint32_t seed : {0u, 0x7FFFFFFFu, 0x80000001u}) {
        std::vector<std::uint8_t> bytes(1000, 1);
        generate_pad_reference(seed, bytes.data(), bytes.size());
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }))
            << std::hex << seed;
    }
}

TEST(Pad, SeedHighBitAloneActsAsOne)
{
    std::vector<std::uint8_t> a(5000);
    std::vector<std::uint8_t> b(5000);
    generate_pad_reference(0x80000000u, a.data(), a.size());
    generate_pad_reference(1, b.data(), b.size());
    EXPECT_EQ(a, b);
}

TEST(Pad, NeverTheByte255)
{
    for (const std::uint32_t seed : {1u, 0x87A9CBEDu, 0xDEADBEEFu, 0xFFFFFFFEu}) {
        std::vector<std::uint8_t> bytes(1 << 16);
        best_pad_kernel().generate(pad_state_at(seed, 0), bytes.data(), bytes.size());
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 255), 0);
    }
}

// A degenerate seed is one whose corrected value is 0 modulo 2^31 - 1; the
// boundaries of the correction are where another one would hide.
TEST(Pad, OnlyThreeSeedsAreDegenerate)
{
    const std::uint32_t degenerate[] = {0u, 0x7FFFFFFFu, 0x80000001u};
    for (const std::uint32_t seed : degenerate) {
        EXPECT_TRUE(is_degenerate_seed(seed)) << std::hex << seed;
        EXPECT_EQ(pad_step(seed), 0u) << std::hex << seed;
        EXPECT_EQ(usable_seed(seed), replacement_seed);
    }
    const std::uint32_t others[] = {1u, 2u, 0x7FFFFFFEu, 0x80000000u, 0x80000002u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (const std::uint32_t seed : others) {
        EXPECT_FALSE(is_degenerate_seed(seed)) << std::hex << seed;
        EXPECT_NE(pad_step(seed), 0u) << std::hex << seed;
        EXPECT_EQ(usable_seed(seed), seed);
    }
}

TEST(Pad, DegenerateTickCountsGiveAPadThatVaries)
{
    for (const std::uint32_t ticks : {0xFFFFFFFFu, 0x00000080u, 0xFEFFFF7Fu}) {
        std::vector<std::uint8_t> bytes(1000);
        generate_pad_reference(usable_seed(seed_of_ticks(ticks)), bytes.data(), bytes.size());
        EXPECT_NE(std::count(bytes.begin(), bytes.end(), bytes[0]), 1000) << std::hex << ticks;
        EXPECT_EQ(bytes[0], 232);  // the replacement seed 1
    }
}

// The jump ahead lands on the very input that the one-step loop reaches,
// for the seeds at the edges of the correction.
TEST(Pad, StateAtAPositionIsTheSteppedState)
{
    for (const std::uint32_t seed : {1u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu, 0x87A9CBEDu}) {
        std::uint32_t s = seed;
        for (std::uint64_t k = 0; k <= 200000; ++k) {
            const std::uint32_t corrected = s & 0x80000000u ? s + 0x7FFFFFFFu : s;
            if (k > 0 || corrected < pad_modulus) {
                ASSERT_EQ(pad_state_at(seed, k), corrected) << std::hex << seed << std::dec << " at " << k;
            }
            ASSERT_EQ(pad_step(pad_state_at(seed, k)), pad_step(s)) << std::hex << seed << std::dec << " at " << k;
            s = pad_step(s);
        }
    }
    // The sequence of states has the period m - 1.
    EXPECT_EQ(pad_state_at(12345u, pad_modulus - 1), 12345u);
    EXPECT_EQ(pad_state_at(12345u, std::uint64_t{pad_modulus - 1} * 3 + 7), pad_state_at(12345u, 7));
}


}  // namespace

namespace {

// Every way of filling a block gives the bytes of the one-step loop, for the
// seeds with a story (zero state, above the modulus, the high bit alone) and
// lengths around the lane counts.
class PadKernels : public ::testing::TestWithParam<int> {};

TEST_P(PadKernels, MatchTheReference)
{
    const PadKernel& kernel = pad_kernels[GetParam()];
    if (!kernel.supported())
        GTEST_SKIP() << kernel.name << " does not run on this processor";
    const std::uint32_t seeds[] = {1u,          0u,          0x7FFFFFFFu, 0x80000000u, 0x80000001u,
                                   0xFFFFFFFFu, 0xFFFFFFFEu, 0x87A9CBEDu, 0x12345678u, 0xDEADBEEFu};
    // From the first byte, from the first negative result of the seed 1
    // (byte 38), and from far into the sequence.
    const std::uint64_t starts[] = {0, 1, 38, 39, 1000003};
    for (const std::uint32_t seed : seeds) {
        std::vector<std::uint8_t> whole(1100000);
        generate_pad_reference(seed, whole.data(), whole.size());
        for (const std::uint64_t start : starts) {
            for (std::size_t n = 0; n <= 70; ++n) {
                std::vector<std::uint8_t> actual(n, 255);
                kernel.generate(pad_state_at(seed, start), actual.data(), n);
                ASSERT_TRUE(std::equal(actual.begin(), actual.end(), whole.begin() + static_cast<std::ptrdiff_t>(start)))
                    << kernel.name << " seed " << std::hex << seed << std::dec << " from " << start << " n " << n;
            }
        }
        std::vector<std::uint8_t> actual(whole.size());
        kernel.generate(pad_state_at(seed, 0), actual.data(), actual.size());
        ASSERT_EQ(actual, whole) << kernel.name << " seed " << std::hex << seed;
    }
    // Far into the sequence, against the stepped state.
    std::vector<std::uint8_t> far(64);
    std::vector<std::uint8_t> expected(64);
    kernel.generate(pad_state_at(0x87A9CBEDu, 0x7FFFFFF0), far.data(), far.size());
    generate_pad_reference(pad_state_at(0x87A9CBEDu, 0x7FFFFFF0), expected.data(), expected.size());
    EXPECT_EQ(far, expected) << kernel.name;
}

INSTANTIATE_TEST_SUITE_P(Pad, PadKernels, ::testing::Range(0, pad_kernel_count),
                         [](const auto& p) { return std::string(pad_kernels[p.param].name); });

}  // namespace

namespace {

// The threaded stream hands over exactly the reference's bytes, in order and
// in pieces of at most a buffer, at sizes around the buffer and ring
// boundaries and for thread counts below, at and above the ring's.
struct StreamCase {
    std::size_t buffer_bytes;
    int buffers;
    std::uint64_t n;
};

std::vector<std::uint8_t> streamed(PadRing& ring, std::uint32_t seed, std::uint64_t n, int threads,
                                   std::size_t* largest_piece = nullptr)
{
    std::vector<std::uint8_t> out;
    std::size_t largest = 0;
    const int error = stream_pad(ring, seed, n, threads, [&](const std::uint8_t* bytes, std::size_t length) {
        out.insert(out.end(), bytes, bytes + length);
        largest = std::max(largest, length);
        return 0;
    });
    EXPECT_EQ(error, 0);
    if (largest_piece != nullptr)
        *largest_piece = largest;
    return out;
}

TEST(PadStream, SameBytesAsTheReferenceForEveryThreadCount)
{
    constexpr std::size_t small = 4096;
    const StreamCase cases[] = {
        {small, 4, 1},           {small, 4, small - 1},     {small, 4, small},     {small, 4, small + 1},
        {small, 4, 2 * small},   {small, 4, 4 * small - 1}, {small, 4, 4 * small}, {small, 4, 4 * small + 1},
        {small, 4, 37 * small + 17}, {small, 1, 5 * small + 3}, {1000, 3, 100003},
        {pad_buffer_bytes, pad_ring_buffers, pad_buffer_bytes + 1},
        {pad_buffer_bytes, pad_ring_buffers, 17 * pad_buffer_bytes - 1},
    };
    for (const std::uint32_t seed : {0x87A9CBEDu, 0x80000000u, 0xFFFFFFFFu}) {
        for (const StreamCase& c : cases) {
            std::vector<std::uint8_t> expected(c.n);
            generate_pad_reference(seed, expected.data(), expected.size());
            PadRing ring = allocate_pad_ring(c.n, c.buffer_bytes, c.buffers);
            ASSERT_TRUE(ring.memory);
            EXPECT_LE(ring.buffer_bytes * static_cast<std::size_t>(ring.buffers),
                      std::max<std::uint64_t>(c.n, c.buffer_bytes * static_cast<std::size_t>(c.buffers)));
            for (const int threads : {1, 2, 3, 8}) {
                std::size_t largest = 0;
                const std::vector<std::uint8_t> actual = streamed(ring, seed, c.n, threads, &largest);
                ASSERT_EQ(actual, expected) << "seed " << std::hex << seed << std::dec << " n " << c.n
                                            << " buffers " << c.buffers << " of " << c.buffer_bytes
                                            << ", threads " << threads;
                EXPECT_LE(largest, c.buffer_bytes);
            }
        }
    }
}

TEST(PadStream, StopsAtTheFirstFailureOfTheSink)
{
    constexpr std::uint64_t n = 400000;
    PadRing ring = allocate_pad_ring(n, 4096, 4);
    ASSERT_TRUE(ring.memory);
    for (const int threads : {1, 4}) {
        int calls = 0;
        const int error = stream_pad(ring, 1u, n, threads, [&calls](const std::uint8_t*, std::size_t) {
            return ++calls == 3 ? ENOSPC : 0;
        });
        EXPECT_EQ(error, ENOSPC);
        EXPECT_EQ(calls, 3);
    }
}

// The file side in a directory of its own: a complete pad replaces pad.txt,
// an abandoned one leaves it as it was, and either way nothing else is left,
// with O_TMPFILE and with the hidden name used where it is missing.
class PadFile : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        home_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() /
               ("pad_file_test." + std::to_string(::getpid()) + (GetParam() ? ".tmpfile" : ".hidden"));
        std::filesystem::create_directory(dir_);
        std::filesystem::current_path(dir_);
        std::ofstream(pad_file_name) << "old";
    }
    void TearDown() override
    {
        std::filesystem::current_path(home_);
        std::filesystem::remove_all(dir_);
    }
    static std::string contents()
    {
        std::ifstream in(pad_file_name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        return names;
    }
    std::filesystem::path home_;
    std::filesystem::path dir_;
};

const std::vector<std::string> only_pad = {"pad.txt"};
const std::uint8_t new_pad[] = {'n', 'e', 'w'};

TEST_P(PadFile, ReplacesWhenComplete)
{
    PadTarget target;
    ASSERT_EQ(open_pad_target(target, GetParam()), 0);
    ASSERT_EQ(write_pad_bytes(target, new_pad, 2), 0);
    EXPECT_EQ(contents(), "old");  // nothing shows before the end
    ASSERT_EQ(write_pad_bytes(target, new_pad + 2, 1), 0);
    ASSERT_EQ(finish_pad_target(target), 0);
    release_pad_signals(target);
    EXPECT_EQ(contents(), "new");
    EXPECT_EQ(entries(), only_pad);
}

TEST_P(PadFile, MadeWhereThereWasNone)
{
    std::filesystem::remove(pad_file_name);
    PadTarget target;
    ASSERT_EQ(open_pad_target(target, GetParam()), 0);
    ASSERT_EQ(write_pad_bytes(target, new_pad, 3), 0);
    ASSERT_EQ(finish_pad_target(target), 0);
    release_pad_signals(target);
    EXPECT_EQ(contents(), "new");
    EXPECT_EQ(entries(), only_pad);
}

TEST_P(PadFile, AbandonedLeavesTheOldPad)
{
    PadTarget target;
    ASSERT_EQ(open_pad_target(target, GetParam()), 0);
    ASSERT_EQ(write_pad_bytes(target, new_pad, 3), 0);
    abandon_pad_target(target);
    EXPECT_EQ(contents(), "old");
    EXPECT_EQ(entries(), only_pad);
}

// The descriptors this process has open, as /proc lists them.
std::size_t open_descriptors()
{
    std::size_t count = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++count;
    }
    return count;
}

// A replacement holds one descriptor, the new pad's, and none once it is
// over, whether it replaced the pad or gave up: run after run (under a low
// limit on open files) it must not run out of them.
TEST_P(PadFile, HoldsOneDescriptorAndLeavesNone)
{
    for (const bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "replaced" : "abandoned");
        const std::size_t before = open_descriptors();
        PadTarget target;
        ASSERT_EQ(open_pad_target(target, GetParam()), 0);
        EXPECT_EQ(open_descriptors(), before + 1);
        ASSERT_EQ(write_pad_bytes(target, new_pad, 3), 0);
        if (finish) {
            ASSERT_EQ(finish_pad_target(target), 0);
            release_pad_signals(target);
        } else {
            abandon_pad_target(target);
        }
        EXPECT_EQ(open_descriptors(), before);
    }
}

volatile std::sig_atomic_t usr1_seen = 0;

// SIGUSR1 noted in usr1_seen while this lives, and its handler put back as
// it was however the test ends, so that a failed case leaves none behind.
class Usr1Noted {
public:
    Usr1Noted()
    {
        usr1_seen = 0;
        struct sigaction action {};
        action.sa_handler = [](int) { usr1_seen = 1; };
        installed_ = sigaction(SIGUSR1, &action, &saved_) == 0;
    }
    ~Usr1Noted()
    {
        if (installed_)
            sigaction(SIGUSR1, &saved_, nullptr);
    }
    Usr1Noted(const Usr1Noted&) = delete;
    Usr1Noted& operator=(const Usr1Noted&) = delete;
    bool installed() const { return installed_; }

private:
    struct sigaction saved_ {};
    bool installed_ = false;
};

TEST_P(PadFile, ASignalEndsTheWriteAndActsOnlyAfterTheCleanUp)
{
    const Usr1Noted usr1;
    ASSERT_TRUE(usr1.installed());
    PadTarget target;
    ASSERT_EQ(open_pad_target(target, GetParam()), 0);
    raise(SIGUSR1);  // held back while the new file exists
    EXPECT_EQ(usr1_seen, 0);
    EXPECT_EQ(write_pad_bytes(target, new_pad, 3), EINTR);
    abandon_pad_target(target);
    EXPECT_EQ(usr1_seen, 1);
    EXPECT_EQ(contents(), "old");
    EXPECT_EQ(entries(), only_pad);
}

// A signal raised at each of the last steps of the replacement, after the
// last write: the old pad stays (or, where there was none, none is made),
// nothing else is left, and the signal acts only after that.
PadStep signal_step = PadStep::named;

TEST_P(PadFile, ASignalAtTheLastStepsKeepsTheOldPad)
{
    struct Case {
        PadStep step;
        bool pad_there;
    };
    const Case cases[] = {{PadStep::named, true}, {PadStep::exchanged, true}, {PadStep::named, false}};
    const Usr1Noted usr1;
    ASSERT_TRUE(usr1.installed());
    for (const Case& c : cases) {
        const std::string name = std::string(c.step == PadStep::named ? "named" : "exchanged") +
                                 (c.pad_there ? "" : ", no pad.txt");
        if (!c.pad_there)
            std::filesystem::remove(pad_file_name);
        usr1_seen = 0;
        signal_step = c.step;
        PadTarget target;
        target.at_step = [](PadStep step) {
            if (step == signal_step)
                raise(SIGUSR1);
        };
        ASSERT_EQ(open_pad_target(target, GetParam()), 0) << name;
        ASSERT_EQ(write_pad_bytes(target, new_pad, 3), 0) << name;
        const int finished = finish_pad_target(target);
        EXPECT_EQ(finished, EINTR) << name;
        if (finished == 0)
            release_pad_signals(target);  // so that the next cases start as this one did
        EXPECT_EQ(usr1_seen, 1) << name;
        if (c.pad_there) {
            EXPECT_EQ(contents(), "old") << name;
            EXPECT_EQ(entries(), only_pad) << name;
        } else {
            EXPECT_EQ(entries(), std::vector<std::string>{}) << name;
        }
    }
}

// Once the new pad is in place a signal can no longer end the run: it stays
// held back, and a caller that goes on drops it.
TEST_P(PadFile, ASignalAfterTheReplacementWaitsAndIsDropped)
{
    const Usr1Noted usr1;
    ASSERT_TRUE(usr1.installed());
    PadTarget target;
    ASSERT_EQ(open_pad_target(target, GetParam()), 0);
    ASSERT_EQ(write_pad_bytes(target, new_pad, 3), 0);
    ASSERT_EQ(finish_pad_target(target), 0);
    raise(SIGUSR1);
    EXPECT_EQ(usr1_seen, 0);
    release_pad_signals(target);
    EXPECT_EQ(usr1_seen, 0);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGUSR1), 0);
    EXPECT_EQ(contents(), "new");
    EXPECT_EQ(entries(), only_pad);
}

INSTANTIATE_TEST_SUITE_P(Pad, PadFile, ::testing::Bool(),
                         [](const auto& p) { return std::string(p.param ? "Tmpfile" : "HiddenName"); });

}  // namespace
