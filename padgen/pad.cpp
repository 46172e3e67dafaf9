// The generator: the reference loop, the jump ahead, and the lanes.
#include "pad.h"

#include <iterator>

#include "best_kernel.h"

void generate_pad_reference(std::uint32_t seed, std::uint8_t* out, std::size_t n)
{
    std::uint32_t s = seed;
    for (std::size_t i = 0; i < n; ++i) {
        s = pad_step(s);
        out[i] = static_cast<std::uint8_t>(s % 255u);
    }
}

// Why a position is a value. Schrage's step on any 32-bit input c gives a
// result congruent to 16807 c modulo m = 2^31 - 1, between -m and m (the
// products 16807 lo and 2836 hi both stay below 2^31). The correction at the
// start of the next step adds m to a negative result, which leaves it in
// 1 .. m - 1, and a result of 0 or more is already below m. So from the
// second step on, the corrected input is x[k] = 16807^k * c mod m, where c is
// the corrected seed taken modulo m. The byte of step k comes from Schrage's
// uncorrected result on x[k]; for the first step the seed's own correction
// may give m (seed 0x7FFFFFFF) or 2^32 - 1 (seed 0x80000000) instead of their
// residues 0 and 1, and Schrage's step gives the same result, 0 or 16807, on
// either form. Hence byte k is pad_step(x[k]) % 255 for every k, the first
// included.
std::uint32_t pad_state_at(std::uint32_t seed, std::uint64_t position)
{
    const std::uint32_t corrected = seed & 0x80000000u ? seed + 0x7FFFFFFFu : seed;
    return mul_mod(multiplier_power(position), corrected % pad_modulus);
}

namespace {

static_assert(multiplier_power(2) == 282475249);
static_assert(multiplier_power(pad_avx2::lanes) == pad_avx2::jump);
static_assert(multiplier_power(pad_modulus - 1) == 1, "the multiplier's order divides m - 1");

// Independent lanes, each at its own state and jumping ahead by 16807^lanes,
// break the chain of dependent divisions; lane j of a block starts at the
// state of byte j.
constexpr int portable_lanes = 8;

inline std::uint8_t pad_byte(std::uint32_t state)
{
    return static_cast<std::uint8_t>(pad_step(state) % 255u);
}

void start_lanes(std::uint32_t state, std::uint32_t* lane, int lanes)
{
    const std::uint32_t one_step = pad_multiplier;
    for (int j = 0; j < lanes; ++j) {
        lane[j] = state;
        state = mul_mod(state, one_step);
    }
}

void finish_lanes(const std::uint32_t* lane, std::uint8_t* out, std::size_t count)
{
    for (std::size_t j = 0; j < count; ++j)
        out[j] = pad_byte(lane[j]);
}

void generate_portable(std::uint32_t state, std::uint8_t* out, std::size_t n)
{
    constexpr std::uint32_t jump = multiplier_power(portable_lanes);
    std::uint32_t lane[portable_lanes];
    start_lanes(state, lane, portable_lanes);
    std::size_t i = 0;
    for (; i + portable_lanes <= n; i += portable_lanes) {
        for (int j = 0; j < portable_lanes; ++j) {
            out[i + static_cast<std::size_t>(j)] = pad_byte(lane[j]);
            lane[j] = mul_mod(lane[j], jump);
        }
    }
    finish_lanes(lane, out + i, n - i);
}

#if VUX_AVX2_KERNELS
void generate_avx2(std::uint32_t state, std::uint8_t* out, std::size_t n)
{
    constexpr auto lanes = static_cast<std::size_t>(pad_avx2::lanes);
    std::uint32_t lane[lanes];
    start_lanes(state, lane, pad_avx2::lanes);
    const std::size_t groups = n / lanes;
    pad_avx2::fill(lane, out, groups);
    finish_lanes(lane, out + groups * lanes, n - groups * lanes);
}
#endif

bool always() { return true; }

}  // namespace

const PadKernel pad_kernels[] = {
    {"reference", generate_pad_reference, always},
    {"portable", generate_portable, always},
#if VUX_AVX2_KERNELS
    {"avx2", generate_avx2, pad_avx2::supported},
#endif
};
const int pad_kernel_count = static_cast<int>(std::size(pad_kernels));

const PadKernel& best_pad_kernel()
{
    static const PadKernel& best = best_kernel(pad_kernels, pad_kernel_count);
    return best;
}
