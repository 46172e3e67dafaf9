// The counts of the verdict's tests, their merging, the bounds of the tests
// at a block length, and the decision.
//
// Every test counts something whose distribution is exact for independent,
// uniformly distributed bytes. The bytes, the bytes half a byte on (the low
// nibble of one with the high nibble of the next: disjoint halves, so they
// are independent and uniform too), and the runs of four and of two bits
// that tile the bit stream from each offset (disjoint windows again) are
// each a uniform multinomial sample, tested by chi-square. The exclusive or
// of bits L apart comes from an invertible linear map of the bits: those
// are independent fair bits, a binomial count with p = 1/2, as the one bits
// are. Each test is given alpha / verdict_test_count, half to each tail
// (all of it to the upper tail where merged cells leave only that one), so
// that the chance that random data fails any is at most alpha whatever
// their dependence.
#include "verdict.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>

#include "p_value.h"
#include "zero.h"

namespace {

using u128 = verdict_u128;

inline int bit_at(const std::uint8_t* w, std::uint64_t t) { return (w[t >> 3] >> (7 - (t & 7))) & 1; }

// The pairs of every test whose earlier element lies in bytes [first, last)
// of w and whose later element lies in bytes [from, len).
void count_pairs(VerdictCounts& v, const std::uint8_t* w, std::size_t len, std::size_t first,
                 std::size_t last, std::size_t from)
{
    for (std::size_t i = first; i < last; ++i) {
        if (i + 1 >= from && i + 1 < len) {
            ++v.cross[(w[i] & 15) << 4 | w[i + 1] >> 4];
        }
        for (int k = 0; k < verdict_bit_lag_count; ++k) {
            for (std::uint64_t q = 0; q < 8; ++q) {
                const std::uint64_t t = 8 * i + q;
                const std::uint64_t u = t + static_cast<std::uint64_t>(verdict_bit_lags[k]);
                const std::size_t j = static_cast<std::size_t>(u >> 3);
                if (j >= from && j < len)
                    v.bit_xor[k] += static_cast<std::uint64_t>(bit_at(w, t) ^ bit_at(w, u));
            }
        }
    }
}

// The pairs that join the bytes `v` has seen to `n` more that follow them:
// from its last bytes to the first of those.
void count_across(VerdictCounts& v, const std::uint8_t* next, std::size_t n)
{
    std::uint8_t w[2 * verdict_reach];
    const std::size_t before = static_cast<std::size_t>(std::min<std::uint64_t>(v.length, verdict_reach));
    const std::size_t after = std::min<std::size_t>(n, verdict_reach);
    std::memcpy(w, v.tail, before);
    std::memcpy(w + before, next, after);
    count_pairs(v, w, before + after, 0, before, before);
}

// The first and last bytes once `n` more, whose first and last are given
// (`first` holds min(n, reach) of them, `last` as many), follow.
void keep_ends(VerdictCounts& v, const std::uint8_t* first, const std::uint8_t* last, std::uint64_t n)
{
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(v.length, verdict_reach));
    const std::size_t more = static_cast<std::size_t>(std::min<std::uint64_t>(n, verdict_reach));
    if (kept < verdict_reach)
        std::memcpy(v.head + kept, first, std::min<std::size_t>(more, verdict_reach - kept));
    std::uint8_t w[2 * verdict_reach];
    std::memcpy(w, v.tail, kept);
    std::memcpy(w + kept, last, more);
    const std::size_t total = kept + more;
    const std::size_t now = std::min<std::size_t>(total, verdict_reach);
    std::memcpy(v.tail, w + total - now, now);
    v.length += n;
}

inline std::uint64_t load_be64(const std::uint8_t* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return __builtin_bswap64(w);
}


// Baseline x86-64 has no popcount instruction, and the library's call for
// it is slow: there the loop is built twice, for processors with the
// instruction and without, and the first call picks one. (Not by the
// loader's ifunc: its resolver runs before a sanitizer's runtime is up,
// and faults under it.)
#if defined(__x86_64__) && !defined(__POPCNT__)
#define POPCOUNT_TWICE 1
#else
#define POPCOUNT_TWICE 0
#endif

// The bytes of bytes[0, m) and the pairs that lie whole in bytes[0, n)
// with their earlier element in the first m bytes, m a multiple of 8 and
// m + 8 <= n: words at a time, each byte and each byte half a byte on
// shifted out of a word in a register.
template <bool with_bytes>
inline __attribute__((always_inline)) void count_words_body(VerdictCounts& v, const std::uint8_t* p,
                                                              std::size_t m)
{
    std::uint64_t bit_xor[verdict_bit_lag_count] = {};
    std::uint64_t* const bytes = v.bytes;
    std::uint64_t* const cross = v.cross;
    for (std::size_t i = 0; i < m; i += 8) {
        const std::uint64_t w = load_be64(p + i);
        const std::uint64_t next = load_be64(p + i + 8);
        if (with_bytes) {
            for (int k = 0; k < 8; ++k)
                ++bytes[(w >> (56 - 8 * k)) & 255];
        }
        for (int k = 0; k < 7; ++k)
            ++cross[(w >> (52 - 8 * k)) & 255];
        ++cross[(w & 15) << 4 | next >> 60];
        for (int k = 0; k < verdict_bit_lag_count; ++k) {
            const int lag = verdict_bit_lags[k];
            const std::uint64_t later = lag == 64 ? next : w << lag | next >> (64 - lag);
            bit_xor[k] += static_cast<std::uint64_t>(__builtin_popcountll(w ^ later));
        }
    }
    for (int k = 0; k < verdict_bit_lag_count; ++k)
        v.bit_xor[k] += bit_xor[k];
}

template <bool with_bytes>
void count_words_plain(VerdictCounts& v, const std::uint8_t* p, std::size_t m)
{
    count_words_body<with_bytes>(v, p, m);
}

#if POPCOUNT_TWICE
template <bool with_bytes>
__attribute__((target("popcnt"))) void count_words_popcount(VerdictCounts& v, const std::uint8_t* p,
                                                             std::size_t m)
{
    count_words_body<with_bytes>(v, p, m);
}
#endif

using CountWords = void (*)(VerdictCounts&, const std::uint8_t*, std::size_t);

// The fastest loop this processor runs, with and without the byte values.
CountWords count_words_for(bool with_bytes)
{
#if POPCOUNT_TWICE
    static const bool popcount = __builtin_cpu_supports("popcnt");
    if (popcount)
        return with_bytes ? count_words_popcount<true> : count_words_popcount<false>;
#endif
    return with_bytes ? count_words_plain<true> : count_words_plain<false>;
}

// count_pairs for the last r < 16 bytes of a piece, whose pairs end in it:
// words of a copy padded with zero bytes, the pairs that would reach past
// the end masked off.
void count_tail(VerdictCounts& v, const std::uint8_t* tail, std::size_t r)
{
    assert(r < 16);
    std::uint8_t w[32] = {};
    std::memcpy(w, tail, r);
    for (std::size_t i = 0; i + 1 < r; ++i)
        ++v.cross[(w[i] & 15) << 4 | w[i + 1] >> 4];
    const int bits = static_cast<int>(8 * r);
    for (int j = 0; j < bits; j += 64) {
        const std::uint64_t word = load_be64(w + j / 8);
        const std::uint64_t next = load_be64(w + j / 8 + 8);
        for (int k = 0; k < verdict_bit_lag_count; ++k) {
            const int lag = verdict_bit_lags[k];
            // The pairs from the first `whole` bits of the word end in the piece.
            const int whole = std::clamp(bits - j - lag, 0, 64);
            if (whole == 0)
                continue;
            const std::uint64_t later = lag == 64 ? next : word << lag | next >> (64 - lag);
            const std::uint64_t mask = ~std::uint64_t{0} << (64 - whole);
            v.bit_xor[k] += static_cast<std::uint64_t>(__builtin_popcountll((word ^ later) & mask));
        }
    }
}

void add_bytes(VerdictCounts& v, const std::uint8_t* bytes, std::size_t n, bool with_bytes)
{
    if (n == 0)
        return;
    count_across(v, bytes, n);
    const std::size_t m = n >= 16 ? (n - 8) / 8 * 8 : 0;
    if (m != 0)
        count_words_for(with_bytes)(v, bytes, m);
    if (with_bytes) {
        for (std::size_t i = m; i < n; ++i)
            ++v.bytes[bytes[i]];
    }
    count_tail(v, bytes + m, n - m);
    const std::size_t ends = std::min<std::size_t>(n, verdict_reach);
    keep_ends(v, bytes, bytes + n - ends, n);
}

}  // namespace

const char* block_verdict_name(BlockVerdict v)
{
    switch (v) {
    case BlockVerdict::constant: return "constant";
    case BlockVerdict::structured: return "structured";
    case BlockVerdict::compressed: return "compressed";
    case BlockVerdict::random: return "random";
    case BlockVerdict::none: break;
    }
    return "";
}

// Cleared with vector stores, as every block's counts are: the compiler
// would make a `rep stos` of the assignment of an empty value.
void verdict_begin(VerdictCounts& v)
{
    static_assert(std::is_trivially_copyable_v<VerdictCounts>);
    zero_bytes(&v, sizeof v);
}

void verdict_add(VerdictCounts& v, const std::uint8_t* bytes, std::size_t n) { add_bytes(v, bytes, n, true); }

void verdict_add_pairs(VerdictCounts& v, const std::uint8_t* bytes, std::size_t n)
{
    add_bytes(v, bytes, n, false);
}

void verdict_set_bytes(VerdictCounts& v, const std::uint64_t (&counts)[256])
{
    std::copy(std::begin(counts), std::end(counts), v.bytes);
}

void verdict_add_reference(VerdictCounts& v, const std::uint8_t* bytes, std::size_t n)
{
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint8_t b = bytes[k];
        // The bytes before this one that a pair can reach, oldest first.
        const std::size_t seen = static_cast<std::size_t>(std::min<std::uint64_t>(v.length, verdict_reach));
        std::uint8_t w[verdict_reach + 1];
        std::memcpy(w, v.tail, seen);
        w[seen] = b;
        if (seen >= 1) {
            ++v.cross[(w[seen - 1] & 15) << 4 | b >> 4];
        }
        // Each bit of this byte against the bit `lag` before it, here or in
        // the bytes before.
        for (int l = 0; l < verdict_bit_lag_count; ++l) {
            const std::uint64_t lag = static_cast<std::uint64_t>(verdict_bit_lags[l]);
            for (std::uint64_t q = 0; q < 8; ++q) {
                const std::uint64_t u = 8 * seen + q;
                if (u >= lag)
                    v.bit_xor[l] += static_cast<std::uint64_t>(bit_at(w, u) ^ bit_at(w, u - lag));
            }
        }
        ++v.bytes[b];
        if (v.length < verdict_reach)
            v.head[v.length] = b;
        if (seen == verdict_reach)
            std::memmove(v.tail, v.tail + 1, verdict_reach - 1);
        v.tail[std::min<std::size_t>(seen, verdict_reach - 1)] = b;
        ++v.length;
    }
}

void verdict_merge(VerdictCounts& v, const VerdictCounts& next)
{
    if (next.length == 0)
        return;
    const std::size_t ends = static_cast<std::size_t>(std::min<std::uint64_t>(next.length, verdict_reach));
    count_across(v, next.head, ends);
    for (int k = 0; k < 256; ++k) {
        v.bytes[k] += next.bytes[k];
        v.cross[k] += next.cross[k];
    }
    for (int k = 0; k < verdict_bit_lag_count; ++k)
        v.bit_xor[k] += next.bit_xor[k];
    keep_ends(v, next.head, next.tail, next.length);
}

// ---- The tests ----

namespace {

using boost::math::binomial_distribution;

// Whether a chi-square test of these cells looks at its lower tail too. A
// statistic of few cells, or of merged ones, takes few values near its
// least, and its lower tail lies far from the continuous one: at 64 bytes
// the chance that the four kinds of pairs of bits come exactly as often as
// each other is 2.5e-4, above any share of alpha. So only the tests of 16
// cells and more, none merged, do.
bool two_tailed(int bits, int shift) { return shift == 0 && bits >= 4; }
using boost::math::chi_squared_distribution;

// What one test counts and how random data would give it.
struct TestPlan {
    bool chi_square = false;
    int bits = 8;
    const std::uint64_t* cells = nullptr;  // chi-square: 1 << bits cells
    std::uint64_t samples = 0;             // chi-square: samples; binomial: trials
    double probability = 0.5;              // binomial
    std::uint64_t count = 0;               // binomial: its count
};

// The cells of the tests of windows narrower than a byte. Every window
// that tiles the bit stream from an offset lies within a byte or within
// the byte half a byte on (the bits 4 to 7 of one byte and 0 to 3 of the
// next, most significant first), so the bytes and those give them all.
struct Windows {
    std::uint64_t quads[4][16] = {};
    std::uint64_t pairs[2][4] = {};
};

void windows_of(const VerdictCounts& v, Windows& w)
{
    for (int k = 0; k < 256; ++k) {
        const std::uint64_t b = v.bytes[k], both = b + v.cross[k];
        w.quads[0][k >> 4] += b;
        w.quads[0][k & 15] += b;
        for (int o = 1; o < 4; ++o)
            w.quads[o][(k >> (4 - o)) & 15] += both;
    }
    // A run of four bits from an even offset holds two runs of two from
    // that offset: those from offset 0 lie in the runs of four from 0, those
    // from 1 in the runs of four from 1.
    for (int q = 0; q < 16; ++q) {
        for (int j = 0; j < 2; ++j) {
            w.pairs[j][q >> 2] += w.quads[j][q];
            w.pairs[j][q & 3] += w.quads[j][q];
        }
    }
}

constexpr auto one_bits = [] {
    std::array<std::uint8_t, 256> table{};
    for (int k = 0; k < 256; ++k)
        for (int b = 0; b < 8; ++b)
            table[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(table[static_cast<std::size_t>(k)] + ((k >> b) & 1));
    return table;
}();

std::uint64_t ones_of(const VerdictCounts& v)
{
    std::uint64_t ones = 0;
    for (int k = 0; k < 256; ++k)
        ones += v.bytes[k] * static_cast<std::uint64_t>(one_bits[k]);
    return ones;
}

// The plan of every test for counts of `length` bytes; the counts are
// read only where `v` is given, the windows' only where `w` is.
void plan_tests(std::uint64_t length, const VerdictCounts* v, const Windows* w,
                TestPlan (&plans)[verdict_test_count])
{
    const std::uint64_t pairs = length == 0 ? 0 : length - 1;
    plans[test_bytes] = {true, 8, v ? v->bytes : nullptr, length, 0.0, 0};
    plans[test_cross] = {true, 8, v ? v->cross : nullptr, pairs, 0.0, 0};
    // From offset 0 two windows a byte; from the others one within a byte
    // and one across into the next.
    plans[test_quads] = {true, 4, w ? w->quads[0] : nullptr, 2 * length, 0.0, 0};
    for (int o = 1; o < 4; ++o)
        plans[test_quads + o] = {true, 4, w ? w->quads[o] : nullptr, length + pairs, 0.0, 0};
    plans[test_pairs] = {true, 2, w ? w->pairs[0] : nullptr, 4 * length, 0.0, 0};
    // Those from offset 1 as the runs of four from 1 hold them: the last
    // byte's bits 5 and 6 are left out.
    plans[test_pairs + 1] = {true, 2, w ? w->pairs[1] : nullptr, 2 * (length + pairs), 0.0, 0};
    const std::uint64_t bits = 8 * length;
    plans[test_ones] = {false, 0, nullptr, bits, 0.5, v ? ones_of(*v) : 0};
    for (int k = 0; k < verdict_bit_lag_count; ++k) {
        const std::uint64_t lag = static_cast<std::uint64_t>(verdict_bit_lags[k]);
        plans[test_bit_lags + k] = {false, 0, nullptr, bits > lag ? bits - lag : 0, 0.5, v ? v->bit_xor[k] : 0};
    }
}

// The cells of a chi-square test, merged in neighbouring pairs until
// random data expects verdict_cell_expectation in each, and at least two.
int cell_shift(std::uint64_t samples, int bits)
{
    // The pairs of neighbours are one fewer than the bytes: 4 KiB of them
    // still fill 256 cells.
    ++samples;
    int shift = 0;
    while (bits - shift > 1 && (samples >> (bits - shift)) < verdict_cell_expectation)
        ++shift;
    return shift;
}

u128 square_sum(const std::uint64_t* cells, int bits, int shift)
{
    std::uint64_t total = 0;
    for (int k = 0; k < 1 << bits; ++k)
        total += cells[k];
    // The sum of the squares is at most the square of the sum.
    if (shift == 0 && total < (std::uint64_t{1} << 32)) {
        std::uint64_t small = 0;
        for (int k = 0; k < 1 << bits; ++k)
            small += cells[k] * cells[k];
        return small;
    }
    u128 sum = 0;
    const int size = 1 << bits;
    for (int k = 0; k < size; k += 1 << shift) {
        std::uint64_t merged = 0;
        for (int j = 0; j < 1 << shift; ++j)
            merged += cells[k + j];
        sum += static_cast<u128>(merged) * merged;
    }
    return sum;
}

// square_sum for cells whose squares sum below 2^64, each group of
// 1 << shift neighbours added up as it is squared. Blocks of 1 KiB and
// more merge their cells at most once: those two loops are written apart,
// of a length the compiler knows.
std::uint64_t merged_squares(const std::uint64_t* cells, int bits, int shift)
{
    const int size = 1 << bits;
    std::uint64_t sum = 0;
    if (shift == 0) {
        for (int k = 0; k < size; ++k)
            sum += cells[k] * cells[k];
        return sum;
    }
    if (shift == 1) {
        for (int k = 0; k < size; k += 2) {
            const std::uint64_t m = cells[k] + cells[k + 1];
            sum += m * m;
        }
        return sum;
    }
    const int group = 1 << shift;
    for (int k = 0; k < size; k += group) {
        std::uint64_t m = 0;
        for (int j = 0; j < group; ++j)
            m += cells[k + j];
        sum += m * m;
    }
    return sum;
}

// P(X >= x) and P(X <= x) of a binomial count, rounded to the digits every
// host agrees on.
double upper_tail(const binomial_distribution<double>& d, std::uint64_t x)
{
    if (x == 0)
        return 1.0;
    return round_to_agreed_digits(cdf(complement(d, static_cast<double>(x - 1))));
}
double lower_tail(const binomial_distribution<double>& d, std::uint64_t x)
{
    return round_to_agreed_digits(cdf(d, static_cast<double>(x)));
}

// The statistic of a chi-square test as the chi-square value.
double chi_square_of(u128 squares, std::uint64_t samples, int cells)
{
    const double s = static_cast<double>(squares);
    const double m = static_cast<double>(samples);
    return s * cells / m - m;
}

}  // namespace

const char* verdict_test_name(int test)
{
    static constexpr const char* names[verdict_test_count] = {
        "bytes", "bytes half a byte on", "4 bits from offset 0", "4 bits from offset 1",
        "4 bits from offset 2", "4 bits from offset 3", "2 bits from offset 0", "2 bits from offset 1",
        "one bits", "bits 1 apart", "bits 2 apart", "bits 8 apart"};
    static_assert(verdict_bit_lags[0] == 1 && verdict_bit_lags[1] == 2 && verdict_bit_lags[2] == 8);
    return test >= 0 && test < verdict_test_count ? names[test] : "";
}

VerdictBounds verdict_bounds(std::uint64_t length, double alpha)
{
    assert(alpha >= verdict_alpha_least && alpha < verdict_alpha_most);
    VerdictBounds b;
    b.length = length;
    b.alpha = alpha;
    const double tail = alpha / static_cast<double>(verdict_test_count) / 2.0;
    TestPlan plans[verdict_test_count];
    plan_tests(length, nullptr, nullptr, plans);
    for (int t = 0; t < verdict_test_count; ++t) {
        const TestPlan& p = plans[t];
        b.low_possible[t] = false;
        b.high[t] = ~u128{0};  // never reached
        if (p.chi_square) {
            const int bits = p.bits;
            const int shift = cell_shift(p.samples, bits);
            b.shift[t] = shift;
            const int cells = 1 << (bits - shift);
            if (p.samples < 2)
                continue;
            const chi_squared_distribution<double> d(cells - 1);
            // A test of one tail has both halves of its share there.
            const bool both = two_tailed(bits, shift);
            const double q_high = round_to_agreed_digits(quantile(complement(d, both ? tail : 2.0 * tail)));
            const double q_low = round_to_agreed_digits(quantile(d, tail));
            // The statistic is cells * S / m - m for the sum S of the squared
            // counts of m samples.
            // In double, whose operations every host rounds alike (long
            // double's format differs from host to host).
            const double m = static_cast<double>(p.samples);
            const double s_high = std::ceil((q_high + m) * m / cells);
            const double s_low = std::floor((q_low + m) * m / cells);
            b.high[t] = static_cast<u128>(s_high);
            if (both && s_low >= 0) {
                b.low[t] = static_cast<u128>(s_low);
                b.low_possible[t] = true;
            }
            continue;
        }
        if (p.samples == 0)
            continue;
        const binomial_distribution<double> d(static_cast<double>(p.samples), p.probability);
        // The least count whose upper tail is within the test's share.
        if (upper_tail(d, p.samples) <= tail) {
            std::uint64_t lo = 0, hi = p.samples;  // upper_tail(hi) <= tail
            while (hi - lo > 1) {
                const std::uint64_t mid = lo + (hi - lo) / 2;
                (upper_tail(d, mid) <= tail ? hi : lo) = mid;
            }
            b.high[t] = upper_tail(d, lo) <= tail ? lo : hi;
        }
        // The most count whose lower tail is within it.
        if (lower_tail(d, 0) <= tail) {
            std::uint64_t lo = 0, hi = p.samples;  // lower_tail(lo) <= tail
            while (hi - lo > 1) {
                const std::uint64_t mid = lo + (hi - lo) / 2;
                (lower_tail(d, mid) <= tail ? lo : hi) = mid;
            }
            b.low[t] = lower_tail(d, hi) <= tail ? hi : lo;
            b.low_possible[t] = true;
        }
    }
    return b;
}

void verdict_statistics_reference(const VerdictCounts& v, const VerdictBounds& bounds,
                                  verdict_u128 (&statistics)[verdict_test_count])
{
    Windows windows;
    windows_of(v, windows);
    TestPlan plans[verdict_test_count];
    plan_tests(v.length, &v, &windows, plans);
    for (int t = 0; t < verdict_test_count; ++t) {
        const TestPlan& p = plans[t];
        statistics[t] = p.chi_square ? square_sum(p.cells, p.bits, bounds.shift[t]) : u128{p.count};
    }
}

namespace {

// Folds the top half of cells[0, 2 size) onto the bottom, and adds the
// runs of `run` neighbours there into the 16 `quads`.
template <int run>
void fold_runs(std::uint64_t* cells, int size, std::uint64_t (&quads)[16])
{
    assert(size == 16 * run);
    for (int k = 0; k < size; ++k)
        cells[k] += cells[k + size];
    for (int m = 0; m < 16; ++m) {
        std::uint64_t sum = 0;
        for (int j = 0; j < run; ++j)
            sum += cells[m * run + j];
        quads[m] = sum;
    }
}

}  // namespace

void verdict_statistics(const VerdictCounts& v, const VerdictBounds& bounds,
                        verdict_u128 (&statistics)[verdict_test_count])
{
    // Every sum of squares is at most the square of the samples, under 4n
    // for the runs of two bits: in 64 bits below 2^30 bytes.
    if (v.length >= std::uint64_t{1} << 30) {
        verdict_statistics_reference(v, bounds, statistics);
        return;
    }
    // The runs of four bits from offsets 1 to 3 lie in the bytes or in the
    // bytes half a byte on, and each is the sum of those over the bits the
    // run leaves out: over the top bits by folding the 256 cells in halves,
    // over the low ones by adding neighbours.
    std::uint64_t both[256];
    for (int k = 0; k < 256; ++k)
        both[k] = v.bytes[k] + v.cross[k];
    std::uint64_t quads[4][16] = {};
    std::uint64_t low[16] = {};
    for (int hi = 0; hi < 16; ++hi) {
        std::uint64_t row = 0;
        for (int lo = 0; lo < 16; ++lo) {
            low[lo] += v.bytes[hi << 4 | lo];
            row += v.bytes[hi << 4 | lo];
        }
        quads[0][hi] = row;
    }
    for (int q = 0; q < 16; ++q)
        quads[0][q] += low[q];
    fold_runs<8>(both, 128, quads[1]);
    fold_runs<4>(both, 64, quads[2]);
    fold_runs<2>(both, 32, quads[3]);
    std::uint64_t pairs[2][4] = {};
    for (int j = 0; j < 2; ++j) {
        for (int q = 0; q < 16; ++q) {
            pairs[j][q >> 2] += quads[j][q];
            pairs[j][q & 3] += quads[j][q];
        }
    }
    std::uint64_t ones = 0;
    for (int q = 0; q < 16; ++q)
        ones += quads[0][q] * static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(q)));
    statistics[test_bytes] = merged_squares(v.bytes, 8, bounds.shift[test_bytes]);
    statistics[test_cross] = merged_squares(v.cross, 8, bounds.shift[test_cross]);
    for (int o = 0; o < 4; ++o)
        statistics[test_quads + o] = merged_squares(quads[o], 4, bounds.shift[test_quads + o]);
    for (int j = 0; j < 2; ++j)
        statistics[test_pairs + j] = merged_squares(pairs[j], 2, bounds.shift[test_pairs + j]);
    statistics[test_ones] = ones;
    for (int k = 0; k < verdict_bit_lag_count; ++k)
        statistics[test_bit_lags + k] = v.bit_xor[k];
}

BlockVerdict verdict_judge(const VerdictCounts& v, const VerdictBounds& bounds)
{
    assert(v.length == bounds.length);
    if (v.length == 0)
        return BlockVerdict::none;
    // Every byte is the first one.
    if (v.bytes[v.head[0]] == v.length)
        return BlockVerdict::constant;
    u128 statistics[verdict_test_count];
    verdict_statistics(v, bounds, statistics);
    bool failed = false;
    for (int t = 0; t < verdict_test_count; ++t)
        failed |= statistics[t] >= bounds.high[t] || (bounds.low_possible[t] && statistics[t] <= bounds.low[t]);
    if (!failed)
        return BlockVerdict::random;
    // Collision entropy: the chance that two bytes drawn apart are equal,
    // sum c (c - 1) / (n (n - 1)), at most 2^-bits.
    u128 collisions = 0;
    for (const std::uint64_t c : v.bytes)
        collisions += static_cast<u128>(c) * (c == 0 ? 0 : c - 1);
    const u128 n = v.length;
    return (collisions << compressed_collision_bits) <= n * (n - 1) ? BlockVerdict::compressed
                                                                     : BlockVerdict::structured;
}

void verdict_p_values(const VerdictCounts& v, double (&p)[verdict_test_count])
{
    Windows windows;
    windows_of(v, windows);
    TestPlan plans[verdict_test_count];
    plan_tests(v.length, &v, &windows, plans);
    for (int t = 0; t < verdict_test_count; ++t) {
        const TestPlan& plan = plans[t];
        p[t] = 1.0;
        if (plan.chi_square) {
            const int bits = plan.bits;
            const int shift = cell_shift(plan.samples, bits);
            const int cells = 1 << (bits - shift);
            if (plan.samples < 2)
                continue;
            const chi_squared_distribution<double> d(cells - 1);
            const double x = std::max(0.0, chi_square_of(square_sum(plan.cells, bits, shift), plan.samples, cells));
            const double high = round_to_agreed_digits(cdf(complement(d, x)));
            p[t] = two_tailed(bits, shift) ? std::min(1.0, 2.0 * std::min(round_to_agreed_digits(cdf(d, x)), high))
                                           : high;
            continue;
        }
        if (plan.samples == 0)
            continue;
        const binomial_distribution<double> d(static_cast<double>(plan.samples), plan.probability);
        p[t] = std::min(1.0, 2.0 * std::min(lower_tail(d, plan.count), upper_tail(d, plan.count)));
    }
}

int verdict_cells(const VerdictCounts& v, int test, std::uint64_t (&cells)[256], std::uint64_t& samples)
{
    Windows windows;
    windows_of(v, windows);
    TestPlan plans[verdict_test_count];
    plan_tests(v.length, &v, &windows, plans);
    const TestPlan& p = plans[test];
    if (!p.chi_square)
        return 0;
    std::copy(p.cells, p.cells + (1 << p.bits), cells);
    samples = p.samples;
    return p.bits;
}

BlockVerdict verdict_of_bytes(const std::uint8_t* bytes, std::size_t n, double alpha)
{
    VerdictCounts v;
    verdict_add(v, bytes, n);
    return verdict_judge(v, verdict_bounds(n, alpha));
}
