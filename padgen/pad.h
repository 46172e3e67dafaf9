// The pad generator: the minimal standard generator as the pad takes it, the
// plain one-step-per-byte loop, the jump to any position of the sequence, and
// the faster kernels that fill a block from a position.
#pragma once

#include <cstddef>
#include <cstdint>

// The generator's constants: multiplier, modulus, and Schrage's quotient and
// remainder of the modulus by the multiplier.
inline constexpr std::uint32_t pad_multiplier = 16807;
inline constexpr std::uint32_t pad_modulus = 0x7FFFFFFF;
inline constexpr std::uint32_t schrage_q = 127773;
inline constexpr std::uint32_t schrage_r = 2836;
static_assert(schrage_q == pad_modulus / pad_multiplier && schrage_r == pad_modulus % pad_multiplier);

// One step of the generator as the pad takes it: the sign correction of the
// previous result, then Schrage's step. The byte of the step is the
// uncorrected result modulo 255.
inline std::uint32_t pad_step(std::uint32_t s)
{
    if (s & 0x80000000u)
        s += 0x7FFFFFFFu;
    const std::uint32_t hi = s / schrage_q;
    const std::uint32_t lo = s % schrage_q;
    return pad_multiplier * lo - schrage_r * hi;
}

// Fills out[0 .. n - 1] with the pad that `seed` starts; the plain one step
// per byte loop that every faster path is held to.
void generate_pad_reference(std::uint32_t seed, std::uint8_t* out, std::size_t n);

// a * b mod (2^31 - 1), for a and b below 2^32.
constexpr std::uint32_t mul_mod(std::uint64_t a, std::uint64_t b)
{
    // m = 2^31 - 1 and 2^31 is 1 modulo m, so a product folds as
    // (p mod 2^31) + (p div 2^31); twice brings it below m + 8.
    const std::uint64_t p = a * b;
    std::uint64_t r = (p & pad_modulus) + (p >> 31);
    r = (r & pad_modulus) + (r >> 31);
    return static_cast<std::uint32_t>(r >= pad_modulus ? r - pad_modulus : r);
}

// 16807^k mod (2^31 - 1), by squaring: any position in a few dozen products.
constexpr std::uint32_t multiplier_power(std::uint64_t k)
{
    std::uint32_t result = 1;
    std::uint32_t base = pad_multiplier;
    for (; k != 0; k >>= 1) {
        if (k & 1)
            result = mul_mod(result, base);
        base = mul_mod(base, base);
    }
    return result;
}

// The generator's input at byte `position` of the pad of `seed`, corrected:
// a value below the modulus from which the kernels go on. Byte k of the pad
// is pad_step(x) % 255 for x = pad_state_at(seed, k).
std::uint32_t pad_state_at(std::uint32_t seed, std::uint64_t position);

// The ways of filling a block from a corrected state (below the modulus):
// the reference first, then faster ones, the widest last.
struct PadKernel {
    const char* name;
    void (*generate)(std::uint32_t state, std::uint8_t* out, std::size_t n);
    bool (*supported)();  // whether this processor can run it
};
extern const PadKernel pad_kernels[];
extern const int pad_kernel_count;
// The last kernel of the table that this processor runs.
const PadKernel& best_pad_kernel();

// The AVX2 lanes, built apart for processors that report AVX2; the
// constants stand on every target, the code only on x86-64 ones.
namespace pad_avx2 {
inline constexpr int lanes = 16;
inline constexpr std::uint32_t jump = 1137522503u;  // 16807^16 mod (2^31 - 1)
#if VUX_AVX2_KERNELS
bool supported();
#endif
// Writes `groups` groups of 16 bytes; byte j of a group comes from lane j,
// whose state then moves 16 steps on. `state` holds the lanes' inputs.
#if VUX_AVX2_KERNELS
void fill(std::uint32_t* state, std::uint8_t* out, std::size_t groups);
#endif
}  // namespace pad_avx2
