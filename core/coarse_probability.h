// The coarse chi-square probability that vux prints: Fisher's normal
// approximation read against a table of ten rows, no interpolation.
#pragma once

#include <cstdint>

// Upper-tail probabilities and the standard normal deviates at which the
// upper tail has that probability, from the smallest deviate up.
inline constexpr int chi_square_rows = 10;
extern const double chi_square_table_probability[chi_square_rows];
extern const double chi_square_table_deviate[chi_square_rows];

// Probability that random data would exceed the chi-square statistic, read
// from the coarse table through Fisher's normal approximation.
double chi_square_probability(double chi_square, std::int16_t bit_mode);
// The same probability in percent, the figure vux's report prints.
double probability_percent(double chi_square, std::int16_t bit_mode);
// The table lookup alone, for a normal deviate z.
double deviate_probability(double z);
