// The fixed-endian bytes of a piece's state, and the rules they are checked
// against when read back.
#include "state_bytes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint8_t magic[4] = {'V', 'U', 'X', 'S'};

// Where each version keeps its fields. From `small` on, both lay out the
// one-byte fields and the two runs of six bytes alike; version 1 has no
// count_high (0 here).
struct Layout {
    std::uint16_t version;
    std::size_t size;
    int wide_size;  // bytes of sample_count and of sum_products
    std::size_t samples, points, inside, products, small, count_high, counts;
    std::size_t checksum() const { return size - 4; }
};
constexpr Layout layout_v1 = {1, state_bytes_v1_size, 8, 16, 24, 32, 40, 48, 0, 68};
constexpr Layout layout_v2 = {2, state_bytes_size, 16, 16, 32, 40, 48, 64, 88, 104};
static_assert(layout_v1.counts + std::size_t{256} * 8 + 4 == layout_v1.size);
static_assert(layout_v2.counts + std::size_t{256} * 8 + 4 == layout_v2.size);
static_assert(layout_v2.count_high + 16 == layout_v2.counts);

// Entry n is what byte n leaves after eight shifts, low bit first, with the polynomial folded in
// for each 1 shifted out. For n = 128 seven shifts give 1 and the eighth gives 0xEDB88320.
constexpr std::array<std::uint32_t, 256> make_crc_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> crc_table = make_crc_table();

void put(std::uint8_t* at, wide_count value, int size)
{
    for (int k = 0; k < size; ++k)
        at[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

wide_count get(const std::uint8_t* at, int size)
{
    wide_count value = 0;
    for (int k = 0; k < size; ++k)
        value |= wide_count{at[k]} << (8 * k);
    return value;
}

std::uint64_t get64(const std::uint8_t* at, int size) { return static_cast<std::uint64_t>(get(at, size)); }

// Bytes a live state may hold past what it uses, written as zeros so that
// a state's bytes depend on nothing but what it has seen.
bool first_point_open(const SampleStats& s, std::uint64_t length)
{
    // With points of 6 bytes and a phase of 4, a piece of 1 byte leaves the first point open and
    // one of 2 bytes closes it. The phase must be below point_size, or the subtraction wraps.
    return length < point_size - static_cast<std::uint64_t>(s.phase);
}

// The bytes of `piece` in the layout of one version, into out[0, l.size).
// A field too wide for version 1 is cut, which the reading of version 1
// then finds unlike the bytes it read.
void write_bytes(const PieceState& piece, const Layout& l, std::uint8_t* out)
{
    const SampleStats& s = piece.stats;
    std::memset(out, 0, l.size);
    std::memcpy(out, magic, sizeof magic);
    put(out + 4, l.version, 2);
    out[6] = static_cast<std::uint8_t>(s.bit_mode);
    out[7] = static_cast<std::uint8_t>(piece.fold);
    put(out + 8, piece.offset, 8);
    put(out + l.samples, s.sample_count, l.wide_size);
    put(out + l.points, static_cast<std::uint64_t>(s.points), 8);
    put(out + l.inside, static_cast<std::uint64_t>(s.points_inside), 8);
    put(out + l.products, s.sum_products, l.wide_size);
    std::uint8_t* const small = out + l.small;
    small[0] = static_cast<std::uint8_t>(s.first_pending);
    if (s.first_pending == 0) {
        small[1] = s.first_sample;
        small[2] = s.previous_sample;
    }
    small[3] = static_cast<std::uint8_t>(s.point_fill);
    small[4] = static_cast<std::uint8_t>(s.phase);
    small[5] = static_cast<std::uint8_t>(s.lead_fill);
    std::memcpy(small + 6, s.point_bytes, static_cast<std::size_t>(s.point_fill));
    // While the first point is open its first `phase` bytes stand for the
    // bytes before the piece, as zeros.
    if (first_point_open(s, piece_length(s)))
        std::memset(small + 6, 0, static_cast<std::size_t>(s.phase));
    std::memcpy(small + 12, s.lead_bytes, static_cast<std::size_t>(s.lead_fill));
    if (l.count_high != 0) {
        put(out + l.count_high, s.count_high[0], 8);
        put(out + l.count_high + 8, s.count_high[1], 8);
    }
    for (int v = 0; v < 256; ++v)
        put(out + l.counts + 8 * static_cast<std::size_t>(v), s.value_counts[v], 8);
    put(out + l.checksum(), crc32_of(out, l.checksum()), 4);
}

// The product of two 128-bit numbers as its high and low halves.
struct Wide256 {
    wide_count high, low;
};

Wide256 multiply(wide_count a, wide_count b)
{
    const auto half = [](wide_count x, int k) { return static_cast<std::uint64_t>(x >> (64 * k)); };
    const wide_count p00 = wide_count{half(a, 0)} * half(b, 0);
    const wide_count p01 = wide_count{half(a, 0)} * half(b, 1);
    const wide_count p10 = wide_count{half(a, 1)} * half(b, 0);
    const wide_count p11 = wide_count{half(a, 1)} * half(b, 1);
    // The middle column, with the carries out of its 64-bit sum.
    const wide_count middle = (p00 >> 64) + static_cast<std::uint64_t>(p01) + static_cast<std::uint64_t>(p10);
    const wide_count low = (middle << 64) | static_cast<std::uint64_t>(p00);
    const wide_count high = p11 + (p01 >> 64) + (p10 >> 64) + (middle >> 64);
    return {high, low};
}

bool less(const Wide256& a, const Wide256& b) { return a.high < b.high || (a.high == b.high && a.low < b.low); }

// The neighbour sums against the counts, for n samples of sum S and sum
// of squares Q, first sample f and last l. For any sequence of numbers
// each product is at most the mean of the two squares, so the sum over the
// n - 1 pairs is at most Q - (f^2 + l^2) / 2; and around the circle, with
// C the sum and the pair (l, f) added, the products of the deviations from
// the mean S / n are at least minus their squares: n (C + Q) >= 2 S^2.
// These are the bounds of a serial correlation of 1 and of -1, so a state
// within them gives one between the two.
bool neighbours_within_counts(const SampleStats& s)
{
    const int values = s.bit_mode ? 2 : 256;
    wide_count sum = 0, squares = 0;
    for (int v = 0; v < values; ++v) {
        const wide_count c = count_of(s, v);
        sum += c * static_cast<unsigned>(v);
        squares += c * static_cast<unsigned>(v * v);
    }
    const wide_count f = s.first_sample, l = s.previous_sample;
    if (count_of(s, s.first_sample) == 0 || count_of(s, s.previous_sample) == 0)
        return false;
    // Two samples of one value when the first and the last are two.
    if (s.sample_count > 1 && f == l && count_of(s, s.first_sample) < 2)
        return false;
    // Q is below 2^80, so twice it fits, and so twice a sum below it.
    if (s.sum_products > squares || 2 * s.sum_products + f * f + l * l > 2 * squares)
        return false;
    const wide_count circular = s.sum_products + l * f;
    return !less(multiply(s.sample_count, circular + squares), multiply(2 * sum, sum));
}

}  // namespace

std::uint32_t crc32_of(const std::uint8_t* bytes, std::size_t size)
{
    // Starting from all ones makes leading zero bytes count; with the final inversion an empty
    // input gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t k = 0; k < size; ++k)
        c = crc_table[(c ^ bytes[k]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

const char* state_bytes_error_text(StateBytesError error)
{
    switch (error) {
    case StateBytesError::none:
        return "no error";
    case StateBytesError::truncated:
        return "not the size of a state's bytes (truncated or padded)";
    case StateBytesError::foreign:
        return "not a state's bytes (no VUXS mark)";
    case StateBytesError::newer_version:
        return "a state written by a newer version of the format";
    case StateBytesError::corrupted:
        return "a corrupted state (its checksum does not match)";
    case StateBytesError::inconsistent:
        return "a corrupted state (its fields contradict each other)";
    }
    return "unknown error";
}

void state_to_bytes(const PieceState& piece, std::uint8_t (&out)[state_bytes_size])
{
    write_bytes(piece, layout_v2, out);
}

StateBytesError check_piece_state(const PieceState& piece)
{
    const SampleStats& s = piece.stats;
    constexpr auto bad = StateBytesError::inconsistent;
    if ((s.bit_mode != 0 && s.bit_mode != 1) || (piece.fold != 0 && piece.fold != 1))
        return bad;
    // Fewer than 2^64 bytes, in whole bytes.
    const wide_count most_samples = wide_count{UINT64_MAX} * (s.bit_mode ? 8 : 1);
    if (s.sample_count > most_samples || (s.bit_mode && s.sample_count % 8 != 0))
        return bad;
    if (s.points < 0 || s.points_inside < 0)
        return bad;
    // The counts add up to the samples, each within them, so no sum overflows.
    wide_count total = 0;
    for (int v = 0; v < 256; ++v) {
        const wide_count c = count_of(s, v);
        if (c > s.sample_count - total || (s.bit_mode && v > 1 && c != 0))
            return bad;
        total += c;
    }
    if (total != s.sample_count)
        return bad;
    const std::uint64_t length = piece_length(s);
    if (piece.offset > UINT64_MAX - length)
        return bad;

    // The Monte Carlo points: the piece began `phase` bytes into one.
    if (s.phase < 0 || s.phase >= static_cast<int>(point_size) ||
        static_cast<std::uint64_t>(s.phase) != piece.offset % point_size)
        return bad;
    // Below 2^64 + 5: in 128 bits.
    const wide_count through = wide_count{length} + static_cast<std::uint64_t>(s.phase);
    if (s.point_fill < 0 || static_cast<std::uint64_t>(s.point_fill) != through % point_size ||
        static_cast<std::uint64_t>(s.points) != through / point_size || s.points_inside > s.points)
        return bad;
    const std::uint64_t lead =
        s.phase == 0 ? 0 : std::min<std::uint64_t>(length, point_size - static_cast<std::uint64_t>(s.phase));
    if (s.lead_fill < 0 || static_cast<std::uint64_t>(s.lead_fill) != lead)
        return bad;
    if (first_point_open(s, length) && s.phase != 0 &&
        std::memcmp(s.point_bytes + s.phase, s.lead_bytes, static_cast<std::size_t>(s.lead_fill)) != 0)
        return bad;

    // The neighbour sums: the first and last samples are those of the bytes
    // the state still holds, and the products are bounded by the pairs.
    if (s.first_pending != (s.sample_count == 0 ? 1 : 0))
        return bad;
    if (s.first_pending)
        return s.sum_products == 0 ? StateBytesError::none : bad;
    const std::uint64_t largest = s.bit_mode ? 1 : 255;
    if (s.first_sample > largest || s.previous_sample > largest)
        return bad;
    const auto sample_of = [&](std::uint8_t byte, bool last) -> std::uint8_t {
        if (!s.bit_mode)
            return byte;
        return static_cast<std::uint8_t>(last ? byte & 1 : byte >> 7);
    };
    if (s.point_fill > 0 && sample_of(s.point_bytes[s.point_fill - 1], true) != s.previous_sample)
        return bad;
    if (s.lead_fill > 0 && sample_of(s.lead_bytes[0], false) != s.first_sample)
        return bad;
    if (!s.bit_mode && length == 1 && s.first_sample != s.previous_sample)
        return bad;
    return neighbours_within_counts(s) ? StateBytesError::none : bad;
}

StateBytesError state_from_bytes(const std::uint8_t* bytes, std::size_t size, PieceState& piece)
{
    if (size == 0)
        return StateBytesError::truncated;
    if (size < sizeof magic || std::memcmp(bytes, magic, sizeof magic) != 0)
        return size < sizeof magic && std::memcmp(bytes, magic, size) == 0 ? StateBytesError::truncated
                                                                        : StateBytesError::foreign;
    if (size >= 6 && get(bytes + 4, 2) > state_bytes_version)
        return StateBytesError::newer_version;
    if (size < 6)
        return StateBytesError::truncated;
    const std::uint64_t version = get64(bytes + 4, 2);
    if (version == 0)
        return StateBytesError::foreign;  // version 0 was never written
    const Layout& l = version == 1 ? layout_v1 : layout_v2;
    if (size != l.size)
        return StateBytesError::truncated;
    if (crc32_of(bytes, l.checksum()) != static_cast<std::uint32_t>(get(bytes + l.checksum(), 4)))
        return StateBytesError::corrupted;

    PieceState read;
    SampleStats& s = read.stats;
    s.bit_mode = bytes[6];
    read.fold = bytes[7];
    read.offset = get64(bytes + 8, 8);
    s.sample_count = get(bytes + l.samples, l.wide_size);
    s.points = static_cast<std::int64_t>(get64(bytes + l.points, 8));
    s.points_inside = static_cast<std::int64_t>(get64(bytes + l.inside, 8));
    s.sum_products = get(bytes + l.products, l.wide_size);
    const std::uint8_t* const small = bytes + l.small;
    s.first_pending = small[0];
    s.first_sample = small[1];
    s.previous_sample = small[2];
    s.point_fill = small[3];
    s.phase = small[4];
    s.lead_fill = small[5];
    if (s.point_fill > 6 || s.lead_fill > 6)
        return StateBytesError::inconsistent;
    std::memcpy(s.point_bytes, small + 6, sizeof s.point_bytes);
    std::memcpy(s.lead_bytes, small + 12, sizeof s.lead_bytes);
    if (l.count_high != 0) {
        s.count_high[0] = get64(bytes + l.count_high, 8);
        s.count_high[1] = get64(bytes + l.count_high + 8, 8);
    }
    for (int v = 0; v < 256; ++v)
        s.value_counts[v] = get64(bytes + l.counts + 8 * static_cast<std::size_t>(v), 8);
    if (const StateBytesError e = check_piece_state(read); e != StateBytesError::none)
        return e;
    // Only the bytes write_bytes gives, zeros included: one state, one form.
    std::uint8_t again[state_bytes_size];
    write_bytes(read, l, again);
    if (std::memcmp(again, bytes, l.size) != 0)
        return StateBytesError::inconsistent;
    piece = read;
    return StateBytesError::none;
}
