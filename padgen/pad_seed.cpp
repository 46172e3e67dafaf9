// The seed from the tick count.
#include "pad_seed.h"

#include <ctime>

#include "pad.h"

std::uint32_t seed_of_ticks(std::uint32_t ticks)
{
    return ~__builtin_bswap32(ticks);
}

// Which seeds give a constant pad. The corrected seed c (the seed, or the
// seed plus 0x7FFFFFFF modulo 2^32 when bit 31 is set) takes every value in
// 0 .. 0x7FFFFFFF, and also 0xFFFFFFFF (from the seed 0x80000000). Schrage's
// step sends c to a value congruent to 16807 c modulo the prime m = 2^31 - 1,
// and since 16807 is not 0 modulo m that value is 0 exactly when c is 0
// modulo m: c = 0 (the seeds 0 and 0x80000001) or c = m (the seed
// 0x7FFFFFFF; no seed with bit 31 set corrects to m, as that would need the
// seed 0). The state 0 is then kept for ever and every byte is 0. For any
// other seed the corrected states are 16807^k c mod m, never 0, and they
// never repeat before 2^31 - 2 steps (16807 is a primitive root modulo m),
// so the generator never stands still: its only fixed point is the state 0.
// Short runs of equal bytes (and so a constant pad of a few bytes) come from
// many seeds, as in any random data, and are kept.
// 16807 is a primitive root modulo m: 16807^((m - 1) / p) is not 1 for any
// prime p of m - 1 = 2 * 3^2 * 7 * 11 * 31 * 151 * 331.
static_assert(2u * 9u * 7u * 11u * 31u * 151u * 331u == pad_modulus - 1);
static_assert(multiplier_power((pad_modulus - 1) / 2) != 1 && multiplier_power((pad_modulus - 1) / 3) != 1 &&
              multiplier_power((pad_modulus - 1) / 7) != 1 && multiplier_power((pad_modulus - 1) / 11) != 1 &&
              multiplier_power((pad_modulus - 1) / 31) != 1 && multiplier_power((pad_modulus - 1) / 151) != 1 &&
              multiplier_power((pad_modulus - 1) / 331) != 1);

bool is_degenerate_seed(std::uint32_t seed)
{
    return pad_state_at(seed, 0) == 0;
}

std::uint32_t usable_seed(std::uint32_t seed)
{
    return is_degenerate_seed(seed) ? replacement_seed : seed;
}

std::uint32_t tick_count()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

std::uint32_t seed_from_ticks() { return usable_seed(seed_of_ticks(tick_count())); }
