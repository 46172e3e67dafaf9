// One byte into the Monte Carlo point, shared by the reference path and the
// kernels.
#pragma once

#include <cstdint>

#include "stats.h"

// Gathers one byte into the Monte Carlo point and scores the point once it
// has six bytes: x from the first three, y from the last three, each read
// most significant byte first. Static, so that each kernel's translation
// unit keeps its own copy built for its own instruction set.
static inline void monte_carlo_step(SampleStats& s, std::uint8_t b)
{
    s.point_bytes[s.point_fill++] = b;
    if (s.point_fill < static_cast<std::int16_t>(point_size))
        return;
    s.point_fill = 0;
    ++s.points;
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    for (int j = 0; j < 3; ++j) {
        x = x * 256 + s.point_bytes[j];
        y = y * 256 + s.point_bytes[j + 3];
    }
    if (x * x + y * y <= radius_squared)
        ++s.points_inside;
}
