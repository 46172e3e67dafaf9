// The expected plug-in entropy of random data, summed over the binomial
// distribution of one value's count.
#include "thresholds.h"

#include <algorithm>
#include <cassert>
#include <cmath>

double random_entropy(std::uint64_t samples, int bits)
{
    assert(bits == 1 || bits == 8);
    if (samples == 0)
        return 0.0;
    const double m = std::ldexp(1.0, bits);
    const double n = static_cast<double>(samples);
    if (samples > exact_random_samples)
        return bits - (m - 1.0) / (2.0 * n * std::log(2.0));
    // By symmetry every value contributes alike: E[H] = m E[f(X)], with
    // f(c) = -(c/n) log2(c/n) and X binomial(n, 1/m). The weights run out
    // from the mode by the ratio of neighbouring terms and are normalised
    // by their own sum, so that no error of a logarithm of a factorial
    // reaches the result; the terms beyond 40 standard deviations of the
    // mean are below 1e-300 of the sum.
    const double p = 1.0 / m;
    const double ratio = p / (1.0 - p);
    const double spread = 40.0 * std::sqrt(n * p * (1.0 - p)) + 40.0;
    const auto mode = static_cast<std::uint64_t>(std::floor((n + 1.0) * p));
    const auto low = static_cast<std::uint64_t>(std::max(0.0, std::floor(n * p - spread)));
    const auto high = static_cast<std::uint64_t>(std::min(n, std::ceil(n * p + spread)));
    const auto f = [n](std::uint64_t c) {
        const double share = static_cast<double>(c) / n;
        return c == 0 ? 0.0 : -share * std::log2(share);
    };
    double weights = 1.0;
    double sum = f(mode);
    double w = 1.0;
    for (std::uint64_t c = mode; c < high; ++c) {  // w(c + 1) = w(c) (n - c) / (c + 1) p/q
        w *= static_cast<double>(samples - c) / static_cast<double>(c + 1) * ratio;
        weights += w;
        sum += w * f(c + 1);
    }
    w = 1.0;
    for (std::uint64_t c = mode; c > low; --c) {  // w(c - 1) = w(c) c / (n - c + 1) q/p
        w *= static_cast<double>(c) / static_cast<double>(samples - c + 1) / ratio;
        weights += w;
        sum += w * f(c - 1);
    }
    return m * sum / weights;
}

Thresholds default_thresholds(std::uint64_t samples, int bits)
{
    const double most = bits;
    const double shortfall = most - random_entropy(samples, bits);
    const double rise = std::max(0.0, 0.95 * most - 1.1 * shortfall);
    const double fall = std::max(0.0, 0.85 * most - 1.1 * shortfall);
    return {rise, fall};
}

std::uint64_t samples_of_bytes(std::uint64_t bytes, int bits)
{
    if (bits == 8)
        return bytes;
    return bytes > UINT64_MAX / 8 ? UINT64_MAX : bytes * 8;
}

Thresholds thresholds_given(std::uint64_t bytes, int bits, GivenThreshold rise,
                            GivenThreshold fall)
{
    Thresholds t = default_thresholds(samples_of_bytes(bytes, bits), bits);
    if (rise.given)
        t.rise = rise.value;
    if (fall.given)
        t.fall = fall.value;
    if (rise.given && !fall.given)
        t.fall = std::min(t.fall, t.rise);
    if (fall.given && !rise.given)
        t.rise = std::max(t.rise, t.fall);
    return t;
}
