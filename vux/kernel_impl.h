// The body of a kernel, built once per instruction set: kernel_portable.cpp
// and kernel_avx2.cpp each include it with KERNEL_NAMESPACE set. Everything
// here has internal linkage, so no copy built for one instruction set can
// stand in for the other.
//
// Byte mode: a histogram in four sub-tables (a run of one byte value would
// otherwise wait on a single counter), the sum of neighbour products in
// 32-bit SIMD lanes, and the Monte Carlo points in exact integers, all three
// in one loop so that the arithmetic hides under the histogram's stores. The
// sums of the samples and of their squares follow from the histogram at the
// end.
// Bit mode: ones and neighbour 1-1 pairs come from popcounts, of 64-bit words
// read most significant bit first, or with AVX2 of the bytes themselves.
// Both work through the run in slices that stay in the first cache levels.

#include <cstring>

#include <emmintrin.h>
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

inline std::uint64_t point_inside_at(const std::uint8_t* q)
{
    return point_inside(std::uint64_t{q[0]} << 16 | std::uint64_t{q[1]} << 8 | q[2],
                        std::uint64_t{q[3]} << 16 | std::uint64_t{q[4]} << 8 | q[5]);
}

// One point from eight readable bytes (the last two unused).
inline std::uint64_t point_inside_wide(const std::uint8_t* q)
{
    const std::uint64_t w = load_be64(q);
    return point_inside(w >> 40, (w >> 16) & 0xFFFFFF);
}

#ifdef __AVX2__
// Four points from 24 bytes, reading 32. The 32-bit words are spread so that
// each 128-bit lane holds two points, then every coordinate is gathered into
// a 32-bit element (x, y, x, y) and squared into 64 bits. Adds one to each
// 64-bit lane of `outside` whose point lies outside the circle.
inline __m256i points_outside4(const std::uint8_t* q, __m256i outside)
{
    const __m256i spread = _mm256_setr_epi32(0, 1, 2, 3, 3, 4, 5, 6);
    const __m256i gather = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1,
                                            2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m256i radius = _mm256_set1_epi64x(static_cast<long long>(radius_squared));
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    v = _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(v, spread), gather);
    const __m256i y = _mm256_srli_epi64(v, 32);
    const __m256i d = _mm256_add_epi64(_mm256_mul_epu32(v, v), _mm256_mul_epu32(y, y));
    return _mm256_sub_epi64(outside, _mm256_cmpgt_epi64(d, radius));
}

inline std::uint64_t lane_sum(__m256i v)
{
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
#endif

// Scores `count` whole points, the first of which starts at p.
void score_points(SampleStats& s, const std::uint8_t* p, std::size_t count)
{
    std::uint64_t inside = 0;
    std::size_t k = 0;
#ifdef __AVX2__
    __m256i outside = _mm256_setzero_si256();
    for (; k + 6 <= count; k += 4)  // reads 32 bytes of the 6 * count
        outside = points_outside4(p + 6 * k, outside);
    inside = k - lane_sum(outside);
#endif
    for (; k + 1 < count; ++k)
        inside += point_inside_wide(p + 6 * k);
    for (; k < count; ++k)
        inside += point_inside_at(p + 6 * k);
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

// Sum of p[i] * p[i + 1] for i from `begin` up to `end`, within a slice.
std::uint64_t neighbour_products(const std::uint8_t* p, std::size_t begin, std::size_t end)
{
    std::uint64_t sum = 0;
    for (std::size_t i = begin; i < end; ++i)
        sum += std::uint32_t{p[i]} * p[i + 1];
    return sum;
}

// The products of the 16 pairs that start at p (reading 17 bytes), summed
// into four 32-bit lanes.
inline __m128i products16(const std::uint8_t* p, __m128i sum)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero)));
    return _mm_add_epi32(sum, _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero)));
}

inline std::uint64_t lane_sum(__m128i v)
{
    alignas(16) std::uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), v);
    return std::uint64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
}

struct SubTables {
    std::uint32_t t[4][256];
};

inline void count8(SubTables& h, std::uint64_t w)
{
    for (int shift = 0; shift < 64; shift += 32) {
        ++h.t[0][(w >> shift) & 0xFF];
        ++h.t[1][(w >> (shift + 8)) & 0xFF];
        ++h.t[2][(w >> (shift + 16)) & 0xFF];
        ++h.t[3][(w >> (shift + 24)) & 0xFF];
    }
}

void count_bytes(SubTables& h, const std::uint8_t* p, std::size_t begin, std::size_t end)
{
    std::size_t i = begin;
    for (; i + 8 <= end; i += 8)
        count8(h, load64(p + i));
    for (; i < end; ++i)
        ++h.t[0][p[i]];
}

// One slice in byte mode. After the bytes that complete a pending point, a
// loop of 48 bytes (eight points) does all three jobs at once; what is left
// before and after it goes through the plain loops.
void add_byte_slice(SampleStats& s, SubTables& h, const std::uint8_t* p, std::size_t n,
                    std::uint64_t& products)
{
    std::size_t lead = 0;
    for (; s.point_fill != 0 && lead < n; ++lead)
        monte_carlo_step(s, p[lead]);

    std::size_t i = lead;
    __m128i pair_sum = _mm_setzero_si128();
    std::uint64_t inside = 0;
#ifdef __AVX2__
    __m256i outside = _mm256_setzero_si256();
#endif
    for (; i + 64 <= n; i += 48) {  // reads at most 56 bytes past i
        count8(h, load64(p + i));
        count8(h, load64(p + i + 8));
        pair_sum = products16(p + i, pair_sum);
        count8(h, load64(p + i + 16));
        count8(h, load64(p + i + 24));
        pair_sum = products16(p + i + 16, pair_sum);
        count8(h, load64(p + i + 32));
        count8(h, load64(p + i + 40));
        pair_sum = products16(p + i + 32, pair_sum);
#ifdef __AVX2__
        outside = points_outside4(p + i, outside);
        outside = points_outside4(p + i + 24, outside);
#else
        for (int k = 0; k < 48; k += 6)
            inside += point_inside_wide(p + i + k);
#endif
    }
    const std::size_t fused_points = (i - lead) / 6;
#ifdef __AVX2__
    inside = fused_points - lane_sum(outside);
#endif
    s.points += static_cast<std::int64_t>(fused_points);
    s.points_inside += static_cast<std::int64_t>(inside);

    // The fused loop covered the bytes, the pairs starting and the points in
    // [lead, i); the pairs of a slice start below n - 1.
    count_bytes(h, p, 0, lead);
    count_bytes(h, p, i, n);
    products += lane_sum(pair_sum) + neighbour_products(p, 0, lead < n ? lead : n - 1) +
                neighbour_products(p, i, n - 1);
    monte_carlo(s, p + i, n - i);
}

void flush(SubTables& h, std::int64_t* counts)
{
    for (int v = 0; v < 256; ++v)
        counts[v] += std::int64_t{h.t[0][v]} + h.t[1][v] + h.t[2][v] + h.t[3][v];
    std::memset(&h, 0, sizeof h);
}

#ifdef __AVX2__
// The number of one bits in each byte, from two 16-entry lookups.
inline __m256i popcount_bytes(__m256i v)
{
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(v, nibble));
    const __m256i high =
        _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    return _mm256_add_epi8(low, high);
}
#endif

// Ones, and neighbour 1-1 pairs within [p, p + n), into the totals.
void count_bits(const std::uint8_t* p, std::size_t n, std::uint64_t& ones, std::uint64_t& pairs)
{
    std::size_t i = 0;
#ifdef __AVX2__
    // 32 bytes a step. The pairs inside a byte are its bits ANDed with the
    // byte shifted up by one; the pair across into the next byte is bit 0
    // with the next byte's bit 7, which reads one byte ahead.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bit0 = _mm256_set1_epi8(1);
    __m256i one_sum = zero;
    __m256i pair_sum = zero;
    for (; i + 33 <= n; i += 32) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        const __m256i inner = popcount_bytes(_mm256_and_si256(b, _mm256_add_epi8(b, b)));
        const __m256i across = _mm256_and_si256(_mm256_and_si256(b, _mm256_srli_epi16(next, 7)), bit0);
        one_sum = _mm256_add_epi64(one_sum, _mm256_sad_epu8(popcount_bytes(b), zero));
        pair_sum = _mm256_add_epi64(pair_sum, _mm256_sad_epu8(_mm256_add_epi8(inner, across), zero));
    }
    ones += lane_sum(one_sum);
    pairs += lane_sum(pair_sum);
    // The steps counted the pair across into byte i already.
#endif
    std::uint64_t carry = 0;  // the last bit read, for the pair across words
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
        add_byte_slice(s, h, p, n, products);
        if (at + n < length)
            products += std::uint64_t{p[n - 1]} * p[n];  // the pair across slices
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
    for (std::size_t at = 0; at < length; at += slice_size) {
        const std::size_t n = length - at < slice_size ? length - at : slice_size;
        const std::uint8_t* p = bytes + at;
        if (at > 0)
            pairs += (p[-1] & 1u) & (p[0] >> 7);  // the pair across slices
        count_bits(p, n, ones, pairs);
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
