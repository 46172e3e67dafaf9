// The fixed-endian bytes of a piece's state, and the rules they are checked
// against when read back.
#include "state_bytes.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::uint8_t magic[4] = {'V', 'U', 'X', 'S'};
// The fields fill bytes 0 to 65, bytes 66 and 67 stay zero, and 256 counts of 8 bytes follow,
// which puts the checksum at 68 + 2048 = 2116 and the end at 2120.
constexpr std::size_t counts_at = 68;
constexpr std::size_t checksum_at = counts_at + std::size_t{256} * 8;
static_assert(checksum_at + 4 == state_bytes_size);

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

// Low byte first whatever the host's order: 0x0102 in two bytes is written 02 01. Bits above
// `size` bytes are dropped.
void put(std::uint8_t* at, std::uint64_t value, int size)
{
    for (int k = 0; k < size; ++k)
        at[k] = static_cast<std::uint8_t>(value >> (8 * k));
}

std::uint64_t get(const std::uint8_t* at, int size)
{
    std::uint64_t value = 0;
    // Each byte is widened to 64 bits before the shift, since a shift by 32 or more would be
    // undefined in a promoted int.
    for (int k = 0; k < size; ++k)
        value |= std::uint64_t{at[k]} << (8 * k);
    return value;
}

// Bytes a live state may hold past what it uses, written as zeros so that
// a state's bytes depend on nothing but what it has seen.
bool first_point_open(const SampleStats& s, std::uint64_t length)
{
    // With points of 6 bytes and a phase of 4, a piece of 1 byte leaves the first point open and
    // one of 2 bytes closes it. The phase must be below point_size, or the subtraction wraps.
    return length < point_size - static_cast<std::uint64_t>(s.phase);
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
    const SampleStats& s = piece.stats;
    // Whatever is not written below must read as zero: the gap at 66, the unused tails of the two
    // byte arrays, and the samples of an empty state. state_from_bytes compares against exactly
    // this form.
    std::memset(out, 0, sizeof out);
    std::memcpy(out, magic, sizeof magic);
    put(out + 4, state_bytes_version, 2);
    out[6] = static_cast<std::uint8_t>(s.bit_mode);
    out[7] = static_cast<std::uint8_t>(piece.fold);
    put(out + 8, piece.offset, 8);
    put(out + 16, static_cast<std::uint64_t>(s.sample_count), 8);
    put(out + 24, static_cast<std::uint64_t>(s.points), 8);
    put(out + 32, static_cast<std::uint64_t>(s.points_inside), 8);
    put(out + 40, s.sum_products, 8);
    out[48] = static_cast<std::uint8_t>(s.first_pending);
    if (s.first_pending == 0) {
        out[49] = s.first_sample;
        out[50] = s.previous_sample;
    }
    out[51] = static_cast<std::uint8_t>(s.point_fill);
    out[52] = static_cast<std::uint8_t>(s.phase);
    out[53] = static_cast<std::uint8_t>(s.lead_fill);
    std::memcpy(out + 54, s.point_bytes, static_cast<std::size_t>(s.point_fill));
    // While the first point is open its first `phase` bytes stand for the
    // bytes before the piece, as zeros.
    if (first_point_open(s, piece_length(s)))
        std::memset(out + 54, 0, static_cast<std::size_t>(s.phase));
    std::memcpy(out + 60, s.lead_bytes, static_cast<std::size_t>(s.lead_fill));
    for (int v = 0; v < 256; ++v)
        put(out + counts_at + 8 * static_cast<std::size_t>(v), static_cast<std::uint64_t>(s.value_counts[v]), 8);
    // Last, because it covers every byte before it, the mark and the version included.
    put(out + checksum_at, crc32_of(out, checksum_at), 4);
}

// The order matters: later tests index arrays and subtract on the strength of earlier ones, so a
// range must be proved before the value is used.
StateBytesError check_piece_state(const PieceState& piece)
{
    const SampleStats& s = piece.stats;
    constexpr auto bad = StateBytesError::inconsistent;
    if ((s.bit_mode != 0 && s.bit_mode != 1) || (piece.fold != 0 && piece.fold != 1))
        return bad;
    if (s.sample_count < 0 || (s.bit_mode && s.sample_count % 8 != 0))
        return bad;
    // The counts add up to the samples, each within them, so no sum overflows.
    std::int64_t total = 0;
    for (int v = 0; v < 256; ++v) {
        const std::int64_t c = s.value_counts[v];
        if (c < 0 || c > s.sample_count - total || (s.bit_mode && v > 1 && c != 0))
            return bad;
        total += c;
    }
    if (total != s.sample_count)
        return bad;
    const std::uint64_t length = piece_length(s);
    // Tested by subtraction, since the sum offset + length could itself wrap.
    if (piece.offset > UINT64_MAX - length)
        return bad;

    // The Monte Carlo points: the piece began `phase` bytes into one.
    if (s.phase < 0 || s.phase >= static_cast<int>(point_size) ||
        static_cast<std::uint64_t>(s.phase) != piece.offset % point_size)
        return bad;
    // Counted from the start of the point the piece began in. With points of 6 bytes, phase 4 and
    // length 9, through is 13: two points, the shared first one included, and 1 byte pending.
    const std::uint64_t through = length + static_cast<std::uint64_t>(s.phase);
    if (s.point_fill < 0 || static_cast<std::uint64_t>(s.point_fill) != through % point_size ||
        s.points < 0 || static_cast<std::uint64_t>(s.points) != through / point_size ||
        s.points_inside < 0 || s.points_inside > s.points)
        return bad;
    // The bytes that complete a point begun before the piece: in the same example min(9, 6 - 4) =
    // 2, and none when the piece starts on a point boundary.
    const std::uint64_t lead =
        s.phase == 0 ? 0 : std::min<std::uint64_t>(length, point_size - static_cast<std::uint64_t>(s.phase));
    if (s.lead_fill < 0 || static_cast<std::uint64_t>(s.lead_fill) != lead)
        return bad;
    // Until the first point closes, the lead bytes are held twice, also in point_bytes after the
    // `phase` places, and both copies must agree.
    if (first_point_open(s, length) && s.phase != 0 &&
        std::memcmp(s.point_bytes + s.phase, s.lead_bytes, static_cast<std::size_t>(s.lead_fill)) != 0)
        return bad;

    // The neighbour sums: the first and last samples are those of the bytes
    // the state still holds, and the products are bounded by the pairs.
    if (s.first_pending != (s.sample_count == 0 ? 1 : 0))
        return bad;
    // An empty state ends here, so the pair count below never subtracts from zero.
    if (s.first_pending)
        return s.sum_products == 0 ? StateBytesError::none : bad;
    const std::uint64_t largest = s.bit_mode ? 1 : 255;
    if (s.first_sample > largest || s.previous_sample > largest)
        return bad;
    // Bits are taken from the top of a byte down: 0x80 has 1 as its first sample and 0 as its
    // last.
    const auto sample_of = [&](std::uint8_t byte, bool last) -> std::uint8_t {
        if (!s.bit_mode)
            return byte;
        return static_cast<std::uint8_t>(last ? byte & 1 : byte >> 7);
    };
    // With no point pending the last byte is no longer held, and there is nothing to compare.
    if (s.point_fill > 0 && sample_of(s.point_bytes[s.point_fill - 1], true) != s.previous_sample)
        return bad;
    if (s.lead_fill > 0 && sample_of(s.lead_bytes[0], false) != s.first_sample)
        return bad;
    if (!s.bit_mode && length == 1 && s.first_sample != s.previous_sample)
        return bad;
    const std::uint64_t pairs = static_cast<std::uint64_t>(s.sample_count) - 1;
    if (pairs > 0 && s.sum_products / pairs > largest * largest)
        return bad;
    // A single sample has no neighbour, so it can have no product.
    if (pairs == 0 && s.sum_products != 0)
        return bad;
    return StateBytesError::none;
}

// Checked from the outside in: mark, version, size, checksum, then fields. `piece` is assigned
// only on success and keeps its old value after an error.
StateBytesError state_from_bytes(const std::uint8_t* bytes, std::size_t size, PieceState& piece)
{
    if (size == 0)
        return StateBytesError::truncated;
    // A short input that agrees with the mark so far, such as "VU", is truncated; "VA" is foreign.
    if (size < sizeof magic || std::memcmp(bytes, magic, sizeof magic) != 0)
        return size < sizeof magic && std::memcmp(bytes, magic, size) == 0 ? StateBytesError::truncated
                                                                        : StateBytesError::foreign;
    // Asked before the size, as a newer format may have another length.
    if (size >= 6 && get(bytes + 4, 2) > state_bytes_version)
        return StateBytesError::newer_version;
    if (size != state_bytes_size)
        return StateBytesError::truncated;
    if (get(bytes + 4, 2) != state_bytes_version)
        return StateBytesError::foreign;  // version 0 was never written
    if (crc32_of(bytes, checksum_at) != static_cast<std::uint32_t>(get(bytes + checksum_at, 4)))
        return StateBytesError::corrupted;

    PieceState read;
    SampleStats& s = read.stats;
    s.bit_mode = bytes[6];
    read.fold = bytes[7];
    read.offset = get(bytes + 8, 8);
    s.sample_count = static_cast<std::int64_t>(get(bytes + 16, 8));
    s.points = static_cast<std::int64_t>(get(bytes + 24, 8));
    s.points_inside = static_cast<std::int64_t>(get(bytes + 32, 8));
    s.sum_products = get(bytes + 40, 8);
    s.first_pending = bytes[48];
    s.first_sample = bytes[49];
    s.previous_sample = bytes[50];
    s.point_fill = bytes[51];
    s.phase = bytes[52];
    s.lead_fill = bytes[53];
    if (s.point_fill > 6 || s.lead_fill > 6 || bytes[66] != 0 || bytes[67] != 0)
        return StateBytesError::inconsistent;
    std::memcpy(s.point_bytes, bytes + 54, sizeof s.point_bytes);
    std::memcpy(s.lead_bytes, bytes + 60, sizeof s.lead_bytes);
    for (int v = 0; v < 256; ++v)
        s.value_counts[v] = static_cast<std::int64_t>(get(bytes + counts_at + 8 * static_cast<std::size_t>(v), 8));
    // This must pass before the state is written again, because state_to_bytes uses the fills as
    // copy lengths.
    if (const StateBytesError e = check_piece_state(read); e != StateBytesError::none)
        return e;
    // Only the bytes state_to_bytes writes: one state, one form.
    std::uint8_t again[state_bytes_size];
    // A nonzero byte past point_fill can have a matching checksum and pass the field checks, but
    // it comes back as zero here and is refused.
    state_to_bytes(read, again);
    if (std::memcmp(again, bytes, state_bytes_size) != 0)
        return StateBytesError::inconsistent;
    piece = read;
    return StateBytesError::none;
}
