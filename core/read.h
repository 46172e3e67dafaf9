// Reading an open input into accumulator states: on one thread; in pieces
// of a regular file on several threads; or, for a pipe, a socket or a
// device, with the calling thread reading into a ring of buffers while
// others analyse them. Every way gives the states that one sequential read
// of the input gives. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks.h"
#include "read_result.h"
#include "stats.h"
#include "types.h"

// The smallest piece of a regular file that a thread of its own is worth;
// files below two pieces are read on one thread.
inline constexpr std::size_t min_piece_size = std::size_t{12288} << 9;  // 6 MiB
static_assert(min_piece_size % 4096 == 0);
// One read of a file on one thread, and a buffer of the ring for streams.
inline constexpr std::size_t file_read_size = std::size_t{1} << 18;       // 256 KiB
inline constexpr std::size_t stream_buffer_size = std::size_t{6} << 17;   // 768 KiB
// A read of a pipe is never asked to fill less than a page: a pipe in packet
// mode drops what does not fit of a packet, and a packet is at most a page.
inline constexpr std::size_t page_size = 4096;
static_assert(file_read_size % page_size == 0 && stream_buffer_size % page_size == 0);

// How an input was read, for the tests to see.
enum class ReadPath { sequential, file_pieces, stream_ring };
struct ReadTrace {
    ReadPath path = ReadPath::sequential;
    int threads = 1;  // the threads that read or analyse: the calling one when it reads
};

// Reads `fd` from its current position to its end into `state`, which this
// begins in the options' mode, folding letters when the options say so, on
// at most `threads` threads (1 reads on the calling thread alone). A
// non-blocking descriptor is waited on; an interrupted read is made again,
// and a short one is read on. Returns done, failed with the errno of the
// read that failed (EMSGSIZE for a message longer than a buffer, ENOMEM when
// not even one thread's memory can be had) or changed; on failure `state`
// holds no figures worth printing, whatever was read before the failure.
ReadResult read_input(int fd, const Options& options, int threads, SampleStats& state,
               ReadTrace* trace = nullptr);

// read_blocks, with a way to see the path it took.
ReadResult read_blocks_traced(int fd, const Options& options, int threads, std::uint64_t block_size,
                       const BlockHandler& on_block, SampleStats& whole, ReadTrace* trace,
                       std::uint64_t limit = no_limit, double verdict_alpha = 0.0);

// Moves `fd` `count` bytes on from where it stands: a regular file by
// seeking, to its end at the most (also when it stands past its end and
// `count` is 0); a block device by seeking; a socket of
// messages by dropping whole messages; anything else by reading and
// dropping the bytes, waiting on a non-blocking descriptor. An input that
// ends first is no failure; the reading that follows then finds nothing.
// Returns done, failed with the errno of the seek or read that failed, or
// offset_in_message when the bytes to skip end inside a message: a message
// is read whole or not at all.
ReadResult skip_input(int fd, std::uint64_t count);
