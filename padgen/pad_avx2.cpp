// Sixteen generator lanes in AVX2, four 64-bit lanes to a register. This file
// alone is built for AVX2 and is called only where the processor reports it;
// it uses intrinsics and constants only, no inline function shared with the
// portable code.
#include <immintrin.h>

#include "pad.h"

namespace {

// floor(y / 127773) = (y * magic) >> 48 for every y below 2^31.
constexpr std::uint64_t div_magic = (std::uint64_t{1} << 48) / schrage_q + 1;
static_assert(div_magic * schrage_q - (std::uint64_t{1} << 48) < (std::uint64_t{1} << 17));

}  // namespace

bool pad_avx2::supported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

void pad_avx2::fill(std::uint32_t* state, std::uint8_t* out, std::size_t groups)
{
    // Register r, element e is lane 4e + r: the four registers' bytes then
    // interleave into sixteen consecutive bytes.
    __m256i y[4];
    for (int r = 0; r < 4; ++r)
        y[r] = _mm256_setr_epi64x(state[r], state[4 + r], state[8 + r], state[12 + r]);

    const __m256i magic = _mm256_set1_epi64x(static_cast<long long>(div_magic));
    const __m256i a = _mm256_set1_epi64x(pad_multiplier);
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
    const __m256i low8 = _mm256_set1_epi64x(0xFF);
    const __m256i byte_max = _mm256_set1_epi64x(254);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i jump_by = _mm256_set1_epi64x(pad_avx2::jump);
    const __m256i modulus = _mm256_set1_epi64x(pad_modulus);
    const __m256i below_modulus = _mm256_set1_epi64x(pad_modulus - 1);
    const __m256i pack = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);

    for (std::size_t g = 0; g < groups; ++g) {
        __m256i bytes = _mm256_setzero_si256();
        for (int r = 0; r < 4; ++r) {
            const __m256i s = y[r];
            // Schrage's uncorrected result is 16807 s - m * hi with
            // hi = floor(s / 127773), since 16807 * 127773 = m - 2836: the
            // same value as 16807 lo - 2836 hi, from two products. It lies
            // between -m and m, held here in 64 bits.
            const __m256i hi = _mm256_srli_epi64(_mm256_mul_epu32(s, magic), 48);
            const __m256i product = _mm256_mul_epu32(s, a);
            const __m256i raw = _mm256_add_epi64(_mm256_sub_epi64(product, _mm256_slli_epi64(hi, 31)), hi);
            // Its low 32 bits read as unsigned, modulo 255: 256 is 1 modulo
            // 255, so the sum of the four bytes (at most 1020) keeps the
            // remainder, and so does the sum of that sum's two bytes (at
            // most 258), which leaves at most one 255 to take off.
            __m256i sum = _mm256_sad_epu8(_mm256_and_si256(raw, low32), zero);
            sum = _mm256_add_epi64(_mm256_and_si256(sum, low8), _mm256_srli_epi64(sum, 8));
            const __m256i byte = _mm256_sub_epi64(sum, _mm256_and_si256(_mm256_cmpgt_epi64(sum, byte_max), low8));
            bytes = _mm256_or_si256(bytes, _mm256_slli_epi64(byte, 8 * r));
            // Sixteen steps on: y * 16807^16 mod (2^31 - 1).
            const __m256i p = _mm256_mul_epu32(s, jump_by);
            __m256i next = _mm256_add_epi64(_mm256_and_si256(p, modulus), _mm256_srli_epi64(p, 31));
            next = _mm256_sub_epi64(next, _mm256_and_si256(_mm256_cmpgt_epi64(next, below_modulus), modulus));
            y[r] = next;
        }
        // Element e holds bytes 4e .. 4e + 3 in its low 32 bits.
        const __m256i packed = _mm256_permutevar8x32_epi32(bytes, pack);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * g), _mm256_castsi256_si128(packed));
    }

    alignas(32) std::uint64_t lane[4];
    for (int r = 0; r < 4; ++r) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), y[r]);
        for (int e = 0; e < 4; ++e)
            state[4 * e + r] = static_cast<std::uint32_t>(lane[e]);
    }
}
