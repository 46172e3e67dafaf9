// The input side of vux: opening the input, reading
// it to its end into an accumulator state, and the messages of failure.
#pragma once

#include "stats.h"
#include "threads.h"
#include "types.h"

// Reads the named file, or standard input when `file_name` is null, to its
// end into `state`, on up to `threads` threads. On failure prints its message
// and returns false.
bool analyse_input(const char* file_name, const Options& options, int threads, SampleStats& state);
