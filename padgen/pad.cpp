// The size text rules, the seed and the generator.
#include "pad.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iterator>
#include <limits>
#include <sys/mman.h>

static_assert(std::numeric_limits<long double>::digits == 64,
              "long double must be the 80-bit extended format");

std::uint32_t pad_seed = 0;

namespace {

using extended = long double;

constexpr int kept_digits = 18;
constexpr int max_exponent = 9999;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 10^k with a 64-bit significand: exact up to 10^27, correctly rounded by the
// math library beyond.
extended power_of_ten(int k)
{
    if (k <= 27) {
        extended p = 1.0L;
        for (int i = 0; i < k; ++i)
            p *= 10.0L;
        return p;
    }
    return powl(10.0L, static_cast<extended>(k));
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
        return 0.0L;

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
            return 0.0L;  // more than 64 bits
        pattern = pattern << bits_per_digit | static_cast<std::uint64_t>(digit_value(*p));
    }
    if (!any_digit)
        return 0.0L;

    const bool query = p[0] == '?';
    const bool one_amp = p[0] == '&';
    const bool two_amp = one_amp && p[1] == '&';
    if (query)
        return pattern >> 63 != 0 ? 0.0L : static_cast<extended>(pattern);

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

long double parse_number(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        ++p;
    return *p == '&' ? parse_radix(p + 1) : parse_decimal(p);
}

PadSize size_from_number(long double v)
{
    // Half to even is the default rounding mode.
    constexpr extended two_63 = 9223372036854775808.0L;
    const extended r = nearbyintl(v);
    const std::int64_t k = r >= -two_63 && r < two_63 ? static_cast<std::int64_t>(r)
                                                      : std::numeric_limits<std::int64_t>::min();
    const auto n = static_cast<std::int32_t>(static_cast<std::uint32_t>(k));
    if (n == 0)
        return {default_pad_size, true};
    return {n, false};
}

std::uint32_t seed_of_ticks(std::uint32_t ticks)
{
    return ~__builtin_bswap32(ticks);
}

std::uint32_t tick_count()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

void generate_pad_reference(std::uint32_t seed, std::uint8_t* out, std::size_t n)
{
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < n; ++i) {
        s = pad_step(s);
        out[i] = static_cast<std::uint8_t>(s % 255u);
    }
}

namespace {

// From the second step on, the generator's input is a corrected state below
// the modulus: x[i] = 16807^i * x[0] mod m, whatever the seed. So independent
// lanes can each start at their own state and jump ahead by 16807^lanes,
// which breaks the chain of dependent divisions. Each byte still comes from
// Schrage's uncorrected result for its own input, so a negative result gives
// the same byte as in the one-step loop.
constexpr int portable_lanes = 8;

constexpr std::uint32_t mul_mod(std::uint64_t a, std::uint64_t b)
{
    // m = 2^31 - 1: a product folds as (p mod 2^31) + (p div 2^31).
    const std::uint64_t p = a * b;
    const std::uint64_t r = (p & pad_modulus) + (p >> 31);
    return static_cast<std::uint32_t>(r >= pad_modulus ? r - pad_modulus : r);
}

constexpr std::uint32_t power_mod(std::uint32_t base, int e)
{
    std::uint32_t r = 1;
    for (int i = 0; i < e; ++i)
        r = mul_mod(r, base);
    return r;
}

static_assert(power_mod(pad_multiplier, 2) == 282475249);
static_assert(power_mod(pad_multiplier, pad_avx2::lanes) == pad_avx2::jump);

constexpr std::uint32_t corrected(std::uint32_t raw)
{
    return raw & 0x80000000u ? raw + 0x7FFFFFFFu : raw;
}

inline std::uint8_t pad_byte(std::uint32_t state)
{
    return static_cast<std::uint8_t>(pad_step(state) % 255u);
}

// Writes the first byte, which takes the seed as it is (it may lie above the
// modulus), and starts lane j at the input of byte 1 + j.
void start_lanes(std::uint32_t seed, std::uint8_t* out, std::uint32_t* state, int lanes)
{
    std::uint32_t x = pad_step(seed);
    out[0] = static_cast<std::uint8_t>(x % 255u);
    for (int j = 0; j < lanes; ++j) {
        x = corrected(x);
        state[j] = x;
        x = pad_step(x);
    }
}

void finish_lanes(const std::uint32_t* state, std::uint8_t* out, std::size_t count)
{
    for (std::size_t j = 0; j < count; ++j)
        out[j] = pad_byte(state[j]);
}

void generate_portable(std::uint32_t seed, std::uint8_t* out, std::size_t n)
{
    constexpr std::uint32_t jump = power_mod(pad_multiplier, portable_lanes);
    if (n < 2 * portable_lanes + 1) {
        generate_pad_reference(seed, out, n);
        return;
    }
    std::uint32_t state[portable_lanes];
    start_lanes(seed, out, state, portable_lanes);
    std::size_t i = 1;
    for (; i + portable_lanes <= n; i += portable_lanes) {
        for (int j = 0; j < portable_lanes; ++j) {
            out[i + static_cast<std::size_t>(j)] = pad_byte(state[j]);
            state[j] = mul_mod(state[j], jump);
        }
    }
    finish_lanes(state, out + i, n - i);
}

void generate_avx2(std::uint32_t seed, std::uint8_t* out, std::size_t n)
{
    constexpr auto lanes = static_cast<std::size_t>(pad_avx2::lanes);
    if (n < 2 * lanes + 1) {
        generate_pad_reference(seed, out, n);
        return;
    }
    std::uint32_t state[lanes];
    start_lanes(seed, out, state, pad_avx2::lanes);
    const std::size_t groups = (n - 1) / lanes;
    pad_avx2::fill(state, out + 1, groups);
    finish_lanes(state, out + 1 + groups * lanes, n - 1 - groups * lanes);
}

bool always() { return true; }

}  // namespace

const PadKernel pad_kernels[] = {
    {"reference", generate_pad_reference, always},
    {"portable", generate_portable, always},
    {"avx2", generate_avx2, pad_avx2::supported},
};
const int pad_kernel_count = static_cast<int>(std::size(pad_kernels));

void generate_pad_block(std::uint32_t seed, std::uint8_t* out, std::size_t n)
{
    static const PadKernel& best = pad_avx2::supported() ? pad_kernels[2] : pad_kernels[1];
    best.generate(seed, out, n);
}

void seed_from_ticks() { pad_seed = seed_of_ticks(tick_count()); }

void BlockUnmap::operator()(std::uint8_t* p) const { munmap(p, size); }

PadBlock generate_pad(std::int32_t n)
{
    const auto size = static_cast<std::size_t>(n);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return PadBlock(nullptr, BlockUnmap{0});
    madvise(p, size, MADV_HUGEPAGE);  // a hint; without it the block still works
    PadBlock block(static_cast<std::uint8_t*>(p), BlockUnmap{size});
    generate_pad_block(pad_seed, block.get(), size);
    return block;
}
