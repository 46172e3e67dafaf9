// The three ways the reading feeds chunks to the merger: the calling thread
// alone, threads reading pieces of a regular file, and the calling thread
// reading a stream into a ring of buffers that other threads analyse. Each
// gives the merger the chunks of the input in order, so all three give the
// same states.
#pragma once

#include <optional>

#include "chunks.h"
#include "read.h"
#include "source.h"

namespace reading {

// Reads and analyses on the calling thread alone, from where `src` stands
// to its end.
ReadResult read_sequential(const Plan& plan, Source& src, Merger& merger);

// Reads the plan's expected bytes of a regular file in pieces on up to
// `threads` threads. Returns nothing when the threads or memory for pieces
// could not be had and nothing has been read, so that the caller reads the
// file another way; otherwise how the reading ended.
std::optional<ReadResult> read_file_pieces(const Plan& plan, Source& src, int threads, Merger& merger, ReadTrace& trace);

// Reads a stream into a ring of buffers that up to `threads` - 1 threads
// analyse. Returns nothing when the threads or memory for a ring could not
// be had, or the blocks or messages do not suit one, and nothing has been
// read; otherwise how the reading ended.
std::optional<ReadResult> read_stream(const Plan& plan, Source& src, int threads, Merger& merger, ReadTrace& trace);

}  // namespace reading
