// padgen's logic: the size from the command tail, the seed from the tick
// count, and the pseudo-random pad from the minimal standard generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr std::int32_t default_pad_size = 1048576;

// The generator's constants: multiplier, modulus, and Schrage's quotient and
// remainder of the modulus by the multiplier.
inline constexpr std::uint32_t pad_multiplier = 16807;
inline constexpr std::uint32_t pad_modulus = 0x7FFFFFFF;
inline constexpr std::uint32_t schrage_q = 127773;
inline constexpr std::uint32_t schrage_r = 2836;
static_assert(schrage_q == pad_modulus / pad_multiplier && schrage_r == pad_modulus % pad_multiplier);

// Reads the leading number of a text: decimal with an optional fraction and
// exponent, or a "&" radix form (&H hex, &O or &Q octal, &B binary). A text
// without a number gives 0.
long double parse_number(const char* text);

struct PadSize {
    std::int32_t n;           // what the run will write; below 1 is out of range
    bool is_default;          // no usable count in the tail
};
// Rounds half to even, keeps the low 32 bits, and turns 0 into the default.
PadSize size_from_number(long double v);

// The tick count's four bytes reversed and every bit inverted.
std::uint32_t seed_of_ticks(std::uint32_t ticks);
// Milliseconds since the system started (suspend included), modulo 2^32.
std::uint32_t tick_count();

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
// per byte loop.
void generate_pad_reference(std::uint32_t seed, std::uint8_t* out, std::size_t n);
// The same bytes as the reference, as fast as this processor allows.
void generate_pad_block(std::uint32_t seed, std::uint8_t* out, std::size_t n);

// The ways of filling a block: the reference first, then the faster ones.
struct PadKernel {
    const char* name;
    void (*generate)(std::uint32_t seed, std::uint8_t* out, std::size_t n);
    bool (*supported)();  // whether this processor can run it
};
extern const PadKernel pad_kernels[];
extern const int pad_kernel_count;

// The AVX2 lanes, built apart for processors that report AVX2.
namespace pad_avx2 {
inline constexpr int lanes = 16;
inline constexpr std::uint32_t jump = 1137522503u;  // 16807^16 mod (2^31 - 1)
bool supported();
// Writes `groups` groups of 16 bytes; byte j of a group comes from lane j,
// whose state then moves 16 steps on. `state` holds the lanes' inputs.
void fill(std::uint32_t* state, std::uint8_t* out, std::size_t groups);
}  // namespace pad_avx2

// The generator's seed, set once per run by seed_from_ticks.
extern std::uint32_t pad_seed;
void seed_from_ticks();
// A block of memory that the caller owns; mapped with huge pages where the
// system allows, since faulting in a gigabyte page by page costs more than
// generating it.
struct BlockUnmap {
    std::size_t size;
    void operator()(std::uint8_t* p) const;
};
using PadBlock = std::unique_ptr<std::uint8_t[], BlockUnmap>;

// A new block of n bytes from pad_seed, or null when it cannot be allocated.
PadBlock generate_pad(std::int32_t n);
