// Helpers shared by the tests: data made with the pad generator, and a
// field-by-field comparison of accumulator states.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "pad.h"
#include "stats.h"

inline std::vector<std::uint8_t> pad_bytes(std::uint32_t seed, std::size_t n)
{
    std::vector<std::uint8_t> bytes(n);
    generate_pad_reference(seed, bytes.data(), n);
    return bytes;
}

// The pad never holds 255; this spreads its bytes over all 256 values.
inline std::vector<std::uint8_t> random_bytes(std::uint32_t seed, std::size_t n)
{
    std::vector<std::uint8_t> bytes = pad_bytes(seed, n);
    const std::vector<std::uint8_t> more = pad_bytes(seed ^ 0x5A5A5A5Au, n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(bytes[i] + (more[i] & 1));
    return bytes;
}

inline ::testing::AssertionResult same_state(const SampleStats& a, const SampleStats& b)
{
    const auto differs = [](const char* field) {
        return ::testing::AssertionFailure() << "states differ in " << field;
    };
    if (a.bit_mode != b.bit_mode)
        return differs("bit_mode");
    if (std::memcmp(a.value_counts, b.value_counts, sizeof a.value_counts) != 0)
        return differs("value_counts");
    if (a.sample_count != b.sample_count)
        return differs("sample_count");
    if (a.point_fill != b.point_fill)
        return differs("point_fill");
    if (std::memcmp(a.point_bytes, b.point_bytes, static_cast<std::size_t>(a.point_fill)) != 0)
        return differs("point_bytes");
    if (a.points != b.points || a.points_inside != b.points_inside)
        return differs("points");
    if (a.first_pending != b.first_pending)
        return differs("first_pending");
    if (!a.first_pending && (a.first_sample != b.first_sample || a.previous_sample != b.previous_sample))
        return differs("first_sample or previous_sample");
    if (a.sum_products != b.sum_products)
        return differs("sum_products");
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_figures(const StatsResult& a, const StatsResult& b)
{
    if (std::memcmp(&a, &b, sizeof a) != 0)
        return ::testing::AssertionFailure() << "figures differ";
    return ::testing::AssertionSuccess();
}
