// The report writer: the prose report, the terse records and the occurrence
// table, printed from the driver's counts and the accumulator's figures.
#pragma once

#include <cstdint>
#include <cstdio>

#include "types.h"

// Upper-tail probabilities and the standard normal deviates at which the
// upper tail has that probability, from the smallest deviate up.
inline constexpr int chi_square_rows = 10;
extern const double chi_square_table_probability[chi_square_rows];
extern const double chi_square_table_deviate[chi_square_rows];

// Probability that random data would exceed the chi-square statistic, read
// from the coarse table through Fisher's normal approximation.
double chi_square_probability(double chi_square, std::int16_t bit_mode);
// The table lookup alone, for a normal deviate z.
double deviate_probability(double z);
// How much optimum compression would save, in whole percent (truncated).
int compression_percent(double entropy, std::int16_t bit_mode);
// How far the Monte Carlo value lies from pi, in percent.
double monte_carlo_error(double monte_carlo_pi);

void print_occurrence_table(std::FILE* out, const Options& options,
                            const OccurrenceCounts& counts);
// Prints the whole report; returns the exit status, always 0.
std::int16_t print_report(std::FILE* out, const Options& options, const char* unit,
                          const OccurrenceCounts& counts, const StatsResult& result);
