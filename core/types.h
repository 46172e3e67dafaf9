// Records shared by the driver, the accumulator and the report writer.
#pragma once

#include <cstdint>
#include <limits>

// The figures are computed with 80-bit extended intermediates: see
// extended.h for the type that gives them on every host.
static_assert(std::numeric_limits<double>::is_iec559, "double must be IEEE 754");

// The four flags of the command line, each 0 or 1.
struct Options {
    std::int16_t bit_mode = 0;
    std::int16_t counts = 0;
    std::int16_t fold = 0;
    std::int16_t terse = 0;
};

// The five figures, in the order the report prints them.
struct StatsResult {
    double entropy = 0.0;
    double chi_square = 0.0;
    double mean = 0.0;
    double monte_carlo_pi = 0.0;
    double serial_correlation = 0.0;
};

// The system's mark for a figure that is undefined: the serial correlation of
// samples that are all equal, the Monte Carlo value of fewer than six bytes.
inline constexpr double undefined_figure = -100000.0;
// Anything below this is read as the mark.
inline constexpr double undefined_threshold = -99999.0;
