// Helpers shared by the tests: data made with the pad generator, and a
// field-by-field comparison of accumulator states.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "pad.h"
#include "state_compare.h"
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
    if (const char* field = first_difference(a, b))
        return ::testing::AssertionFailure() << "states differ in " << field;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult same_figures(const StatsResult& a, const StatsResult& b)
{
    if (!same_bits(a, b))
        return ::testing::AssertionFailure() << "figures differ";
    return ::testing::AssertionSuccess();
}
