// The software 80-bit type against the x87 unit: every operation on random
// operands of every class, exact ties, subnormals, overflow and the
// conversions must give the hardware's bits. Built only on x86, where the
// hardware is there to answer.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "soft80.h"

namespace {

static_assert(std::numeric_limits<long double>::digits == 64, "the oracle is the x87 unit");

long double hardware(const Soft80& x)
{
    unsigned char bytes[sizeof(long double)] = {};
    const std::uint64_t m = x.significand();
    const std::uint16_t se = x.sign_exponent();
    std::memcpy(bytes, &m, 8);
    std::memcpy(bytes + 8, &se, 2);
    long double r;
    std::memcpy(&r, bytes, sizeof r);
    return r;
}

Soft80 software(long double x)
{
    unsigned char bytes[sizeof(long double)];
    std::memcpy(bytes, &x, sizeof bytes);
    std::uint64_t m;
    std::uint16_t se;
    std::memcpy(&m, bytes, 8);
    std::memcpy(&se, bytes + 8, 2);
    return Soft80::from_bits(m, se);
}

// The same bits, or the same class where the x87 unit's NaN payload is the
// only difference allowed: none is.
::testing::AssertionResult same(const char* what, const Soft80& a, const Soft80& b, long double x,
                                long double y)
{
    if (a.significand() == b.significand() && a.sign_exponent() == b.sign_exponent())
        return ::testing::AssertionSuccess();
    const Soft80 p = software(x);
    const Soft80 q = software(y);
    char text[256];
    std::snprintf(text, sizeof text,
                  "%s of %04x:%016llx and %04x:%016llx: software %04x:%016llx, x87 %04x:%016llx", what,
                  p.sign_exponent(), static_cast<unsigned long long>(p.significand()), q.sign_exponent(),
                  static_cast<unsigned long long>(q.significand()), a.sign_exponent(),
                  static_cast<unsigned long long>(a.significand()), b.sign_exponent(),
                  static_cast<unsigned long long>(b.significand()));
    return ::testing::AssertionFailure() << text;
}

// Operands of every class in proportions that reach the edges: ordinary
// values, values near each other (cancellation), subnormals, the edges of
// the range, zeros, infinities and NaNs.
class Operands {
public:
    explicit Operands(std::uint64_t seed) : random_(seed) {}

    Soft80 next()
    {
        const std::uint64_t m = random_();
        const auto sign = static_cast<std::uint16_t>(random_() & 0x8000);
        switch (random_() % 16) {
        case 0:  // subnormal
            return Soft80::from_bits(m >> (1 + random_() % 63), sign);
        case 1:  // near the bottom of the normal range
            return Soft80::from_bits(m | 1ULL << 63, static_cast<std::uint16_t>(sign | (1 + random_() % 80)));
        case 2:  // near the top
            return Soft80::from_bits(m | 1ULL << 63, static_cast<std::uint16_t>(sign | (0x7ffe - random_() % 80)));
        case 3: {
            const int k = static_cast<int>(random_() % 4);
            if (k == 0)
                return Soft80::from_bits(0, sign);
            if (k == 1)
                return Soft80::from_bits(1ULL << 63, static_cast<std::uint16_t>(sign | 0x7fff));
            // NaNs, quiet and signalling, with payloads.
            return Soft80::from_bits(1ULL << 63 | (m >> 1) | (k == 2 ? 1ULL << 62 : 0) | 1,
                                     static_cast<std::uint16_t>(sign | 0x7fff));
        }
        case 4: {  // a neighbour of the previous operand: cancellation
            const std::uint64_t delta = random_() % 8;
            return Soft80::from_bits((previous_.significand() + delta) | 1ULL << 63,
                                     static_cast<std::uint16_t>((previous_.sign_exponent() & 0x7fff) |
                                                                sign));
        }
        case 5:  // small integers and halves, where exact results abound
            return Soft80(static_cast<double>(static_cast<int>(random_() % 2001) - 1000) / 2.0);
        default:  // anywhere in a band of ordinary exponents
            return previous_ = Soft80::from_bits(
                       m | 1ULL << 63, static_cast<std::uint16_t>(sign | (16383 - 70 + random_() % 140)));
        }
    }

    std::mt19937_64& random() { return random_; }

private:
    std::mt19937_64 random_;
    Soft80 previous_{1.0};
};

TEST(Soft80, ArithmeticMatchesTheX87Unit)
{
    ASSERT_EQ(std::fegetround(), FE_TONEAREST);
    Operands operands(20240501);
    int failures = 0;
    for (int i = 0; i < 4000000 && failures < 10; ++i) {
        const Soft80 a = operands.next();
        const Soft80 b = operands.next();
        const long double x = hardware(a);
        const long double y = hardware(b);
        const auto check = [&](const char* what, const Soft80& got, long double want) {
            const auto r = same(what, got, software(want), x, y);
            if (!r) {
                ++failures;
                ADD_FAILURE() << r.message();
            }
        };
        check("sum", a + b, x + y);
        check("difference", a - b, x - y);
        check("product", a * b, x * y);
        check("quotient", a / b, x / y);
        check("square root", soft80_sqrt(a), sqrtl(x));
        check("nearest integer", soft80_round_even(a), nearbyintl(x));
        EXPECT_EQ(a == b, x == y);
        EXPECT_EQ(a < b, x < y);
        EXPECT_EQ(a <= b, x <= y);
        EXPECT_EQ(a > b, x > y);
    }
}

// Operands whose exact sum or product lies halfway between two
// neighbouring x87 values, where only ties to even decides.
TEST(Soft80, TiesGoToEven)
{
    std::mt19937_64 random(7);
    for (int i = 0; i < 1000000; ++i) {
        // A 64-bit significand plus half its last place times an odd number
        // of places below: a sum that is a midpoint.
        const std::uint64_t m = random() | 1ULL << 63;
        const auto e = static_cast<std::uint16_t>(16383 + random() % 64);
        const Soft80 a = Soft80::from_bits(m, e);
        const Soft80 half_ulp = Soft80::from_bits(1ULL << 63, static_cast<std::uint16_t>(e - 64));
        const Soft80 b = random() % 2 ? half_ulp : -half_ulp;
        const long double x = hardware(a);
        const long double y = hardware(b);
        ASSERT_TRUE(same("sum", a + b, software(x + y), x, y));
        ASSERT_TRUE(same("difference", a - b, software(x - y), x, y));
        // Two odd factors of 33 bits: a product of 65 or 66 bits ending in 1.
        const std::uint64_t f = random() >> 31 | 1 | 1ULL << 32;
        const std::uint64_t g = random() >> 31 | 1 | 1ULL << 32;
        const Soft80 p(f);
        const Soft80 q(g);
        ASSERT_TRUE(same("product", p * q, software(hardware(p) * hardware(q)), hardware(p),
                         hardware(q)));
        // A value between integers with its halves: the nearest integer.
        const Soft80 h(static_cast<double>(random() % (1ULL << 52)) + 0.5);
        ASSERT_TRUE(same("nearest integer", soft80_round_even(h), software(nearbyintl(hardware(h))),
                         hardware(h), 0));
    }
}

// The bits of the smaller operand that fall below the 63 kept under the
// larger one's last place decide the rounding only where those kept make
// an exact half: a sum a + b with b half a's last place and one bit more
// at its very end, or a difference that leaves a power of two for the
// binade below. Without the sticky bit each would be a tie, rounded to an
// even significand; with it the sum rounds up and the difference down.
TEST(Soft80, ShiftedOutBitsBreakTies)
{
    std::mt19937_64 random(11);
    const std::uint64_t half_and_last = 1ULL << 63 | 1;
    for (int i = 0; i < 200000; ++i) {
        const std::uint64_t m = (random() | 1ULL << 63) & ~1ULL;  // even: a tie stays on it
        const auto e = static_cast<std::uint16_t>(16383 - 60 + random() % 120);
        const auto sign = static_cast<std::uint16_t>(random() & 0x8000);
        const Soft80 a = Soft80::from_bits(m, static_cast<std::uint16_t>(sign | e));
        // Half of a's last place and 2^-63 of that: the one bit that falls off.
        const Soft80 b = Soft80::from_bits(half_and_last, static_cast<std::uint16_t>(sign | (e - 64)));
        const long double x = hardware(a);
        const long double y = hardware(b);
        ASSERT_TRUE(same("sum", a + b, software(x + y), x, y));
        ASSERT_TRUE(same("difference", a - b, software(x - y), x, y));
        // A power of two less a quarter of its last place, the half of the
        // binade below's, and the bit that falls off.
        const Soft80 p = Soft80::from_bits(1ULL << 63, e);
        const Soft80 q = Soft80::from_bits(half_and_last, static_cast<std::uint16_t>(e - 65));
        ASSERT_TRUE(same("difference", p - q, software(hardware(p) - hardware(q)), hardware(p), hardware(q)));
        ASSERT_TRUE(same("sum", -p + q, software(-hardware(p) + hardware(q)), -hardware(p), hardware(q)));
    }
}

// The root's remainder r = M - s^2 of the integer root s equals s exactly
// where M = s(s + 1), which with M = m 2^63 or m 2^64 and s of 64 bits
// happens for m = 2^63 + 1 at an odd exponent (s = 2^63) and m = 2^64 - 1
// at an even one (s = 2^64 - 1): the root lies just below s + 1/2 and
// rounds down. Those and their neighbours against the x87 unit, at
// exponents of either parity. No subnormal reads as either.
TEST(Soft80, RootsNextToTheHalf)
{
    const std::uint64_t centres[] = {1ULL << 63 | 1, ~0ULL};
    for (const std::uint64_t centre : centres) {
        for (int k = -2; k <= 2; ++k) {
            const std::uint64_t m = centre + static_cast<std::uint64_t>(k);
            if ((m >> 63) == 0)
                continue;  // past the top: no significand of 64 bits
            for (int e = 16383 - 40; e < 16383 + 40; ++e) {
                const Soft80 x = Soft80::from_bits(m, static_cast<std::uint16_t>(e));
                ASSERT_TRUE(same("square root", soft80_sqrt(x), software(sqrtl(hardware(x))), hardware(x), 0));
            }
        }
    }
}

TEST(Soft80, ConversionsMatchTheX87Unit)
{
    Operands operands(99);
    std::mt19937_64& random = operands.random();
    for (int i = 0; i < 2000000; ++i) {
        // Every double, subnormals, infinities and NaNs among them, loads
        // exactly.
        std::uint64_t bits = random();
        if (i % 7 == 0)
            bits &= ~(0x7ffULL << 52);  // subnormal
        if (i % 11 == 0)
            bits |= 0x7ffULL << 52;  // infinity or NaN
        double d;
        std::memcpy(&d, &bits, sizeof d);
        ASSERT_TRUE(same("load", Soft80(d), software(static_cast<long double>(d)), d, 0));

        // And back, rounded: ties among them where the low 11 bits are 0x400.
        Soft80 a = operands.next();
        if (i % 5 == 0)
            a = Soft80::from_bits((a.significand() & ~0x7ffULL) | 0x400, a.sign_exponent());
        const long double x = hardware(a);
        const double got = static_cast<double>(a);
        const double want = static_cast<double>(x);
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want))
            << "store of " << static_cast<double>(x);

        // Integers both ways, truncated toward zero on the way out.
        const auto n = static_cast<std::int64_t>(random() >> (random() % 64));
        const std::int64_t signed_n = i % 2 ? n : -n;
        ASSERT_TRUE(same("integer", Soft80(signed_n), software(static_cast<long double>(signed_n)), 0, 0));
        const std::uint64_t u = random();
        ASSERT_TRUE(same("unsigned", Soft80(u), software(static_cast<long double>(u)), 0, 0));
        if (!std::isnan(x) && fabsl(x) < 9.2e18L) {
            ASSERT_EQ(static_cast<std::int64_t>(a), static_cast<std::int64_t>(x)) << static_cast<double>(x);
        }
        if (!std::isnan(x) && fabsl(x) < 2.1e9L) {
            ASSERT_EQ(static_cast<int>(a), static_cast<int>(x)) << static_cast<double>(x);
        }
    }
}

// Results that overflow become infinities and results below the range
// subnormals or zeros, rounded once; the edges themselves are exact.
TEST(Soft80, OverflowAndUnderflow)
{
    const Soft80 largest = Soft80::from_bits(~0ULL, 0x7ffe);
    const Soft80 least = Soft80::from_bits(1, 0);
    const Soft80 least_normal = Soft80::from_bits(1ULL << 63, 1);
    struct Case {
        const char* name;
        Soft80 a, b;
        char op;
    } const cases[] = {
        {"largest plus its last place", largest, Soft80::from_bits(1ULL << 63, 0x7ffe - 63), '+'},
        {"largest plus half its last place", largest, Soft80::from_bits(1ULL << 63, 0x7ffe - 64), '+'},
        {"largest doubled", largest, Soft80(2.0), '*'},
        {"largest over a half", largest, Soft80(0.5), '/'},
        {"least halved", least, Soft80(2.0), '/'},
        {"least times 0.75", least, Soft80(0.75), '*'},
        {"least times 1.5", least, Soft80(1.5), '*'},
        {"least times 2.5", least, Soft80(2.5), '*'},
        {"least normal minus least", least_normal, least, '-'},
        {"least normal halved", least_normal, Soft80(2.0), '/'},
        {"least normal times a third", least_normal, Soft80(1.0) / Soft80(3.0), '*'},
        {"least squared", least, least, '*'},
        {"one over least", Soft80(1.0), least, '/'},
        {"one over zero", Soft80(1.0), Soft80(-0.0), '/'},
        {"zero over zero", Soft80(0.0), Soft80(0.0), '/'},
        {"infinity minus infinity", Soft80(HUGE_VAL), Soft80(HUGE_VAL), '-'},
        {"zero times infinity", Soft80(0.0), Soft80(-HUGE_VAL), '*'},
        {"minus zero plus minus zero", Soft80(-0.0), Soft80(-0.0), '+'},
        {"x minus x", Soft80(3.0), Soft80(3.0), '-'},
    };
    for (const Case& c : cases) {
        const long double x = hardware(c.a);
        const long double y = hardware(c.b);
        const Soft80 got = c.op == '+' ? c.a + c.b : c.op == '-' ? c.a - c.b : c.op == '*' ? c.a * c.b : c.a / c.b;
        const long double want = c.op == '+' ? x + y : c.op == '-' ? x - y : c.op == '*' ? x * y : x / y;
        EXPECT_TRUE(same(c.name, got, software(want), x, y));
    }
    // The invalid root's answer, the x87 unit's negative default NaN.
    const Soft80 minus_one(-1.0);
    EXPECT_TRUE(same("root of minus one", soft80_sqrt(minus_one), software(sqrtl(hardware(minus_one))), -1, 0));
    EXPECT_TRUE(same("root of least", soft80_sqrt(least), software(sqrtl(hardware(least))), 0, 0));
}

// The logarithm is a model of the x87 instruction, not the instruction: it
// agrees with glibc's log10l for most arguments and is within one unit in
// the last place for all of them.
TEST(Soft80, LogarithmModelsTheX87Unit)
{
    EXPECT_EQ(Soft80::from_bits(0x9A209A84FBCFF799ULL, 0x3FFD) == software(log10l(2.0L)), true);
    std::mt19937_64 random(3);
    int same_bits = 0;
    constexpr int trials = 200000;
    for (int i = 0; i < trials; ++i) {
        const double x = std::ldexp(1.0 + static_cast<double>(random() >> 12) * 0x1p-52,
                                    static_cast<int>(random() % 64));
        const Soft80 got = soft80_log10(Soft80(x));
        const long double want = log10l(static_cast<long double>(x));
        const Soft80 w = software(want);
        if (got == w) {
            ++same_bits;
            continue;
        }
        const long double error = fabsl(hardware(got) - want) / (fabsl(want) * 0x1p-63L);
        ASSERT_LE(error, 1.0L) << x;
    }
    EXPECT_GT(same_bits, trials * 9 / 10);
    EXPECT_EQ(soft80_log10(Soft80(1.0)) == Soft80(0.0), true);
}

}  // namespace
