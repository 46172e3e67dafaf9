// A software 80-bit extended number: a 64-bit significand with an explicit
// leading bit, the 15-bit exponent range of the x87 unit with its
// subnormals, and every operation rounded once, to nearest with ties to
// even, exactly as the x87 unit rounds at its 64-bit precision. It stands in
// for long double on the hosts that lack that format, so that every figure
// comes out with the same bits there; on x86 it is proved against the
// hardware by the tests. Written with unsigned __int128, it needs nothing
// from the host's floating point but the conversions of double's bits.
#pragma once

#include <concepts>
#include <cstdint>

class Soft80 {
public:
    constexpr Soft80() = default;
    // The conversions into the type are exact, as on the x87 unit: double
    // and every 64-bit integer fit in its significand.
    Soft80(double x);  // NOLINT(google-explicit-constructor): it stands for long double
    template <std::signed_integral T>
    Soft80(T v) : Soft80(from_signed(static_cast<std::int64_t>(v)))  // NOLINT
    {
    }
    template <std::unsigned_integral T>
    Soft80(T v) : Soft80(from_unsigned(static_cast<std::uint64_t>(v)))  // NOLINT
    {
    }

    // Rounded to nearest, ties to even, with double's subnormals.
    explicit operator double() const;
    // Truncated toward zero; a NaN or a value out of the range gives the
    // lowest value, as the x86 conversions do.
    explicit operator std::int64_t() const;
    explicit operator int() const;

    // The bits of the x87 format: the significand with its explicit leading
    // bit, and the sign above the biased exponent.
    static constexpr Soft80 from_bits(std::uint64_t significand, std::uint16_t sign_exponent)
    {
        Soft80 r;
        r.significand_ = significand;
        r.sign_exponent_ = sign_exponent;
        return r;
    }
    constexpr std::uint64_t significand() const { return significand_; }
    constexpr std::uint16_t sign_exponent() const { return sign_exponent_; }

    friend Soft80 operator+(const Soft80& a, const Soft80& b);
    friend Soft80 operator-(const Soft80& a, const Soft80& b);
    friend Soft80 operator*(const Soft80& x, const Soft80& y);
    friend Soft80 operator/(const Soft80& x, const Soft80& y);
    friend Soft80 operator-(const Soft80& a)
    {
        return from_bits(a.significand_, static_cast<std::uint16_t>(a.sign_exponent_ ^ 0x8000U));
    }
    Soft80& operator+=(const Soft80& b) { return *this = *this + b; }
    Soft80& operator-=(const Soft80& b) { return *this = *this - b; }
    Soft80& operator*=(const Soft80& b) { return *this = *this * b; }
    Soft80& operator/=(const Soft80& b) { return *this = *this / b; }

    // Ordered comparisons; a NaN compares unequal to everything.
    friend bool operator==(const Soft80& x, const Soft80& y);
    friend bool operator<(const Soft80& x, const Soft80& y);
    friend bool operator!=(const Soft80& a, const Soft80& b) { return !(a == b); }
    friend bool operator>(const Soft80& a, const Soft80& b) { return b < a; }
    friend bool operator<=(const Soft80& a, const Soft80& b) { return a < b || a == b; }
    friend bool operator>=(const Soft80& a, const Soft80& b) { return b < a || a == b; }

private:
    static Soft80 from_signed(std::int64_t v);
    static Soft80 from_unsigned(std::uint64_t v);

    std::uint64_t significand_ = 0;
    std::uint16_t sign_exponent_ = 0;
};

Soft80 soft80_sqrt(const Soft80& x);
Soft80 soft80_abs(const Soft80& x);
// To the nearest integer, ties to even, as nearbyintl in the default mode.
Soft80 soft80_round_even(const Soft80& x);
bool soft80_is_nan(const Soft80& x);
// The x87 unit's base-10 logarithm, modelled: log10 2 rounded to 64 bits
// times the binary logarithm, rounded once (see extended.h).
Soft80 soft80_log10(const Soft80& x);
