// The input side of vux: opening the input, the number of threads, reading
// it to its end into an accumulator state, and the messages of failure.
#pragma once

#include "stats.h"
#include "types.h"

// The most threads a run uses, whatever VUX_THREADS asks for: each holds a
// read buffer, and past this many the memory bus is the limit anyway.
inline constexpr int max_threads = 64;

// The threads a run uses: `setting` (the value of VUX_THREADS, or null) when
// it is a positive decimal integer, at most max_threads; otherwise `cpus`.
int thread_count(const char* setting, int cpus);
// The CPUs this process may run on.
int available_cpus();

// Reads the named file, or standard input when `file_name` is null, to its
// end into `state`, on up to `threads` threads. On failure prints its message
// and returns false.
bool analyse_input(const char* file_name, const Options& options, int threads, SampleStats& state);

// Flushes and closes standard output; a failed write turns `status` into 2,
// with a message on the error stream, the only channel left.
int finish_output(int status);
