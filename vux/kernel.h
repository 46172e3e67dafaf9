// The hot kernels that add runs of bytes to the accumulator. They do no I/O
// and print nothing; each leaves exactly the state of the per-byte reference.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stats.h"

// Gathers one byte into the Monte Carlo point and scores the point once it
// has six bytes: x from the first three, y from the last three, each read
// most significant byte first. Static, so that each kernel's translation
// unit has its own copy built for its own instruction set.
static inline void monte_carlo_step(SampleStats& s, std::uint8_t b)
{
    s.point_bytes[s.point_fill++] = b;
    if (s.point_fill < 6)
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

// Baseline x86-64 (SSE2): runs on every processor.
namespace kernel_portable {
void add_bytes(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
void add_bits(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
}  // namespace kernel_portable

// AVX2 with POPCNT and BMI2, for processors that report them.
namespace kernel_avx2 {
bool supported();
void add_bytes(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
void add_bits(SampleStats& s, const std::uint8_t* bytes, std::size_t length);
}  // namespace kernel_avx2
