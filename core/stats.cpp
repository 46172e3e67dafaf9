// The accumulator's state changes and the arithmetic of the five figures.
#include "stats.h"

#include <cassert>
#include <cmath>

#include "kernel.h"
#include "monte_carlo.h"

namespace {

using extended = long double;

void serial_step(SampleStats& s, std::uint8_t u)
{
    if (s.first_pending) {
        s.first_pending = 0;
        s.first_sample = u;
    } else {
        s.sum_products += std::uint64_t{s.previous_sample} * u;
    }
    s.previous_sample = u;
}

}  // namespace

void stats_begin(SampleStats& s, std::int16_t bit_mode)
{
    s = SampleStats{};
    s.bit_mode = bit_mode != 0 ? 1 : 0;
}

void stats_add_reference(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length)
{
    for (std::ptrdiff_t k = 0; k < length; ++k) {
        const std::uint8_t b = bytes[k];
        // Bit mode takes the bits of a byte from the most significant down.
        const int samples = s.bit_mode ? 8 : 1;
        for (int j = 0; j < samples; ++j) {
            const std::uint8_t sample =
                s.bit_mode ? static_cast<std::uint8_t>((b >> (7 - j)) & 1) : b;
            ++s.value_counts[sample];
            ++s.sample_count;
            if (j == 0)
                monte_carlo_step(s, b);  // once per byte, in both modes
            serial_step(s, sample);
        }
    }
}

void stats_add(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length)
{
    if (length <= 0)
        return;
    const StatsKernel& kernel = best_stats_kernel();
    (s.bit_mode ? kernel.add_bits : kernel.add_bytes)(s, bytes, static_cast<std::size_t>(length));
}

void stats_merge(SampleStats& s, const SampleStats& next)
{
    assert(s.bit_mode == next.bit_mode);
    if (next.first_pending)
        return;  // nothing was added to `next`
    if (s.first_pending) {
        s = next;
        return;
    }
    assert(s.point_fill == 0);
    for (int v = 0; v < 256; ++v)
        s.value_counts[v] += next.value_counts[v];
    s.sample_count += next.sample_count;
    s.points += next.points;
    s.points_inside += next.points_inside;
    s.point_fill = next.point_fill;
    for (int k = 0; k < next.point_fill; ++k)
        s.point_bytes[k] = next.point_bytes[k];
    // The pair across the seam: the last sample of `s` and the first of `next`.
    s.sum_products += std::uint64_t{s.previous_sample} * next.first_sample + next.sum_products;
    s.previous_sample = next.previous_sample;
}

double log2_of(double x)
{
    // log2 10 as the double nearest to it, applied to the extended base-10
    // logarithm.
    constexpr double log2_10 = 3.321928094887362;
    return static_cast<double>(log10l(static_cast<extended>(x)) * extended{log2_10});
}

StatsResult stats_finish(const SampleStats& s)
{
    StatsResult r;
    r.monte_carlo_pi = undefined_figure;
    r.serial_correlation = undefined_figure;
    if (s.sample_count == 0)
        return r;

    const double n = static_cast<double>(s.sample_count);
    const int values = s.bit_mode ? 2 : 256;

    // Serial correlation over the circular sequence, in which the last sample
    // is followed by the first.
    const std::uint64_t circular_products =
        s.sum_products + std::uint64_t{s.previous_sample} * s.first_sample;
    std::uint64_t samples_total = 0;
    std::uint64_t squares_total = 0;
    for (int i = 0; i < values; ++i) {
        const auto c = static_cast<std::uint64_t>(s.value_counts[i]);
        samples_total += c * static_cast<std::uint64_t>(i);
        squares_total += c * static_cast<std::uint64_t>(i * i);
    }
    const double sum_products = static_cast<double>(circular_products);
    const double sum_samples = static_cast<double>(samples_total);
    const double sum_squares = static_cast<double>(squares_total);
    const extended a = extended{n} * sum_squares;
    const extended b = extended{sum_samples} * sum_samples;
    const double b_stored = static_cast<double>(b);
    const extended d = a - b;
    if (d != 0) {
        const double d_stored = static_cast<double>(d);
        r.serial_correlation = static_cast<double>(
            (extended{n} * sum_products - b_stored) / extended{d_stored});
    }

    // Chi-square against equal counts; every value enters, seen or not.
    const double expected = n / (s.bit_mode ? 2.0 : 256.0);
    double probabilities[256];
    double chi_square = 0.0;
    for (int i = 0; i < values; ++i) {
        const std::int64_t c = s.value_counts[i];
        probabilities[i] = static_cast<double>(c) / n;
        const extended diff = static_cast<extended>(c) - expected;
        chi_square = static_cast<double>(diff * diff / expected + chi_square);
    }

    // Entropy: the sum of p log2(1/p) over the values that occurred.
    double entropy = 0.0;
    for (int i = 0; i < values; ++i) {
        const double p = probabilities[i];
        if (p > 0.0) {
            const double q = static_cast<double>(1.0L / p);
            const double bits = log2_of(q);
            entropy = static_cast<double>(extended{bits} * p + entropy);
        }
    }

    r.entropy = entropy;
    r.chi_square = chi_square;
    r.mean = static_cast<double>(static_cast<extended>(samples_total) /
                                 static_cast<extended>(s.sample_count));
    assert(s.points_inside <= s.points);
    if (s.points > 0)
        r.monte_carlo_pi = static_cast<double>(static_cast<extended>(s.points_inside) /
                                               static_cast<extended>(s.points) * 4.0L);
    return r;
}
