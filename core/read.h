// Reading an open input into an accumulator state: on one thread; in pieces
// of a regular file on several threads; or, for a pipe or a device, with one
// thread reading into a ring of buffers while others analyse them. Every way
// gives the state that one sequential read of the input gives. Nothing here
// prints.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "stats.h"
#include "types.h"

// What read_input returns besides 0 and an errno value: a regular file read
// in pieces ended before its size said, so the pieces would leave a hole.
inline constexpr int input_changed = -1;

// The smallest piece of a regular file that a thread of its own is worth;
// files below two pieces are read on one thread. A multiple of six bytes, so
// that no Monte Carlo point straddles two pieces, and of the page size.
inline constexpr std::size_t min_piece_size = std::size_t{12288} << 9;  // 6 MiB
static_assert(min_piece_size % point_size == 0 && min_piece_size % 4096 == 0);
// A buffer of the ring for pipes and devices; also a multiple of six bytes.
inline constexpr std::size_t stream_buffer_size = std::size_t{6} << 17;  // 768 KiB
static_assert(stream_buffer_size % point_size == 0);

// Reads `fd` from its current position to its end into `state`, which this
// begins in the options' mode, folding letters when the options say so, on
// at most `threads` threads (1 reads on the calling thread alone). A
// non-blocking descriptor is waited on. Returns 0, the errno of the read that
// failed, or input_changed; on failure `state` holds no figures worth
// printing.
int read_input(int fd, const Options& options, int threads, SampleStats& state);

// The part of read_input for a regular file of two pieces or more: adds the
// `length` bytes from offset `start` on, in pieces on up to `threads`
// threads, to `state`. Returns input_changed when the file ends sooner.
int read_file_pieces(int fd, off_t start, std::size_t length, const Options& options, int threads,
                     SampleStats& state);
