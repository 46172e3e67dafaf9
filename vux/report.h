// The report writer: the prose report, the terse records and the occurrence
// table, printed from a finished analysis: the value counts and the number
// of samples of its state, and the figures made from it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stats.h"
#include "types.h"

// How much optimum compression would save, in whole percent (truncated).
int compression_percent(double entropy, std::int16_t bit_mode);
// How far the Monte Carlo value lies from pi, in percent.
double monte_carlo_error(double monte_carlo_pi);

// The state must hold at least one sample.
void print_occurrence_table(std::FILE* out, const Options& options, const SampleStats& state);
// Prints the whole report of `state`, whose figures are `figures`.
void print_report(std::FILE* out, const Options& options, const SampleStats& state,
                  const StatsResult& figures);
