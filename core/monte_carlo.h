// One byte into the Monte Carlo point, shared by the reference path and the
// kernels.
#pragma once

#include <cstdint>

#include "stats.h"

// Whether the point of the six bytes at q lies inside the circle: x from the
// first three, y from the last three, each read most significant byte first.
static inline bool point_in_circle(const std::uint8_t* q)
{
    const std::uint64_t x = std::uint64_t{q[0]} << 16 | std::uint64_t{q[1]} << 8 | q[2];
    const std::uint64_t y = std::uint64_t{q[3]} << 16 | std::uint64_t{q[4]} << 8 | q[5];
    return x * x + y * y <= radius_squared;
}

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
    if (point_in_circle(s.point_bytes))
        ++s.points_inside;
}
