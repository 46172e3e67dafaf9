// The size text rules and the rule that turns their number into padgen's
// byte count.
#include "pad_size.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr int kept_digits = 18;
constexpr int max_exponent = 9999;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 10^k with a 64-bit significand: exact up to 10^27, since 5^27 is below
// 2^64. Beyond, the powers come by squaring and are not exact, which no size
// can see: a mantissa times 10^28 or more is past 2^63 and out of range, and
// one of at most 18 digits over 10^28 or more is below 10^-10 and rounds to
// 0; the powers still grow to infinity where 10^k leaves the range.
extended power_of_ten(int k)
{
    constexpr int exact_powers = 27;
    extended p = 1.0;
    for (int i = 0; i < std::min(k, exact_powers); ++i)
        p *= extended{10.0};
    extended square = 10.0;  // 10^(2^j)
    for (int rest = k - exact_powers; rest > 0; rest >>= 1) {
        if ((rest & 1) != 0)
            p *= square;
        square *= square;
    }
    return p;
}

extended parse_decimal(const char* p)
{
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';

    std::uint64_t mantissa = 0;  // at most 18 digits: below 10^18 < 2^63
    int significant = 0;
    int scale = 0;               // power of ten the mantissa stands for
    bool any_digit = false;
    bool after_point = false;
    for (;; ++p) {
        if (*p == '.' && !after_point) {
            after_point = true;
            continue;
        }
        if (!is_digit(*p))
            break;
        any_digit = true;
        const int d = *p - '0';
        if (mantissa == 0 && d == 0) {
            if (after_point)
                --scale;  // a leading zero after the point shifts the rest
        } else if (significant < kept_digits) {
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(d);
            ++significant;
            if (after_point)
                --scale;
        } else if (!after_point) {
            ++scale;  // a digit past the 18th counts as a zero
        }
    }
    if (!any_digit)
        return 0.0;

    if (*p == 'E' || *p == 'e' || *p == 'D' || *p == 'd') {
        ++p;
        bool exponent_negative = false;
        if (*p == '+' || *p == '-')
            exponent_negative = *p++ == '-';
        int exponent = 0;
        for (; is_digit(*p); ++p)
            exponent = std::min(exponent * 10 + (*p - '0'), max_exponent);
        scale += exponent_negative ? -exponent : exponent;
    }

    const extended m = static_cast<extended>(mantissa);
    const extended v = scale >= 0 ? m * power_of_ten(scale) : m / power_of_ten(-scale);
    return negative ? -v : v;
}

int digit_value(char c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 99;
}

extended parse_radix(const char* p)
{
    int base = 8;
    switch (*p) {
    case 'H': case 'h': base = 16; ++p; break;
    case 'O': case 'o': case 'Q': case 'q': base = 8; ++p; break;
    case 'B': case 'b': base = 2; ++p; break;
    default: break;  // octal, and this character is the first digit
    }
    const int bits_per_digit = base == 16 ? 4 : base == 8 ? 3 : 1;

    const char first = *p;
    std::uint64_t pattern = 0;
    bool any_digit = false;
    for (; digit_value(*p) < base; ++p) {
        any_digit = true;
        if (pattern >> (64 - bits_per_digit) != 0)
            return 0.0;  // more than 64 bits
        pattern = pattern << bits_per_digit | static_cast<std::uint64_t>(digit_value(*p));
    }
    if (!any_digit)
        return 0.0;

    const bool query = p[0] == '?';
    const bool one_amp = p[0] == '&';
    const bool two_amp = one_amp && p[1] == '&';
    if (query)
        return pattern >> 63 != 0 ? extended{0.0} : static_cast<extended>(pattern);

    auto as_signed = static_cast<std::int64_t>(pattern);
    if (first != '0') {
        if (pattern < 0x10000 && (pattern & 0x8000) != 0 && !one_amp)
            as_signed = static_cast<std::int64_t>(pattern) - 0x10000;
        else if (pattern >= 0x10000 && pattern < 0x100000000 && (pattern & 0x80000000) != 0 &&
                 !two_amp)
            as_signed = static_cast<std::int64_t>(pattern) - 0x100000000;
    }
    return static_cast<extended>(as_signed);
}

}  // namespace

extended parse_number(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    return *p == '&' ? parse_radix(p + 1) : parse_decimal(p);
}

PadSize size_from_number(extended v)
{
    const extended two_63 = 0x1p63;
    const extended r = extended_round_even(v);
    const std::int64_t k = r >= -two_63 && r < two_63 ? static_cast<std::int64_t>(r)
                                                      : std::numeric_limits<std::int64_t>::min();
    const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(k));
    if (n == 0)
        return {default_pad_size, true};
    return {n, false};
}
