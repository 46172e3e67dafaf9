// The 80-bit extended arithmetic behind every figure. Where long double is
// the x87 format (x86) it is long double, computed by the x87 unit as it
// always was; elsewhere it is Soft80, the software type that gives the x87
// bits exactly, so that every host prints the same digits. Building with
// VUX_SOFT_EXTENDED defined forces the software type on x86 too, to run the
// whole suite through it against the hardware's answers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "soft80.h"

#if !defined(VUX_SOFT_EXTENDED) && (defined(__x86_64__) || defined(__i386__))
#define VUX_X87_EXTENDED 1
static_assert(std::numeric_limits<long double>::digits == 64 &&
                  std::numeric_limits<long double>::min_exponent == -16381,
              "on x86 long double is the x87 extended format");
using extended = long double;

inline extended extended_sqrt(extended x) { return sqrtl(x); }
inline extended extended_abs(extended x) { return fabsl(x); }
// To the nearest integer, ties to even (the default rounding mode).
inline extended extended_round_even(extended x) { return nearbyintl(x); }
// The base-10 logarithm as the x87 unit's fyl2x computes it with log10 2.
inline extended extended_log10(extended x) { return log10l(x); }
#else
#define VUX_X87_EXTENDED 0
using extended = Soft80;

inline extended extended_sqrt(const extended& x) { return soft80_sqrt(x); }
inline extended extended_abs(const extended& x) { return soft80_abs(x); }
inline extended extended_round_even(const extended& x) { return soft80_round_even(x); }
// glibc's x87 log10l is fyl2x applied to log10 2 rounded to 64 bits: the
// product of that constant and the binary logarithm, rounded once. Here the
// binary logarithm comes from the binary128 library and the product is
// rounded from binary128; where x87's inner precision and this one round a
// result on opposite sides of a midpoint the last bit differs, which the
// manual pages state.
inline extended extended_log10(const extended& x) { return soft80_log10(x); }
#endif
