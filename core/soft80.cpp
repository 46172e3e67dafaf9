// The software 80-bit type: every operation works out the exact result, or
// enough of it with a sticky bit for what lies below, and rounds it once.
#include "soft80.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <limits>
#include <utility>

namespace {

// 128-bit integers are a GNU extension that g++ and clang share.
__extension__ typedef unsigned __int128 u128;

constexpr int bias = 16383;
constexpr int max_biased = 0x7fff;      // infinities and NaNs
constexpr int least_ulp = -16445;       // the ulp of the subnormals: 2^(1 - bias - 63)
constexpr int greatest_leading = bias;  // the largest finite value is below 2^(bias + 1)
constexpr std::uint64_t leading_bit = std::uint64_t{1} << 63;
constexpr std::uint64_t quiet_bit = std::uint64_t{1} << 62;

enum class Kind { zero, finite, infinity, nan };

// A value taken apart: a finite one is m x 2^q with the leading bit of m at
// bit 63, whatever its encoding.
struct Unpacked {
    Kind kind = Kind::zero;
    bool negative = false;
    std::uint64_t m = 0;
    int q = 0;
};

Unpacked unpack(const Soft80& x)
{
    Unpacked u;
    u.negative = (x.sign_exponent() & 0x8000U) != 0;
    const int biased = x.sign_exponent() & 0x7fff;
    u.m = x.significand();
    if (biased == max_biased) {
        u.kind = u.m == leading_bit ? Kind::infinity : Kind::nan;
        return u;
    }
    if (biased != 0 && (u.m & leading_bit) == 0) {
        // An unnormal: the x87 unit refuses it as an invalid operand. No
        // operation here makes one.
        u.kind = Kind::nan;
        return u;
    }
    if (u.m == 0) {
        u.kind = Kind::zero;
        return u;
    }
    u.kind = Kind::finite;
    u.q = (biased == 0 ? 1 : biased) - bias - 63;
    const int shift = std::countl_zero(u.m);
    u.m <<= shift;
    u.q -= shift;
    return u;
}

// The x87 unit's answer to an invalid operation, the "real indefinite".
Soft80 default_nan() { return Soft80::from_bits(leading_bit | quiet_bit, 0xffff); }

Soft80 signed_zero(bool negative) { return Soft80::from_bits(0, negative ? 0x8000 : 0); }

Soft80 signed_infinity(bool negative)
{
    return Soft80::from_bits(leading_bit, static_cast<std::uint16_t>((negative ? 0x8000 : 0) | max_biased));
}

Soft80 quieted(const Soft80& x)
{
    return Soft80::from_bits(x.significand() | quiet_bit, x.sign_exponent());
}

// The x87 unit's choice between two NaN operands: a quiet one over a
// signalling one, else the larger significand, else the positive one; the
// choice made quiet.
Soft80 nan_of(const Soft80& a, const Soft80& b)
{
    const bool a_nan = unpack(a).kind == Kind::nan;
    const bool b_nan = unpack(b).kind == Kind::nan;
    if (!a_nan || !b_nan)
        return quieted(a_nan ? a : b);
    const bool a_quiet = (a.significand() & quiet_bit) != 0;
    const bool b_quiet = (b.significand() & quiet_bit) != 0;
    if (a_quiet != b_quiet)
        return quieted(a_quiet ? a : b);
    if (a.significand() != b.significand())
        return quieted(a.significand() > b.significand() ? a : b);
    return quieted((a.sign_exponent() & 0x8000U) == 0 ? a : b);
}

// A value rounded to a significand of `precision` bits: m x 2^q.
struct Rounded {
    std::uint64_t m = 0;
    int q = 0;
};

// Rounds sig x 2^e, with `sticky` standing for nonzero bits below sig, to
// `precision` bits, to nearest with ties to even, the ulp never below
// 2^min_ulp (so that values there come out subnormal, rounded once).
Rounded round_to(u128 sig, int e, bool sticky, int precision, int min_ulp)
{
    assert(sig != 0);
    const auto high = static_cast<std::uint64_t>(sig >> 64);
    const int top = high != 0 ? 127 - std::countl_zero(high)
                              : 63 - std::countl_zero(static_cast<std::uint64_t>(sig));
    const int leading = e + top;
    const int q = std::max(leading - (precision - 1), min_ulp);
    const int shift = q - e;
    u128 m = 0;
    bool half = false;
    bool rest = sticky;
    if (shift <= 0) {
        m = sig << -shift;  // exact: its top bit lands at or below precision - 1
    } else if (shift < 128) {
        m = sig >> shift;
        half = ((sig >> (shift - 1)) & 1) != 0;
        rest = rest || (sig & ((u128{1} << (shift - 1)) - 1)) != 0;
    } else if (shift == 128) {
        half = (sig >> 127) != 0;
        rest = rest || (sig << 1) != 0;
    } else {
        rest = true;
    }
    if (half && (rest || (m & 1) != 0))
        ++m;
    Rounded r{static_cast<std::uint64_t>(m), q};
    if (m >> precision != 0) {  // rounded up to the next power of two
        r.m = static_cast<std::uint64_t>(m >> 1);
        ++r.q;
    }
    return r;
}

// The x87 value nearest to +-sig x 2^e.
Soft80 make(bool negative, u128 sig, int e, bool sticky)
{
    if (sig == 0)
        return signed_zero(negative);
    const Rounded r = round_to(sig, e, sticky, 64, least_ulp);
    if (r.m == 0)
        return signed_zero(negative);
    const auto sign = static_cast<std::uint16_t>(negative ? 0x8000 : 0);
    if ((r.m & leading_bit) == 0)  // subnormal: the ulp is the least one
        return Soft80::from_bits(r.m, sign);
    const int leading = r.q + 63;
    if (leading > greatest_leading)
        return signed_infinity(negative);
    return Soft80::from_bits(r.m, static_cast<std::uint16_t>(sign | (leading + bias)));
}

// Is |a| below |b|? Both finite and unpacked.
bool magnitude_below(const Unpacked& a, const Unpacked& b)
{
    return a.q != b.q ? a.q < b.q : a.m < b.m;
}

Soft80 add_signed(const Soft80& x, const Soft80& y, bool flip_y)
{
    Unpacked a = unpack(x);
    Unpacked b = unpack(y);
    if (a.kind == Kind::nan || b.kind == Kind::nan)
        return nan_of(x, y);
    b.negative = b.negative != flip_y;
    if (a.kind == Kind::infinity || b.kind == Kind::infinity) {
        if (a.kind == Kind::infinity && b.kind == Kind::infinity && a.negative != b.negative)
            return default_nan();
        return signed_infinity(a.kind == Kind::infinity ? a.negative : b.negative);
    }
    if (a.kind == Kind::zero && b.kind == Kind::zero)
        return signed_zero(a.negative && b.negative);
    // A sum with one zero is the other operand, made again from its parts
    // as the x87 unit does (a pseudo-denormal comes out normal).
    if (b.kind == Kind::zero)
        return make(a.negative, a.m, a.q, false);
    if (a.kind == Kind::zero)
        return make(b.negative, b.m, b.q, false);
    if (magnitude_below(a, b))
        std::swap(a, b);
    // Both significands get 63 bits below them; the bits of the smaller one
    // that fall off the end are kept as one sticky bit, which cannot reach the
    // rounding position since at most one bit cancels when any fall off.
    const u128 big = u128{a.m} << 63;
    const int d = a.q - b.q;
    u128 small = 1;
    if (d <= 126) {
        const u128 full = u128{b.m} << 63;
        small = full >> d;
        if (d > 0 && (full & ((u128{1} << d) - 1)) != 0)
            small |= 1;
    }
    if (a.negative == b.negative)
        return make(a.negative, big + small, a.q - 63, false);
    const u128 difference = big - small;
    if (difference == 0)
        return signed_zero(false);
    return make(a.negative, difference, a.q - 63, false);
}

// From a double's fields to the exact x87 value.
Soft80 from_double_bits(std::uint64_t bits)
{
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const auto sign = static_cast<std::uint16_t>(negative ? 0x8000 : 0);
    if (biased == 0x7ff) {
        if (fraction == 0)
            return signed_infinity(negative);
        return Soft80::from_bits(leading_bit | quiet_bit | fraction << 11,
                                 static_cast<std::uint16_t>(sign | max_biased));
    }
    if (biased == 0)
        return make(negative, fraction, -1074, false);
    // A normal double is a normal x87 value: the significand moves up 11
    // places and the exponent takes the wider bias.
    return Soft80::from_bits((fraction | std::uint64_t{1} << 52) << 11,
                             static_cast<std::uint16_t>(sign | (biased - 1023 + bias)));
}

}  // namespace

Soft80::Soft80(double x) : Soft80(from_double_bits(std::bit_cast<std::uint64_t>(x))) {}

Soft80 Soft80::from_signed(std::int64_t v)
{
    const bool negative = v < 0;
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    return make(negative, magnitude, 0, false);
}

Soft80 Soft80::from_unsigned(std::uint64_t v) { return make(false, v, 0, false); }

Soft80::operator double() const
{
    const Unpacked u = unpack(*this);
    const std::uint64_t sign = u.negative ? std::uint64_t{1} << 63 : 0;
    switch (u.kind) {
    case Kind::zero:
        return std::bit_cast<double>(sign);
    case Kind::infinity:
        return std::bit_cast<double>(sign | std::uint64_t{0x7ff} << 52);
    case Kind::nan:
        // The top 52 bits of the fraction, made quiet.
        return std::bit_cast<double>(sign | std::uint64_t{0x7ff} << 52 | std::uint64_t{1} << 51 |
                                     (significand_ & ~leading_bit) >> 11);
    case Kind::finite:
        break;
    }
    const int leading_exponent = u.q + 63;
    if (leading_exponent >= -1022 && leading_exponent <= 1023) {
        // A normal double, unless rounding carries it past the top: the low
        // 11 bits go, to nearest with ties to even.
        const std::uint64_t low = u.m & 0x7ff;
        std::uint64_t kept = u.m >> 11;
        if (low > 0x400 || (low == 0x400 && (kept & 1) != 0))
            ++kept;
        int exponent = leading_exponent;
        if (kept >> 53 != 0) {
            kept >>= 1;
            ++exponent;
        }
        if (exponent > 1023)
            return std::bit_cast<double>(sign | std::uint64_t{0x7ff} << 52);
        return std::bit_cast<double>(sign | static_cast<std::uint64_t>(exponent + 1023) << 52 |
                                     (kept & ((std::uint64_t{1} << 52) - 1)));
    }
    const Rounded r = round_to(u.m, u.q, false, 53, -1074);
    if (r.m == 0)
        return std::bit_cast<double>(sign);
    if ((r.m >> 52) == 0)
        return std::bit_cast<double>(sign | r.m);
    const int leading = r.q + 52;
    if (leading > 1023)
        return std::bit_cast<double>(sign | std::uint64_t{0x7ff} << 52);
    return std::bit_cast<double>(sign | static_cast<std::uint64_t>(leading + 1023) << 52 |
                                 (r.m & ((std::uint64_t{1} << 52) - 1)));
}

Soft80::operator std::int64_t() const
{
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    const Unpacked u = unpack(*this);
    if (u.kind == Kind::zero)
        return 0;
    if (u.kind != Kind::finite || u.q >= 1)
        return lowest;  // at least 2^64, or not a number
    const std::uint64_t magnitude = u.q <= -64 ? 0 : u.q == 0 ? u.m : u.m >> -u.q;
    if (u.negative)
        return magnitude > leading_bit ? lowest : static_cast<std::int64_t>(0 - magnitude);
    return magnitude >= leading_bit ? lowest : static_cast<std::int64_t>(magnitude);
}

Soft80::operator int() const
{
    const auto v = static_cast<std::int64_t>(*this);
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

Soft80 operator+(const Soft80& a, const Soft80& b) { return add_signed(a, b, false); }

Soft80 operator-(const Soft80& a, const Soft80& b) { return add_signed(a, b, true); }

Soft80 operator*(const Soft80& x, const Soft80& y)
{
    const Unpacked a = unpack(x);
    const Unpacked b = unpack(y);
    if (a.kind == Kind::nan || b.kind == Kind::nan)
        return nan_of(x, y);
    const bool negative = a.negative != b.negative;
    if (a.kind == Kind::infinity || b.kind == Kind::infinity) {
        if (a.kind == Kind::zero || b.kind == Kind::zero)
            return default_nan();
        return signed_infinity(negative);
    }
    if (a.kind == Kind::zero || b.kind == Kind::zero)
        return signed_zero(negative);
    return make(negative, u128{a.m} * b.m, a.q + b.q, false);
}

Soft80 operator/(const Soft80& x, const Soft80& y)
{
    const Unpacked a = unpack(x);
    const Unpacked b = unpack(y);
    if (a.kind == Kind::nan || b.kind == Kind::nan)
        return nan_of(x, y);
    const bool negative = a.negative != b.negative;
    if (a.kind == Kind::infinity)
        return b.kind == Kind::infinity ? default_nan() : signed_infinity(negative);
    if (b.kind == Kind::infinity)
        return signed_zero(negative);
    if (b.kind == Kind::zero)
        return a.kind == Kind::zero ? default_nan() : signed_infinity(negative);
    if (a.kind == Kind::zero)
        return signed_zero(negative);
    // 64 or 65 quotient bits, two more from the remainder, and whether
    // anything is left.
    const u128 numerator = u128{a.m} << 64;
    const u128 quotient = numerator / b.m;
    const u128 remainder = numerator % b.m;
    const u128 next = (remainder << 2) / b.m;
    const bool rest = (remainder << 2) % b.m != 0;
    return make(negative, quotient << 2 | next, a.q - b.q - 66, rest);
}

bool operator==(const Soft80& x, const Soft80& y)
{
    const Unpacked a = unpack(x);
    const Unpacked b = unpack(y);
    if (a.kind == Kind::nan || b.kind == Kind::nan)
        return false;
    if (a.kind == Kind::zero || b.kind == Kind::zero)
        return a.kind == b.kind;
    return a.kind == b.kind && a.negative == b.negative && (a.kind == Kind::infinity || (a.m == b.m && a.q == b.q));
}

bool operator<(const Soft80& x, const Soft80& y)
{
    const Unpacked a = unpack(x);
    const Unpacked b = unpack(y);
    if (a.kind == Kind::nan || b.kind == Kind::nan)
        return false;
    // Ordered as a sign and a magnitude, with both zeros equal.
    const auto rank = [](const Unpacked& u) { return u.kind == Kind::zero ? 0 : u.kind == Kind::finite ? 1 : 2; };
    const bool a_negative = a.kind != Kind::zero && a.negative;
    const bool b_negative = b.kind != Kind::zero && b.negative;
    if (a_negative != b_negative)
        return a_negative;
    const auto below = [&](const Unpacked& p, const Unpacked& r) {
        if (rank(p) != rank(r))
            return rank(p) < rank(r);
        return rank(p) == 1 && magnitude_below(p, r);
    };
    return a_negative ? below(b, a) : below(a, b);
}

Soft80 soft80_abs(const Soft80& x)
{
    return Soft80::from_bits(x.significand(), static_cast<std::uint16_t>(x.sign_exponent() & 0x7fff));
}

bool soft80_is_nan(const Soft80& x) { return unpack(x).kind == Kind::nan; }

Soft80 soft80_sqrt(const Soft80& x)
{
    const Unpacked u = unpack(x);
    if (u.kind == Kind::nan)
        return quieted(x);
    if (u.kind == Kind::zero)
        return x;
    if (u.negative)
        return default_nan();
    if (u.kind == Kind::infinity)
        return x;
    // m x 2^q as M x 2^Q with Q even and M of 127 or 128 bits, whose
    // integer root has the 64 bits of the result.
    const bool odd = (u.q & 1) != 0;
    const u128 big = u128{u.m} << (odd ? 63 : 64);
    const int exponent = u.q - (odd ? 63 : 64);
    double estimate = std::sqrt(static_cast<double>(big));
    if (estimate >= 18446744073709551615.0)
        estimate = 18446744073709551615.0;
    u128 root = static_cast<std::uint64_t>(estimate);
    root = (root + big / root) / 2;
    while (root * root > big)
        --root;
    while (root + 1 <= big / (root + 1))
        ++root;
    const u128 remainder = big - root * root;
    // The root lies in [root, root + 1): past the half exactly when the
    // remainder exceeds root, and never on it.
    return make(false, root << 1 | (remainder > root ? 1 : 0), exponent / 2 - 1, remainder != 0);
}

Soft80 soft80_round_even(const Soft80& x)
{
    const Unpacked u = unpack(x);
    if (u.kind == Kind::nan)
        return quieted(x);
    if (u.kind != Kind::finite || u.q >= 0)
        return x;
    const Rounded r = round_to(u.m, u.q, false, 64, 0);
    return make(u.negative, r.m, r.q, false);
}
