// Zeroing a few KiB of counters with plain vector stores. Compilers turn a
// memset of a known size of some KiB, or a loop of zero stores, into
// `rep stos`, which some processors (AMD's among them) start slowly, and a
// map of small blocks clears each block's state and its kernel's tables
// (bench/measurements.md has what that cost).
#pragma once

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__AVX2__)
#include <immintrin.h>
#endif

// Zeroes size bytes at p. Static, so that each file keeps a copy built with
// its own instruction set: the AVX2 kernel's may not reach the baseline's.
static inline void zero_bytes(void* p, std::size_t size)
{
    auto* q = static_cast<unsigned char*>(p);
    std::size_t k = 0;
    // The empty statement after each store hides the pattern from the
    // compiler, which would otherwise make the loop a memset again.
#if defined(__AVX2__)
    const __m256i zero = _mm256_setzero_si256();
    for (; k + 32 <= size; k += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + k), zero);
        __asm__("" : "+r"(q));
    }
#elif defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; k + 16 <= size; k += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + k), zero);
        __asm__("" : "+r"(q));
    }
#endif
    std::memset(q + k, 0, size - k);  // the rest, or everything elsewhere
}
