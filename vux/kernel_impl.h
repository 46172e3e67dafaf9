// The body of a kernel, built once per instruction set: kernel_portable.cpp
// and kernel_avx2.cpp each include it with KERNEL_NAMESPACE set. Everything
// here has internal linkage, so no copy built for one instruction set can
// stand in for the other.
//
// Byte mode: a histogram in four sub-tables (a run of one byte value would
// otherwise wait on a single counter), the sum of neighbour products in
// 32-bit lanes, and the Monte Carlo points in exact integers. The sums of the
// samples and of their squares follow from the histogram at the end.
// Bit mode: ones and neighbour 1-1 pairs come from popcounts of 64-bit words
// read most significant bit first.
// Both work through the run in slices that stay in the first cache levels,
// with every pass over a slice done before the next slice is read.

#include <cstring>

#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace KERNEL_NAMESPACE {
namespace {

constexpr std::size_t slice_size = std::size_t{1} << 15;
// 255 * 255 * 65536 < 2^32: a 32-bit lane holds the products of a slice.
static_assert(slice_size <= 65536);
// The 32-bit histogram sub-tables are emptied into 64-bit counts well before
// they could overflow.
constexpr std::size_t flush_bytes = std::size_t{1} << 31;

inline std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Eight bytes with the first in the most significant place: the bit stream's
// order.
inline std::uint64_t load_be64(const std::uint8_t* p) { return __builtin_bswap64(load64(p)); }

inline std::uint64_t popcount64(std::uint64_t x)
{
#ifdef __POPCNT__
    return static_cast<std::uint64_t>(__builtin_popcountll(x));
#else
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return (x * 0x0101010101010101ULL) >> 56;
#endif
}

inline std::uint64_t point_inside(std::uint64_t x, std::uint64_t y)
{
    return x * x + y * y <= radius_squared ? 1 : 0;
}

// Scores `count` whole points, the first of which starts at p.
void score_points(SampleStats& s, const std::uint8_t* p, std::size_t count)
{
    std::uint64_t inside = 0;
    std::size_t k = 0;
#ifdef __AVX2__
    // Four points from 24 bytes a step. The 32-bit words are spread so that
    // each 128-bit lane holds two points, then every coordinate is gathered
    // into a 32-bit element (x, y, x, y) and squared into 64 bits.
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,
                                            2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m256i radius = _mm256_set1_epi64x(static_cast<long long>(radius_squared));
    __m256i outside = _mm256_setzero_si256();
    std::size_t steps = 0;
    for (; k + 6 <= count; k += 4, ++steps) {  // reads 32 bytes of the 6 * count
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 6 * k));
        v = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, spread), gather);
        const __m256i y = _mm256_srli_epi64(v, 32);
        const __m256i d = _mm256_add_epi64(_mm256_mul_epu32(v, v), _mm256_mul_epu32(y, y));
        outside = _mm256_sub_epi64(outside, _mm256_cmpgt_epi64(d, radius));
    }
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), outside);
    inside += 4 * steps - (lanes[0] + lanes[1] + lanes[2] + lanes[3]);
#endif
    // Eight bytes read for a six-byte point: all but the last point.
    for (; k + 1 < count; ++k) {
        const std::uint64_t w = load_be64(p + 6 * k);
        inside += point_inside(w >> 40, (w >> 16) & 0xFFFFFF);
    }
    for (; k < count; ++k) {
        const std::uint8_t* q = p + 6 * k;
        inside += point_inside(std::uint64_t{q[0]} << 16 | std::uint64_t{q[1]} << 8 | q[2],
                               std::uint64_t{q[3]} << 16 | std::uint64_t{q[4]} << 8 | q[5]);
    }
    s.points += static_cast<std::int64_t>(count);
    s.points_inside += static_cast<std::int64_t>(inside);
}

void monte_carlo(SampleStats& s, const std::uint8_t* p, std::size_t n)
{
    for (; s.point_fill != 0 && n != 0; --n)
        monte_carlo_step(s, *p++);
    const std::size_t count = n / 6;
    score_points(s, p, count);
    p += 6 * count;
    n -= 6 * count;
    for (; n != 0; --n)
        monte_carlo_step(s, *p++);  // fewer than six: gathered, not scored
}

// Sum of p[i] * p[i + 1] over the n - 1 pairs of one slice.
std::uint64_t neighbour_products(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; ++i)
        sum += std::uint32_t{p[i]} * p[i + 1];
    return sum;
}

struct SubTables {
    std::uint32_t t[4][256];
};

void count_slice(SubTables& h, const std::uint8_t* p, std::size_t n)
{
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const std::uint64_t a = load64(p + i);
        const std::uint64_t b = load64(p + i + 8);
        for (int shift = 0; shift < 64; shift += 32) {
            ++h.t[0][(a >> shift) & 0xFF];
            ++h.t[1][(a >> (shift + 8)) & 0xFF];
            ++h.t[2][(a >> (shift + 16)) & 0xFF];
            ++h.t[3][(a >> (shift + 24)) & 0xFF];
            ++h.t[0][(b >> shift) & 0xFF];
            ++h.t[1][(b >> (shift + 8)) & 0xFF];
            ++h.t[2][(b >> (shift + 16)) & 0xFF];
            ++h.t[3][(b >> (shift + 24)) & 0xFF];
        }
    }
    for (; i < n; ++i)
        ++h.t[0][p[i]];
}

void flush(SubTables& h, std::int64_t* counts)
{
    for (int v = 0; v < 256; ++v)
        counts[v] += std::int64_t{h.t[0][v]} + h.t[1][v] + h.t[2][v] + h.t[3][v];
    std::memset(&h, 0, sizeof h);
}

}  // namespace

void add_bytes(SampleStats& s, const std::uint8_t* bytes, std::size_t length)
{
    if (length == 0)
        return;
    if (s.first_pending) {
        s.first_pending = 0;
        s.first_sample = bytes[0];
    } else {
        s.sum_products += std::uint64_t{s.previous_sample} * bytes[0];
    }
    SubTables h{};
    std::size_t since_flush = 0;
    std::uint64_t products = 0;
    for (std::size_t at = 0; at < length; at += slice_size) {
        const std::size_t n = length - at < slice_size ? length - at : slice_size;
        const std::uint8_t* p = bytes + at;
        count_slice(h, p, n);
        products += neighbour_products(p, n);
        if (at + n < length)
            products += std::uint64_t{p[n - 1]} * p[n];  // the pair across slices
        monte_carlo(s, p, n);
        since_flush += n;
        if (since_flush >= flush_bytes) {
            flush(h, s.value_counts);
            since_flush = 0;
        }
    }
    flush(h, s.value_counts);
    s.sum_products += products;
    s.sample_count += static_cast<std::int64_t>(length);
    s.previous_sample = bytes[length - 1];
}

void add_bits(SampleStats& s, const std::uint8_t* bytes, std::size_t length)
{
    if (length == 0)
        return;
    const unsigned first_bit = bytes[0] >> 7;
    if (s.first_pending) {
        s.first_pending = 0;
        s.first_sample = static_cast<std::uint8_t>(first_bit);
    } else {
        s.sum_products += s.previous_sample & first_bit;
    }
    std::uint64_t ones = 0;
    std::uint64_t pairs = 0;
    std::uint64_t carry = 0;  // the last bit read, for the pair across words
    for (std::size_t at = 0; at < length; at += slice_size) {
        const std::size_t n = length - at < slice_size ? length - at : slice_size;
        const std::uint8_t* p = bytes + at;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const std::uint64_t w = load_be64(p + i);
            ones += popcount64(w);
            pairs += popcount64(w & (w << 1)) + (carry & (w >> 63));
            carry = w & 1;
        }
        for (; i < n; ++i) {
            const std::uint64_t b = p[i];
            ones += popcount64(b);
            pairs += popcount64(b & (b << 1)) + (carry & (b >> 7));
            carry = b & 1;
        }
        monte_carlo(s, p, n);
    }
    const std::uint64_t bits = std::uint64_t{length} * 8;
    s.value_counts[1] += static_cast<std::int64_t>(ones);
    s.value_counts[0] += static_cast<std::int64_t>(bits - ones);
    s.sample_count += static_cast<std::int64_t>(bits);
    s.sum_products += pairs;
    s.previous_sample = static_cast<std::uint8_t>(bytes[length - 1] & 1);
}

}  // namespace KERNEL_NAMESPACE
