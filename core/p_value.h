// The exact upper-tail probability of the chi-square statistic.
#pragma once

#include <cstdint>

// The probability that random data would give a chi-square statistic of at
// least `chi_square`: the upper tail of the chi-square distribution with 255
// degrees of freedom in byte mode and 1 in bit mode. A statistic that is not
// a finite, non-negative number gives a quiet NaN.
double chi_square_p_value(double chi_square, std::int16_t bit_mode);
