// The size text rules written out plainly, with exact integers and no
// floating point, as a reference for parse_number and the size rule.
#pragma once

#include <cstdint>
#include <string>

#include "pad_size.h"

namespace size_reference {

// Turns the text of a command tail into a pad size with integers alone. size_of skips leading
// blanks, then hands what follows an '&' to radix and anything else to decimal, which gathers
// digits and a power of ten and leaves the rounding to round_exact. Both paths give a signed
// 64-bit value; size_of keeps its low 32 bits, and zero there selects the default size.
__extension__ typedef __int128 i128;
constexpr i128 two_63 = i128{1} << 63;

// Rounds sign * k * 10^power half to even into a signed 64-bit value, or
// -2^63 outside that range.
inline std::int64_t round_exact(bool negative, std::uint64_t k, long power)
{
    i128 v = 0;  // also for k = 0, and for k / 10^39 and less, below 1/2
    if (k != 0 && power > 19) {
        return INT64_MIN;  // at least 10^20
    } else if (k != 0 && power >= 0) {
        // decimal passes k below 10^18, so the product stays under 10^37 and fits; a full 64-bit k
        // with power 19 would overflow.
        v = k;
        for (long i = 0; i < power; ++i)
            v *= 10;
    } else if (k != 0 && power >= -38) {
        i128 d = 1;
        for (long i = 0; i < -power; ++i)
            d *= 10;
        const i128 q = k / d;
        // For 2.5, k = 25 and d = 10 give q = 2 and twice_r = 10, a tie that stays at the even 2;
        // 3.5 goes up to 4.
        const i128 twice_r = 2 * (k % d);
        v = q + (twice_r > d || (twice_r == d && (q & 1)) ? 1 : 0);
    }
    if (negative)
        v = -v;
    if (v >= two_63 || v < -two_63)
        return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

inline bool digit(char c) { return c >= '0' && c <= '9'; }

inline std::int64_t decimal(const char* p)
{
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    std::string digits;      // every digit, in order
    long before_point = -1;  // how many digits stand before the point
    for (;; ++p) {
        if (*p == '.' && before_point < 0) {
            before_point = static_cast<long>(digits.size());
        } else if (digit(*p)) {
            digits += *p;
        } else {
            break;
        }
    }
    if (digits.empty())
        return 0;
    if (before_point < 0)
        before_point = static_cast<long>(digits.size());
    long exponent = 0;
    if (*p == 'E' || *p == 'e' || *p == 'D' || *p == 'd') {
        ++p;
        bool exponent_negative = false;
        if (*p == '+' || *p == '-')
            exponent_negative = *p++ == '-';
        // The cap keeps a long run of exponent digits from overflowing.
        for (; digit(*p); ++p)
            exponent = exponent * 10 + (*p - '0') > 9999 ? 9999 : exponent * 10 + (*p - '0');
        if (exponent_negative)
            exponent = -exponent;
    }
    // The first 18 significant digits; the ones after them count as zeros.
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return 0;
    const std::string kept = digits.substr(first, 18);
    const std::uint64_t k = std::stoull(kept);
    // For 0012.5e1 the digits are 00125 with 4 before the point; 125 is kept, ending at 5, so the
    // power is 4 - 5 + 1 = 0 and the value 125.
    const long end_of_kept = static_cast<long>(first + kept.size());
    return round_exact(negative, k, before_point - end_of_kept + exponent);
}

inline std::int64_t radix(const char* p)
{
    int base = 8;
    if (*p == 'H' || *p == 'h') {
        base = 16;
        ++p;
    } else if (*p == 'O' || *p == 'o' || *p == 'Q' || *p == 'q') {
        ++p;
    } else if (*p == 'B' || *p == 'b') {
        base = 2;
        ++p;
    }
    const auto value_of = [](char c) {
        if (digit(c))
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return 99;
    };
    const char first = *p;
    i128 pattern = 0;
    bool any = false;
    bool too_wide = false;
    for (; value_of(*p) < base; ++p) {
        any = true;
        if (!too_wide)
            pattern = pattern * base + value_of(*p);
        if (pattern >= (i128{1} << 64))
            too_wide = true;
    }
    if (!any || too_wide)
        return 0;
    const auto p64 = static_cast<std::uint64_t>(pattern);
    if (*p == '?')
        return p64 >> 63 ? 0 : static_cast<std::int64_t>(p64);
    // A leading zero switches the sign reading off: FFFF in hex is -1, but 0FFFF and FFFF& are
    // 65535. Eight digits need a double '&' to stay positive.
    if (first != '0') {
        if (p64 < 0x10000 && (p64 & 0x8000) && *p != '&')
            return static_cast<std::int64_t>(p64) - 0x10000;
        const bool double_amp = p[0] == '&' && p[1] == '&';
        if (p64 >= 0x10000 && p64 < 0x100000000 && (p64 & 0x80000000) && !double_amp)
            return static_cast<std::int64_t>(p64) - 0x100000000;
    }
    return static_cast<std::int64_t>(p64);
}

// The size a command tail gives.
inline PadSize size_of(const char* text)
{
    while (*text == ' ' || *text == '\t' || *text == '\n')
        ++text;
    const std::int64_t k = *text == '&' ? radix(text + 1) : decimal(text);
    // An out-of-range decimal arrives as -2^63, whose low 32 bits are zero, so it gets the default
    // as empty text does; 4294967297 gives 1.
    const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(k)));
    return n == 0 ? PadSize{default_pad_size, true} : PadSize{n, false};
}

}  // namespace size_reference
