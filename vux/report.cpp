// Every line the report prints, with the extended arithmetic behind the
// derived figures (compression, Monte Carlo error, fractions); the coarse
// probability is the core's.
#include "report.h"

#include <cstring>

#include "coarse_probability.h"
#include "extended.h"

namespace {

constexpr double pi = 3.141592653589793;
constexpr double one_over_pi = 0.3183098861837907;

int value_rows(const Options& options) { return options.bit_mode ? 2 : 256; }

// The unit word: what one sample is.
const char* unit_word(const Options& options) { return options.bit_mode ? "bit" : "byte"; }

// A value prints as itself where it is a visible Latin-1 character and as a
// blank otherwise (controls, white space, delete, 127-160).
int display_char(int v) { return (v >= 33 && v <= 126) || (v >= 161 && v <= 255) ? v : ' '; }

double fraction(wide_count count, wide_count total)
{
    return static_cast<double>(wide_to_extended(count) / wide_to_extended(total));
}

// A count in decimal, as %d prints it; it may pass 2^64 in bit mode.
struct Decimal {
    char text[40];
};

Decimal decimal(wide_count x)
{
    Decimal d;
    char* p = d.text + sizeof d.text;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + static_cast<int>(x % 10));
        x /= 10;
    } while (x != 0);
    std::memmove(d.text, p, static_cast<std::size_t>(d.text + sizeof d.text - p));
    return d;
}

void print_terse_summary(std::FILE* out, const Options& options, const SampleStats& state,
                         const StatsResult& r)
{
    const char* const unit = unit_word(options);
    std::fprintf(out, "0,File-%ss,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n",
                 unit);
    std::fprintf(out, "1,%s,%f,%f,%f,%f,%f\n", decimal(state.sample_count).text, r.entropy, r.chi_square,
                 r.mean, r.monte_carlo_pi, r.serial_correlation);
}

void print_prose_summary(std::FILE* out, const Options& options, const SampleStats& state,
                         const StatsResult& r)
{
    const char* const unit = unit_word(options);
    const double probability = probability_percent(r.chi_square, options.bit_mode);
    std::fprintf(out, "Entropy = %f bits per %s.\n", r.entropy, unit);
    std::fprintf(out, "\nOptimum compression would reduce the size\n");
    std::fprintf(out, "of this %s %s file by %d percent.\n\n", decimal(state.sample_count).text, unit,
                 compression_percent(r.entropy, options.bit_mode));
    std::fprintf(out, "Chi square distribution for %s samples is %1.2f, and randomly\n",
                 decimal(state.sample_count).text, r.chi_square);
    std::fprintf(out, "would exceed this value %1.2f percent of the times.\n\n", probability);
    std::fprintf(out, "Arithmetic mean value of data %ss is %1.4f (%.1f = random).\n", unit,
                 r.mean, options.bit_mode ? 0.5 : 127.5);
    if (r.monte_carlo_pi < undefined_threshold)
        std::fprintf(out, "Monte Carlo value for Pi is undefined (fewer than six bytes).\n");
    else
        std::fprintf(out, "Monte Carlo value for Pi is %1.9f (error %1.2f percent).\n",
                     r.monte_carlo_pi, monte_carlo_error(r.monte_carlo_pi));
    std::fprintf(out, "Serial correlation coefficient is ");
    if (r.serial_correlation < undefined_threshold)
        std::fprintf(out, "undefined (all values equal!).\n");
    else
        std::fprintf(out, "%1.6f (totally uncorrelated = 0.0).\n", r.serial_correlation);
}

}  // namespace

int compression_percent(double entropy, std::int16_t bit_mode)
{
    // The most entropy one sample can carry, in bits. At 6.0 bits per byte the saving is (8 - 6) /
    // 8, or 25 percent; at 7.99 it is 0.125, shown as 0.
    const extended m = bit_mode ? 1.0 : 8.0;
    // Truncated from the extended product: a double rounding of it could
    // reach the next whole percent.
    const extended percent = (m - entropy) / m * extended{100.0};
    // An entropy outside 0 to M cannot come from the accumulator; should one
    // arrive, the figure is held within what an int can show.
    if (!(percent > extended{-1e9} && percent < extended{1e9}))
        return percent > 0 ? 1000000000 : -1000000000;
    // The range test above also catches a NaN, for which both comparisons fail, so this conversion
    // only meets values an int can hold.
    return static_cast<int>(percent);
}

double monte_carlo_error(double monte_carlo_pi)
{
    // The absolute difference drops the direction of the error: 3.0 gives about 4.51 percent, with
    // no sign to show that it lies below pi.
    const extended diff = extended_abs(extended{pi} - monte_carlo_pi);
    return static_cast<double>(diff * one_over_pi * extended{100.0});
}

void print_occurrence_table(std::FILE* out, const Options& options, const SampleStats& state)
{
    const int rows = value_rows(options);
    if (options.terse) {
        std::fprintf(out, "2,Value,Occurrences,Fraction\n");
        for (int v = 0; v < rows; ++v)
            std::fprintf(out, "3,%d,%s,%f\n", v, decimal(count_of(state, v)).text,
                         fraction(count_of(state, v), state.sample_count));
        return;
    }
    std::fprintf(out, "Value Char Occurrences Fraction\n");
    for (int v = 0; v < rows; ++v) {
        if (count_of(state, v) > 0)
            std::fprintf(out, "%3d   %c   %10s   %f\n", v, display_char(v), decimal(count_of(state, v)).text,
                         fraction(count_of(state, v), state.sample_count));
    }
    std::fprintf(out, "\nTotal:    %10s   %f\n\n", decimal(state.sample_count).text, 1.0);
}

void print_report(std::FILE* out, const Options& options, const SampleStats& state,
                  const StatsResult& figures)
{
    // The terse form puts the summary first, so its record numbers run from 0 to 3 in order; the
    // prose form puts the table ahead of the summary.
    if (options.terse) {
        print_terse_summary(out, options, state, figures);
        if (options.counts)
            print_occurrence_table(out, options, state);
    } else {
        if (options.counts)
            print_occurrence_table(out, options, state);
        print_prose_summary(out, options, state, figures);
    }
}
