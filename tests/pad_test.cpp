// padgen's logic: the size text, the seed and the generator's known answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "pad.h"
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
    EXPECT_EQ(parse_number("123456789012345678901"), 123456789012345678000.0L);
    EXPECT_EQ(parse_number("-2.5"), -2.5L);
    EXPECT_EQ(parse_number("&HFFFFFFFFFFFFFFFF"), -1.0L);
    EXPECT_EQ(parse_number("&H8000000000000000??"), 0.0L);
    EXPECT_EQ(parse_number("&H7FFFFFFFFFFFFFFF???"), 9223372036854775807.0L);
    EXPECT_EQ(parse_number("&H1F&"), 31.0L);
    EXPECT_EQ(parse_number("1e99999"), parse_number("1e9999"));  // exponent held at 9999
}

TEST(Pad, SizeRuleRanges)
{
    EXPECT_EQ(size_from_number(0x1p63L).n, default_pad_size);   // outside: -2^63, low bits 0
    EXPECT_EQ(size_from_number(-0x1p63L).n, default_pad_size);
    EXPECT_EQ(size_from_number(HUGE_VALL).n, default_pad_size);
    EXPECT_EQ(size_from_number(-HUGE_VALL).n, default_pad_size);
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
        generate_pad_block(seed, bytes.data(), bytes.size());
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 255), 0);
    }
}

TEST(Pad, BlockFromTheModuleSeed)
{
    pad_seed = 1;
    const auto block = generate_pad(10);
    ASSERT_TRUE(block);
    EXPECT_EQ(block[0], 232);
    EXPECT_EQ(block[9], 109);
    EXPECT_EQ(pad_seed, 1u);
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
    for (const std::uint32_t seed : seeds) {
        for (std::size_t n = 0; n <= 70; ++n) {
            std::vector<std::uint8_t> expected(n);
            std::vector<std::uint8_t> actual(n, 255);
            generate_pad_reference(seed, expected.data(), n);
            kernel.generate(seed, actual.data(), n);
            ASSERT_EQ(actual, expected) << kernel.name << " seed " << std::hex << seed << " n " << std::dec << n;
        }
        const std::size_t n = 100003;
        std::vector<std::uint8_t> expected(n);
        std::vector<std::uint8_t> actual(n);
        generate_pad_reference(seed, expected.data(), n);
        kernel.generate(seed, actual.data(), n);
        ASSERT_EQ(actual, expected) << kernel.name << " seed " << std::hex << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Pad, PadKernels, ::testing::Range(0, pad_kernel_count),
                         [](const auto& p) { return std::string(pad_kernels[p.param].name); });

}  // namespace
