// The report's derived figures and the lines it prints for the marks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "coarse_probability.h"
#include "report.h"
#include "report_capture.h"

namespace {

struct ChiCase {
    double chi_square;
    // Nonzero reads the figure as one over bits, zero as one over bytes. The same chi-square then
    // gives different answers: 0.0 expects 1 - 0.25 for bits but 1 - 0.0001 for bytes.
    std::int16_t bit_mode;
    double probability;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ChiCase; otherwise a failing case is shown as raw bytes.
void PrintTo(const ChiCase& c, std::ostream* os)
{
    *os << "chi-square " << c.chi_square << (c.bit_mode ? " bits" : " bytes");
}

class ChiSquareProbability : public ::testing::TestWithParam<ChiCase> {};

TEST_P(ChiSquareProbability, ReadsTheTableRow)
{
    const ChiCase& c = GetParam();
    // Exact equality of doubles works because the expected values are table entries or 1.0 minus
    // one, written as that same subtraction and not as a rounded decimal.
    EXPECT_EQ(chi_square_probability(c.chi_square, c.bit_mode), c.probability)
        << "chi-square " << c.chi_square << " bit mode " << c.bit_mode;
}

// The z values noted here fit sqrt(2 * chi) - sqrt(2 * df - 1), with df 1 for bits and 255 for
// bytes. For 200 in byte mode that is 20 - 22.56 = -2.56, hence 1 - 0.01; for 300 it is 24.49 -
// 22.56 = 1.93, hence 0.05.
INSTANTIATE_TEST_SUITE_P(
    Report, ChiSquareProbability,
    ::testing::Values(ChiCase{0.5, 1, 0.5},      // z exactly 0: row 0
                      ChiCase{254.5, 0, 0.5},    // z exactly 0 in byte mode
                      ChiCase{2.0, 1, 0.25},     // z = 1
                      ChiCase{0.0, 1, 1.0 - 0.25},  // z = -1
                      ChiCase{255.0, 0, 0.5},    // z just above 0
                      ChiCase{200.0, 0, 1.0 - 0.01}, ChiCase{300.0, 0, 0.05},
                      ChiCase{1000.0, 0, 0.0001}, ChiCase{150.0, 0, 1.0 - 0.0001},
                      ChiCase{0.0, 0, 1.0 - 0.0001}));  // z about -22.56

struct DeviateCase {
    double z;
    double probability;
};

void PrintTo(const DeviateCase& c, std::ostream* os) { *os << "z " << c.z; }

class DeviateRow : public ::testing::TestWithParam<DeviateCase> {};

TEST_P(DeviateRow, StrictlyBelowSelectsTheRow)
{
    EXPECT_EQ(deviate_probability(GetParam().z), GetParam().probability) << GetParam().z;
}

// A row applies only once z has passed its threshold, so each threshold is tried at equality and
// just beyond. Negative z mirrors to 1 minus the row of its magnitude, -0.0 counts as zero, and a
// huge z stays on the last row.
INSTANTIATE_TEST_SUITE_P(
    Report, DeviateRow,
    ::testing::Values(DeviateCase{0.0, 0.5}, DeviateCase{-0.0, 0.5},
                      DeviateCase{0.6745, 0.5},                    // equal: the row below
                      DeviateCase{std::nextafter(0.6745, 1.0), 0.25},
                      DeviateCase{3.719, 0.0005}, DeviateCase{std::nextafter(3.719, 4.0), 0.0001},
                      DeviateCase{-3.719, 1.0 - 0.0005}, DeviateCase{1e300, 0.0001},
                      DeviateCase{-1.96, 1.0 - 0.05}, DeviateCase{1.9601, 0.025}));

struct CompressionCase {
    double entropy;
    std::int16_t bit_mode;
    int percent;
};

void PrintTo(const CompressionCase& c, std::ostream* os) { *os << "entropy " << c.entropy; }

class CompressionPercent : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(CompressionPercent, TruncatesTheExtendedProduct)
{
    const CompressionCase& c = GetParam();
    EXPECT_EQ(compression_percent(c.entropy, c.bit_mode), c.percent) << c.entropy;
}

// The percentage is the unused share of 8 bits per byte, or of 1 bit in bit mode, cut toward zero:
// entropy 7.0 leaves 1/8, 12.5 percent, so 12. An entropy a hair above 8.0 gives a tiny negative
// product, which must become 0 and not -1.
INSTANTIATE_TEST_SUITE_P(
    Report, CompressionPercent,
    ::testing::Values(CompressionCase{7.0, 0, 12}, CompressionCase{7.8, 0, 2},
                      CompressionCase{8.0, 0, 0}, CompressionCase{0.0, 0, 100},
                      // The exact product lies just below 12; rounded to a
                      // double first it would reach 12.
                      CompressionCase{7.04, 0, 11}, CompressionCase{std::nextafter(8.0, 9.0), 0, 0},
                      CompressionCase{0.5, 1, 50}, CompressionCase{0.995, 1, 0},
                      CompressionCase{0.88, 1, 11}, CompressionCase{1.0, 1, 0}));

std::string printed(const char* format, double v)
{
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

TEST(Report, MonteCarloError)
{
    EXPECT_EQ(printed("%1.2f", monte_carlo_error(3.0)), "4.51");
    // Exactly zero, not merely small: the argument has to be the very double the error is measured
    // against.
    EXPECT_EQ(monte_carlo_error(3.141592653589793), 0.0);
    EXPECT_EQ(printed("%1.2f", monte_carlo_error(120.0 / 42)), "9.05");
    EXPECT_EQ(printed("%1.2f", monte_carlo_error(4.0)), "27.32");
}

// Builds a state of 3 zeros and 5 ones, whose total of 8 must be set by hand to agree. The counts
// are written after stats_begin so that its setup cannot overwrite them.
std::string report_text(const Options& options, const StatsResult& result)
{
    SampleStats state;
    stats_begin(state, options.bit_mode);
    state.value_counts[0] = 3;
    state.value_counts[1] = 5;
    state.sample_count = 8;
    return captured_report(options, state, result);
}

TEST(Report, UndefinedMarks)
{
    Options prose;
    prose.bit_mode = 1;
    // The last two figures are the Monte Carlo value and the serial correlation; prose replaces
    // each mark with a sentence.
    const StatsResult undefined{0.5, 1.0, 0.5, undefined_figure, undefined_figure};
    const std::string text = report_text(prose, undefined);
    EXPECT_NE(text.find("Monte Carlo value for Pi is undefined (fewer than six bytes).\n"),
              std::string::npos);
    EXPECT_NE(text.find("Serial correlation coefficient is undefined (all values equal!).\n"),
              std::string::npos);

    // Just above the mark is a number like any other.
    const StatsResult edge{0.5, 1.0, 0.5, 3.0, -99999.0};
    EXPECT_NE(report_text(prose, edge).find("is -99999.000000 (totally uncorrelated = 0.0).\n"),
              std::string::npos);

    // Copied from prose, so bit mode stays on and the header says File-bits. Terse output keeps
    // the mark as the plain number -100000, leaving the columns in place.
    Options terse = prose;
    terse.terse = 1;
    EXPECT_EQ(report_text(terse, undefined),
              "0,File-bits,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
              "1,8,0.500000,1.000000,0.500000,-100000.000000,-100000.000000\n");
}

// Counts past 2^64, which bit mode reaches at 2^61 bytes, print whole,
// and those below as they always did.
TEST(Report, CountsPast64BitsPrintWhole)
{
    Options terse;
    terse.bit_mode = 1;
    terse.terse = 1;
    terse.counts = 1;
    SampleStats state;
    stats_begin(state, 1);
    state.value_counts[0] = 3;                      // 2^66 + 3 zeros
    // The high part counts multiples of 2^64, so 4 here stands for 2^66.
    state.count_high[0] = 4;
    state.value_counts[1] = 18446744073709551615u;  // 2^64 - 1 ones
    // The widening must come before the shift, and the sum must run left to right: 3 + (2^64 - 1)
    // added first in 64 bits would wrap to 2. The total is 5 * 2^64 + 2.
    state.sample_count = (wide_count{4} << 64) + 3 + 18446744073709551615u;
    const StatsResult r{1.0, 1.0, 0.25, 3.0, 0.0};
    EXPECT_EQ(captured_report(terse, state, r),
              "0,File-bits,Entropy,Chi-square,Mean,Monte-Carlo-Pi,Serial-Correlation\n"
              "1,92233720368547758082,1.000000,1.000000,0.250000,3.000000,0.000000\n"
              "2,Value,Occurrences,Fraction\n"
              "3,0,73786976294838206467,0.800000\n"
              "3,1,18446744073709551615,0.200000\n");
    Options prose = terse;
    prose.terse = 0;
    const std::string text = captured_report(prose, state, r);
    EXPECT_NE(text.find("  1       18446744073709551615   0.200000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Total:    92233720368547758082   1.000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("of this 92233720368547758082 bit file"), std::string::npos) << text;
}

}  // namespace
