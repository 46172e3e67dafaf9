// The upper tail of the chi-square distribution is the regularized upper
// incomplete gamma function Q(df / 2, x / 2); Boost.Math computes it to
// within a few units in the last place, far into the tail.
#include "p_value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <boost/math/special_functions/gamma.hpp>

namespace {

// Boost.Math works in long double inside, whose format differs from host to
// host, and so its last bit does (once in a few hundred statistics, by one
// unit). Rounded to p_value_digits significant digits by exact decimal
// conversions, the probabilities of different hosts agree but where their
// two values fall on either side of a rounding boundary, which no test of
// 200,000 statistics met.
double to_agreed_digits(double p)
{
    char text[32];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, p, std::chars_format::scientific, p_value_digits - 1);
    if (ec != std::errc{})
        return p;
    double agreed = p;
    std::from_chars(text, end, agreed);
    return agreed;
}

}  // namespace

double round_to_agreed_digits(double p) { return to_agreed_digits(p); }

double chi_square_p_value(double chi_square, std::int16_t bit_mode)
{
    if (!(chi_square >= 0.0) || !std::isfinite(chi_square))
        return std::numeric_limits<double>::quiet_NaN();
    const double degrees_of_freedom = bit_mode != 0 ? 1.0 : 255.0;
    return to_agreed_digits(boost::math::gamma_q(degrees_of_freedom / 2.0, chi_square / 2.0));
}

double chi_square_p_value(double chi_square, std::int16_t bit_mode, PValueMemo& memo)
{
    std::uint64_t key;
    std::memcpy(&key, &chi_square, sizeof key);
    static_assert(PValueMemo::slots == 1 << 12);
    // The high bits of a Fibonacci hash: statistics that differ only in their
    // low bits still fall on different slots.
    PValueMemo::Entry& e = memo.entries[(key * 0x9E3779B97F4A7C15ULL) >> 52];
    if (e.key != key || e.bit_mode != bit_mode) {
        e.p_value = chi_square_p_value(chi_square, bit_mode);
        e.key = key;
        e.bit_mode = bit_mode;
    }
    return e.p_value;
}
