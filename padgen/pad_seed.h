// The generator's seed: the tick count's bytes reversed and inverted, with
// the seeds that would give a constant pad replaced.
#pragma once

#include <cstdint>

// The seed used in place of those that lead the generator to the state 0:
// the state 1, the generator's customary start.
inline constexpr std::uint32_t replacement_seed = 1;

// The tick count's four bytes reversed and every bit inverted.
std::uint32_t seed_of_ticks(std::uint32_t ticks);
// Whether the generator stays at the state 0 from the first step on, so that
// every byte of the pad is 0: the seeds 0, 0x7FFFFFFF and 0x80000001.
bool is_degenerate_seed(std::uint32_t seed);
// The seed itself, or replacement_seed for a degenerate one.
std::uint32_t usable_seed(std::uint32_t seed);
// Milliseconds since the system started (suspend included), modulo 2^32.
std::uint32_t tick_count();
// The seed of this run, from the tick count now.
std::uint32_t seed_from_ticks();
