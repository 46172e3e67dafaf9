// A state of one piece of an input as bytes that another process or another
// machine reads back: a fixed size, every field little-endian whatever the
// host, a version, and a checksum. Reading back checks every rule a state
// made by the accumulator keeps, so that bytes that were truncated,
// corrupted, written by something else or by a later version are refused
// and never become a state the kernels or the merge could misread.
//
// The layout of version 2 (offsets in bytes; integers little-endian):
//
//     0     4  the magic "VUXS"
//     4     2  the version, 2
//     6     1  bit_mode, 0 or 1
//     7     1  fold, 0 or 1
//     8     8  offset: where the piece begins in the whole input, in bytes
//    16    16  sample_count
//    32     8  points
//    40     8  points_inside
//    48    16  sum_products
//    64     1  first_pending
//    65     1  first_sample
//    66     1  previous_sample
//    67     1  point_fill
//    68     1  phase
//    69     1  lead_fill
//    70     6  point_bytes, zero past point_fill
//    76     6  lead_bytes, zero past lead_fill
//    82     6  zero
//    88    16  count_high[0..1]: the high 64 bits of the counts of 0 and 1
//   104  2048  value_counts[0..255], their low 64 bits
//  2152     4  CRC-32 (the one of zlib and PNG) of bytes 0 to 2151
//
// Version 1, which is still read, is 2120 bytes: sample_count, points,
// points_inside and sum_products in 8 bytes each at 16, 24, 32 and 40, the
// one-byte fields from 48 to 53, point_bytes at 54, lead_bytes at 60, two
// zero bytes, no count_high, the counts at 68 and the CRC-32 at 2116.
//
// A state's bytes are the same for every way of reaching it, so that equal
// bytes mean equal states.
#pragma once

#include <cstddef>
#include <cstdint>

#include "stats.h"

// The state of a piece of an input, and where the piece lies: what a state
// needs besides its sums to be merged with its neighbours and no others.
struct PieceState {
    SampleStats stats;
    std::int16_t fold = 0;     // the letters were folded before they were added
    std::uint64_t offset = 0;  // where the piece begins; stats began at offset % point_size
};

inline constexpr std::uint16_t state_bytes_version = 2;
inline constexpr std::size_t state_bytes_size = 2156;
// The size of the first version's bytes, which are still read.
inline constexpr std::size_t state_bytes_v1_size = 2120;

// Why bytes were refused.
enum class StateBytesError {
    none,
    truncated,      // not the size of any version's bytes
    foreign,        // no "VUXS": not a state's bytes at all
    newer_version,  // written by a later version of the format
    corrupted,      // the checksum does not match
    inconsistent,   // the checksum matches, but the fields break a rule no state breaks
};

// What a person reads for each error, a sentence without a full stop.
const char* state_bytes_error_text(StateBytesError error);

// The bytes of `piece`, which must be a state the accumulator made.
void state_to_bytes(const PieceState& piece, std::uint8_t (&out)[state_bytes_size]);

// Reads `size` bytes of either version back into `piece`; on an error
// `piece` is left as it was.
StateBytesError state_from_bytes(const std::uint8_t* bytes, std::size_t size, PieceState& piece);

// The rules every state the accumulator makes keeps, given where its piece
// begins: inconsistent when one is broken. state_from_bytes applies them.
// Besides the counts, the points and the samples kept, they bound the sum
// of neighbour products by what the counts allow, so that a state read
// back always gives a serial correlation between -1 and 1.
StateBytesError check_piece_state(const PieceState& piece);

// The bytes a piece of `length` bytes covers, from its sample count.
inline std::uint64_t piece_length(const SampleStats& s)
{
    return static_cast<std::uint64_t>(s.bit_mode ? s.sample_count / 8 : s.sample_count);
}

// CRC-32 with the reflected polynomial 0xEDB88320, as zlib computes it.
std::uint32_t crc32_of(const std::uint8_t* bytes, std::size_t size);
