// Comparisons of accumulator states and figures, for the tests and the
// fuzzers alike: every faster path must match the reference exactly.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "stats.h"

// The first field in which two states differ, or null when they agree.
inline const char* first_difference(const SampleStats& a, const SampleStats& b)
{
    if (a.bit_mode != b.bit_mode)
        return "bit_mode";
    if (std::memcmp(a.value_counts, b.value_counts, sizeof a.value_counts) != 0 ||
        a.count_high[0] != b.count_high[0] || a.count_high[1] != b.count_high[1])
        return "value_counts";
    if (a.sample_count != b.sample_count)
        return "sample_count";
    if (a.point_fill != b.point_fill)
        return "point_fill";
    if (std::memcmp(a.point_bytes, b.point_bytes, static_cast<std::size_t>(a.point_fill)) != 0)
        return "point_bytes";
    if (a.points != b.points || a.points_inside != b.points_inside)
        return "points";
    if (a.first_pending != b.first_pending)
        return "first_pending";
    if (a.first_pending == 0 &&
        (a.first_sample != b.first_sample || a.previous_sample != b.previous_sample))
        return "first_sample or previous_sample";
    if (a.sum_products != b.sum_products)
        return "sum_products";
    if (a.phase != b.phase || a.lead_fill != b.lead_fill ||
        std::memcmp(a.lead_bytes, b.lead_bytes, static_cast<std::size_t>(a.lead_fill)) != 0)
        return "phase or lead_bytes";
    return nullptr;
}

// Bit for bit: the same figures print the same digits.
inline bool same_bits(const StatsResult& a, const StatsResult& b)
{
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    return bits(a.entropy) == bits(b.entropy) && bits(a.chi_square) == bits(b.chi_square) &&
           bits(a.mean) == bits(b.mean) && bits(a.monte_carlo_pi) == bits(b.monte_carlo_pi) &&
           bits(a.serial_correlation) == bits(b.serial_correlation);
}
