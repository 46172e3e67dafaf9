// The logarithm of the software type, from the binary128 binary logarithm:
// long double where it is binary128, __float128 and libquadmath on x86,
// where the software type is built only to be proved against the hardware.
#include "soft80.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#if LDBL_MANT_DIG == 113
namespace {
using binary128 = long double;
binary128 binary_log(binary128 x) { return log2l(x); }
}  // namespace
#elif defined(__x86_64__) || defined(__i386__)
// libquadmath's, declared here rather than through its header, which only
// GCC's own include directory holds.
extern "C" __float128 log2q(__float128 x);
namespace {
using binary128 = __float128;
binary128 binary_log(binary128 x) { return log2q(x); }
}  // namespace
#else
#error "the logarithm of the software extended type needs a binary128 log2"
#endif

namespace {

// 128-bit integers are a GNU extension that g++ and clang share.
__extension__ typedef unsigned __int128 u128;
static_assert(sizeof(binary128) == sizeof(u128));

// Both formats have a 15-bit exponent with the same bias, so every x87
// value, its subnormals too, is a binary128 value.
binary128 to_binary128(const Soft80& x)
{
    const u128 sign = u128{static_cast<std::uint64_t>(x.sign_exponent() >> 15)} << 127;
    const std::uint64_t biased = x.sign_exponent() & 0x7fffU;
    const std::uint64_t m = x.significand();
    u128 bits = sign | u128{biased} << 112 | u128{m & ~(std::uint64_t{1} << 63)} << 49;
    if (biased == 0)
        bits = sign | u128{m} << 49;  // subnormal in both
    binary128 r;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}

// Rounded to the x87 value nearest, through the type's own arithmetic: the
// significand's top and bottom halves are both exact x87 values, and their
// sum is rounded once.
Soft80 from_binary128(binary128 v)
{
    u128 bits;
    std::memcpy(&bits, &v, sizeof bits);
    const bool negative = (bits >> 127) != 0;
    const int biased = static_cast<int>((bits >> 112) & 0x7fff);
    const u128 fraction = bits & ((u128{1} << 112) - 1);
    if (biased == 0x7fff) {
        // Infinities and NaNs keep their sign; a NaN keeps the top of its payload.
        const auto sign_exponent = static_cast<std::uint16_t>((negative ? 0x8000 : 0) | 0x7fff);
        const std::uint64_t top = static_cast<std::uint64_t>(fraction >> 49);
        return Soft80::from_bits(std::uint64_t{1} << 63 | (fraction != 0 ? top | std::uint64_t{1} << 62 : 0),
                                 sign_exponent);
    }
    const u128 sig = biased == 0 ? fraction : fraction | u128{1} << 112;
    const int e = (biased == 0 ? 1 : biased) - 16383 - 112;
    // sig x 2^e = high x 2^(e + 49) + low x 2^e, with high below 2^64 and
    // low below 2^49: each converts exactly, and the one addition rounds.
    const auto high = static_cast<std::uint64_t>(sig >> 49);
    const auto low = static_cast<std::uint64_t>(sig & ((u128{1} << 49) - 1));
    const auto scale = [](Soft80 x, int k) {
        // x times 2^k, exact while no step leaves the range.
        const Soft80 step = k < 0 ? Soft80(0x1p-1000) : Soft80(0x1p1000);
        const int unit = k < 0 ? -1000 : 1000;
        while (k <= -1000 || k >= 1000) {
            x = x * step;
            k -= unit;
        }
        return x * Soft80(std::ldexp(1.0, k));
    };
    // The two parts scaled by powers of two stay exact unless they fall
    // among the subnormals, where the sum is rounded from the exact parts
    // anyway: the binary logarithm is never that small.
    const Soft80 r = scale(Soft80(high), e + 49) + scale(Soft80(low), e);
    return negative ? -r : r;
}

}  // namespace

Soft80 soft80_log10(const Soft80& x)
{
    // log10 2 rounded to 64 bits, the constant fldlg2 loads.
    static constexpr Soft80 log10_2 = Soft80::from_bits(0x9A209A84FBCFF799ULL, 0x3FFD);
    return from_binary128(to_binary128(log10_2) * binary_log(to_binary128(x)));
}
