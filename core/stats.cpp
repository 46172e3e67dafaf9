// The accumulator's state changes and the arithmetic of the five figures.
#include "stats.h"

#include <cassert>
#include <cmath>
#include <optional>
#include <type_traits>

#include "kernel.h"
#include "monte_carlo.h"
#include "zero.h"

namespace {

void serial_step(SampleStats& s, std::uint8_t u)
{
    if (s.first_pending) {
        s.first_pending = 0;
        s.first_sample = u;
    } else {
        s.sum_products += wide_count{s.previous_sample} * u;
    }
    s.previous_sample = u;
}

// Keeps the bytes that complete the point a state began inside of; they go
// on through the kernels like any others.
void keep_lead(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length)
{
    const int need = s.phase == 0 ? 0 : static_cast<int>(point_size) - s.phase;
    for (std::ptrdiff_t k = 0; s.lead_fill < need && k < length; ++k)
        s.lead_bytes[s.lead_fill++] = bytes[k];
}

}  // namespace

void stats_begin(SampleStats& s, std::int16_t bit_mode) { stats_begin_at(s, bit_mode, 0); }

void stats_begin_at(SampleStats& s, std::int16_t bit_mode, int phase)
{
    assert(phase >= 0 && phase < static_cast<int>(point_size));
    // Cleared in place: assigning a fresh value would build it apart and
    // copy its 2 KiB over, twice the stores for each block of a map.
    static_assert(std::is_trivially_copyable_v<SampleStats>);
    zero_bytes(&s, sizeof s);
    s.first_pending = 1;
    s.bit_mode = bit_mode != 0 ? 1 : 0;
    s.phase = static_cast<std::int16_t>(phase);
    s.point_fill = s.phase;  // the bytes before stand as zeros
}

void stats_add_reference(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length)
{
    keep_lead(s, bytes, length);
    if (length > 0)
        kernel_reference::add(s, bytes, static_cast<std::size_t>(length));
}

void kernel_reference::add(SampleStats& s, const std::uint8_t* bytes, std::size_t length)
{
    for (std::size_t k = 0; k < length; ++k) {
        const std::uint8_t b = bytes[k];
        // Bit mode takes the bits of a byte from the most significant down.
        const int samples = s.bit_mode ? 8 : 1;
        for (int j = 0; j < samples; ++j) {
            const std::uint8_t sample =
                s.bit_mode ? static_cast<std::uint8_t>((b >> (7 - j)) & 1) : b;
            // In bit mode the count of 0 or 1 carries into its high bits.
            if (++s.value_counts[sample] == 0 && s.bit_mode)
                ++s.count_high[sample];
            ++s.sample_count;
            if (j == 0)
                monte_carlo_step(s, b);  // once per byte, in both modes
            serial_step(s, sample);
        }
    }
}

void stats_add(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length)
{
    if (length <= 0)
        return;
    keep_lead(s, bytes, length);
    const StatsKernel& kernel = best_stats_kernel();
    (s.bit_mode ? kernel.add_bits : kernel.add_bytes)(s, bytes, static_cast<std::size_t>(length));
}

void stats_add_points(SampleStats& s, const std::uint8_t* bytes, std::ptrdiff_t length)
{
    if (length <= 0)
        return;
    keep_lead(s, bytes, length);
    best_stats_kernel().add_points(s, bytes, static_cast<std::size_t>(length));
}

void stats_add_with_points(SampleStats& s, SampleStats& points, const std::uint8_t* bytes,
                           std::ptrdiff_t length)
{
    if (length <= 0)
        return;
    keep_lead(s, bytes, length);
    keep_lead(points, bytes, length);
    const StatsKernel& kernel = best_stats_kernel();
    const auto n = static_cast<std::size_t>(length);
    if (s.bit_mode) {
        kernel.add_bits(s, bytes, n);
        kernel.add_points(points, bytes, n);
    } else {
        kernel.add_bytes_points(s, points, bytes, n);
    }
}

void stats_merge_counts(SampleStats& s, const SampleStats& next)
{
    assert(s.bit_mode == next.bit_mode);
    if (next.first_pending)
        return;  // nothing was added to `next`
    // The pair across the seam: the last sample of `s` and the first of `next`.
    if (s.first_pending) {
        s.first_pending = 0;
        s.first_sample = next.first_sample;
    } else {
        s.sum_products += wide_count{s.previous_sample} * next.first_sample;
    }
    // Only the counts of 0 and 1 can pass 2^64 (in bit mode).
    for (int v = 0; v < 2; ++v)
        add_to_count(s, v, count_of(next, v));
    for (int v = 2; v < 256; ++v)
        s.value_counts[v] += next.value_counts[v];
    s.sample_count += next.sample_count;
    s.sum_products += next.sum_products;
    s.previous_sample = next.previous_sample;
}

void stats_merge_points(SampleStats& s, const SampleStats& next)
{
    constexpr int size = static_cast<int>(point_size);
    assert(next.phase == s.point_fill);
    const int open = next.phase;  // bytes of the open point that `s` holds
    const int need = open == 0 ? 0 : size - open;
    // While `s` has not seen the bytes that complete its own first point,
    // those of `next` are the rest of them.
    const int own_need = s.phase == 0 ? 0 : size - s.phase;
    for (int k = 0; s.lead_fill < own_need && k < next.lead_fill; ++k)
        s.lead_bytes[s.lead_fill++] = next.lead_bytes[k];
    if (next.lead_fill < need) {
        // `next` ends inside the open point: its bytes extend it.
        assert(next.points == 0);
        for (int k = 0; k < next.lead_fill; ++k)
            s.point_bytes[s.point_fill++] = next.lead_bytes[k];
        return;
    }
    if (need > 0) {
        // `next` scored the open point with zeros for the bytes of `s`.
        std::uint8_t real[point_size];
        std::uint8_t stand_in[point_size] = {};
        for (int k = 0; k < open; ++k)
            real[k] = s.point_bytes[k];
        for (int k = 0; k < need; ++k)
            real[open + k] = stand_in[open + k] = next.lead_bytes[k];
        s.points_inside += static_cast<int>(point_in_circle(real)) -
                           static_cast<int>(point_in_circle(stand_in));
    }
    s.points += next.points;
    s.points_inside += next.points_inside;
    s.point_fill = next.point_fill;
    for (int k = 0; k < next.point_fill; ++k)
        s.point_bytes[k] = next.point_bytes[k];
}

void stats_merge(SampleStats& s, const SampleStats& next)
{
    stats_merge_points(s, next);
    stats_merge_counts(s, next);
}

namespace {

// An extended value as the double nearest to it and the rest, which a
// double holds exactly: 64 bits of significand are 53 and at most 11 more.
void split(extended x, double& high, double& low)
{
    high = static_cast<double>(x);
    low = static_cast<double>(x - extended{high});
    assert(extended{high} + low == x);
}

// The extended value again: the sum is exact.
extended joined(double high, double low) { return extended{high} + low; }

// The terms of one value's count c among n samples, E expected.
// The count may be wide; below 2^64 its conversions are those of the
// 64-bit integer, so the terms are the same. Inlined always: without the
// memo it is the body of the finish's innermost loop.
[[gnu::always_inline]] inline FinishMemo::Entry compute_term(wide_count c, double n, double expected)
{
    FinishMemo::Entry e;
    e.count = static_cast<std::int64_t>(c);  // the memo's key, for counts it serves
    e.probability = wide_to_double(c) / n;
    const extended diff = wide_to_extended(c) - expected;
    split(diff * diff / expected, e.chi_high, e.chi_low);
    if (e.probability > 0.0) {
        e.bits = log2_of(static_cast<double>(extended{1.0} / e.probability));
        split(extended{e.bits} * e.probability, e.share_high, e.share_low);
    }
    assert(e.probability > 0.0 || (e.share_high == 0.0 && e.share_low == 0.0));
    return e;
}

// The memo's key for states of `n` samples in this mode; a memo made for
// another key is emptied first.
std::int64_t memo_key(double n, std::int16_t bit_mode)
{
    return static_cast<std::int64_t>(n) * 2 + (bit_mode != 0 ? 1 : 0);
}

void take_memo(FinishMemo& memo, std::int64_t key)
{
    if (memo.samples == key)
        return;
    for (FinishMemo::Entry& e : memo.entries)
        e.count = -1;
    memo.samples = key;
}

// The term from the memo, when there is one for these samples; otherwise
// computed into `scratch`.
// Inlined always: it sits in the innermost loop of the finish.
[[gnu::always_inline]] inline const FinishMemo::Entry& finish_term(FinishMemo* memo,
                                                                   FinishMemo::Entry& scratch,
                                                                   std::int64_t c, double n,
                                                                   double expected)
{
    if (memo == nullptr)
        return scratch = compute_term(static_cast<wide_count>(c), n, expected);
    FinishMemo::Entry& e = memo->entries[static_cast<std::uint64_t>(c) % FinishMemo::slots];
    if (e.count != c)
        e = compute_term(static_cast<wide_count>(c), n, expected);
    return e;
}

}  // namespace

double wide_to_double(wide_count x)
{
    const auto low = static_cast<std::uint64_t>(x);
    // The compiler's conversion of 128 bits rounds once, to nearest.
    return x >> 64 == 0 ? static_cast<double>(low) : static_cast<double>(x);
}

extended wide_to_extended(wide_count x)
{
    const auto low = static_cast<std::uint64_t>(x);
    if (x >> 64 == 0)
        return static_cast<extended>(low);
    // The high half times 2^64 is exact; adding the low half rounds once.
    constexpr double two_64 = 18446744073709551616.0;
    return static_cast<extended>(static_cast<std::uint64_t>(x >> 64)) * extended{two_64} +
           static_cast<extended>(low);
}

double log2_of(double x)
{
    // log2 10 as the double nearest to it, applied to the extended base-10
    // logarithm.
    constexpr double log2_10 = 3.321928094887362;
    return static_cast<double>(extended_log10(extended{x}) * extended{log2_10});
}

namespace {

// The sum of the samples and of their squares, from the counts: exact
// integers, gathered in the same loop as the two sums over the values.
struct Totals {
    wide_count samples = 0;
    wide_count squares = 0;
};

// Every figure but the two sums over the values: the serial correlation, the
// mean and the Monte Carlo value. The state has samples.
void finish_moments(const SampleStats& s, const Totals& totals, StatsResult& r)
{
    const double n = wide_to_double(s.sample_count);

    // Serial correlation over the circular sequence, in which the last sample
    // is followed by the first.
    const wide_count circular_products =
        s.sum_products + wide_count{s.previous_sample} * s.first_sample;
    const wide_count samples_total = totals.samples;
    const wide_count squares_total = totals.squares;
    const double sum_products = wide_to_double(circular_products);
    const double sum_samples = wide_to_double(samples_total);
    const double sum_squares = wide_to_double(squares_total);
    const extended a = extended{n} * sum_squares;
    const extended b = extended{sum_samples} * sum_samples;
    const double b_stored = static_cast<double>(b);
    const extended d = a - b;
    if (d != 0) {
        const double d_stored = static_cast<double>(d);
        r.serial_correlation = static_cast<double>(
            (extended{n} * sum_products - b_stored) / extended{d_stored});
    }

    r.mean = static_cast<double>(wide_to_extended(samples_total) / wide_to_extended(s.sample_count));
    assert(s.points_inside <= s.points);
    if (s.points > 0)
        r.monte_carlo_pi = static_cast<double>(static_cast<extended>(s.points_inside) /
                                               static_cast<extended>(s.points) * extended{4.0});
}

// Where the number of samples n is a power of two, every chi-square term
// (c - E)^2 / E = (m c - n)^2 / (m n), m the number of values, is a whole
// multiple of 1 / (m n), a power of two; while the sum T of the (m c - n)^2
// stays below 2^53, every term and every partial sum is a double exactly,
// so each extended addition rounded to double is exact and the chain gives
// T / (m n) to the last bit. The integer sum then stands in for it. Counts
// up to 2^19 keep each square below 2^54 and T within 64 bits.
constexpr std::int64_t most_exact_samples = std::int64_t{1} << 19;
constexpr std::uint64_t exact_chi_limit = std::uint64_t{1} << 53;

bool exact_chi_square(const SampleStats& s)
{
    if (s.sample_count > static_cast<wide_count>(most_exact_samples))
        return false;
    const auto n = static_cast<std::int64_t>(s.sample_count);
    return n > 0 && (n & (n - 1)) == 0;
}

// The exact chi-square from the sum S of the squared counts of a state for
// which exact_chi_square holds; nothing where the sum of the (m c - n)^2
// turns out too large to be exact.
std::optional<double> chi_square_from_integers(const SampleStats& s, std::uint64_t count_squares)
{
    assert(exact_chi_square(s));
    // The sum of the (m c - n)^2 is m^2 S - m n^2, since the counts add up
    // to n: one product a value rather than three. S is at most n^2, so
    // m^2 S fits in 64 bits.
    const auto total = static_cast<std::uint64_t>(s.sample_count);
    const std::uint64_t m = s.bit_mode ? 2 : 256;
    const std::uint64_t deviations = m * m * count_squares - m * total * total;
    if (deviations >= exact_chi_limit)
        return std::nullopt;
    // Both conversions and the division by a power of two are exact.
    return static_cast<double>(deviations) / (static_cast<double>(m) * static_cast<double>(total));
}

// The chi-square of one state as the chain of extended additions, each
// rounded to double, that defines it, with the memo's terms: the way back
// where the integers do not serve.
double chi_square_chain(const SampleStats& s, double n, double expected, FinishMemo* memo)
{
    const int values = s.bit_mode ? 2 : 256;
    double chi_square = 0.0;
    FinishMemo::Entry scratch;
    for (int i = 0; i < values; ++i) {
        const FinishMemo::Entry& term =
            finish_term(memo, scratch, static_cast<std::int64_t>(s.value_counts[i]), n, expected);
        chi_square = static_cast<double>(joined(term.chi_high, term.chi_low) + chi_square);
    }
    return chi_square;
}

// finish_sums_plain for K narrow states of one mode, each with samples,
// interleaved: each sum is a chain of additions rounded to double one by
// one, whose latency sets the pace; the chains of different states are
// independent, so running K of them side by side lets the processor overlap
// them, with every state's additions still made in the same order as for
// one state alone. The terms come from the memo, and the integer totals of
// the moments fill the time the chains leave. With ExactChi every state's
// chi-square is exact (exact_chi_square) and comes from the integers,
// unless its sum of squares turns out too large for that.
template <int K, bool ExactChi>
void finish_sums_interleaved(const SampleStats* const* states, StatsResult* results, Totals* totals,
                 FinishMemo* memo)
{
    const int values = states[0]->bit_mode ? 2 : 256;
    double n[K];
    double expected[K];
    double chi_square[K];
    double entropy[K];
    std::uint64_t count_squares[K];  // the sum of c^2
    // Kept here, not in `totals`, which the compiler must assume the memo's
    // stores may reach: it would store and load them again at every value.
    std::uint64_t samples[K];
    std::uint64_t squares[K];
    for (int k = 0; k < K; ++k) {
        assert(states[k]->bit_mode == states[0]->bit_mode && states[k]->sample_count > 0);
        assert(states[k]->sample_count <= narrow_samples);
        assert(!ExactChi || exact_chi_square(*states[k]));
        n[k] = static_cast<double>(static_cast<std::uint64_t>(states[k]->sample_count));
        expected[k] = n[k] / (states[k]->bit_mode ? 2.0 : 256.0);
        chi_square[k] = 0.0;
        entropy[k] = 0.0;
        count_squares[k] = 0;
        samples[k] = 0;
        squares[k] = 0;
    }
    // The memo serves the states of the first one's samples; any other
    // computes its terms afresh, which gives the same figures.
    FinishMemo* memos[K];
    if (memo != nullptr)
        take_memo(*memo, memo_key(n[0], states[0]->bit_mode));
    for (int k = 0; k < K; ++k)
        memos[k] = memo != nullptr && memo->samples == memo_key(n[k], states[k]->bit_mode) ? memo : nullptr;
    FinishMemo::Entry scratch;
    for (int i = 0; i < values; ++i) {
#pragma GCC unroll 4
        for (int k = 0; k < K; ++k) {
            // The term is used before the next lookup may replace it.
            const auto count = static_cast<std::int64_t>(states[k]->value_counts[i]);
            const FinishMemo::Entry& term = finish_term(memos[k], scratch, count, n[k], expected[k]);
            const auto c = static_cast<std::uint64_t>(count);
            samples[k] += c * static_cast<std::uint64_t>(i);
            squares[k] += c * static_cast<std::uint64_t>(i * i);
            if constexpr (ExactChi) {
                count_squares[k] += c * c;
            } else {
                chi_square[k] = static_cast<double>(joined(term.chi_high, term.chi_low) + chi_square[k]);
            }
            // A value that did not occur adds a term of +0, which leaves the
            // sum as it is to the last bit: no branch, which small blocks,
            // where most values do not occur, would mispredict every time.
            entropy[k] = static_cast<double>(joined(term.share_high, term.share_low) + entropy[k]);
        }
    }
    for (int k = 0; k < K; ++k) {
        if constexpr (ExactChi) {
            const std::optional<double> exact = chi_square_from_integers(*states[k], count_squares[k]);
            chi_square[k] = exact ? *exact : chi_square_chain(*states[k], n[k], expected[k], memos[k]);
        }
        results[k].chi_square = chi_square[k];
        results[k].entropy = entropy[k];
        totals[k].samples = samples[k];
        totals[k].squares = squares[k];
    }
}

// The two sums over the values of one state, the plain way: each value's
// terms computed afresh and added to the chains in order, and the totals in
// 128 bits. This is what the chi-square and the entropy are; the memo, the
// exact integer chi-square and the interleaving of states below are ways
// to the same bits, each proved equal to this. States of more than
// narrow_samples samples, whose counts need 128 bits, take it too.
void finish_sums_plain(const SampleStats& s, StatsResult& r, Totals& totals)
{
    const int values = s.bit_mode ? 2 : 256;
    const double n = wide_to_double(s.sample_count);
    const double expected = n / (s.bit_mode ? 2.0 : 256.0);
    double chi_square = 0.0;
    double entropy = 0.0;
    for (int i = 0; i < values; ++i) {
        const wide_count c = count_of(s, i);
        const FinishMemo::Entry term = compute_term(c, n, expected);
        chi_square = static_cast<double>(joined(term.chi_high, term.chi_low) + chi_square);
        entropy = static_cast<double>(joined(term.share_high, term.share_low) + entropy);
        totals.samples += c * static_cast<unsigned>(i);
        totals.squares += c * static_cast<unsigned>(i * i);
    }
    r.chi_square = chi_square;
    r.entropy = entropy;
}

bool narrow(const SampleStats& s) { return s.sample_count <= narrow_samples; }

// The fastest way to the sums of these states: the plain chain for a wide
// one, else interleaved, with the exact chi-square where every state
// allows it.
template <int K>
void finish_sums_of(const SampleStats* const* states, StatsResult* results, Totals* totals,
                    FinishMemo* memo)
{
    if (K == 1 && !narrow(*states[0])) {
        finish_sums_plain(*states[0], results[0], totals[0]);
        return;
    }
    bool exact = true;
    for (int k = 0; k < K; ++k)
        exact = exact && exact_chi_square(*states[k]);
    if (exact)
        finish_sums_interleaved<K, true>(states, results, totals, memo);
    else
        finish_sums_interleaved<K, false>(states, results, totals, memo);
}

StatsResult no_samples()
{
    StatsResult r;
    r.monte_carlo_pi = undefined_figure;
    r.serial_correlation = undefined_figure;
    return r;
}

}  // namespace

StatsResult stats_finish_reference(const SampleStats& s)
{
    StatsResult r = no_samples();
    if (s.sample_count == 0)
        return r;
    Totals totals;
    finish_sums_plain(s, r, totals);
    finish_moments(s, totals, r);
    return r;
}

StatsResult stats_finish(const SampleStats& s, FinishMemo* memo)
{
    StatsResult r = no_samples();
    if (s.sample_count == 0)
        return r;
    const SampleStats* const one[] = {&s};
    Totals totals;
    finish_sums_of<1>(one, &r, &totals, memo);
    finish_moments(s, totals, r);
    return r;
}

void stats_finish_group(const SampleStats* const* states, StatsResult* results, int count, FinishMemo* memo)
{
    assert(count >= 0 && count <= finish_group);
    bool together = count == finish_group;
    for (int k = 0; k < count; ++k) {
        together = together && states[k]->sample_count > 0 && narrow(*states[k]) &&
                   states[k]->bit_mode == states[0]->bit_mode;
        results[k] = no_samples();
    }
    Totals totals[finish_group];
    if (together) {
        finish_sums_of<finish_group>(states, results, totals, memo);
    } else {
        for (int k = 0; k < count; ++k) {
            if (states[k]->sample_count > 0)
                finish_sums_of<1>(states + k, results + k, totals + k, memo);
        }
    }
    for (int k = 0; k < count; ++k) {
        if (states[k]->sample_count > 0)
            finish_moments(*states[k], totals[k], results[k]);
    }
}
