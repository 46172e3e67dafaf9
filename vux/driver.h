// The input side of vux: opening the input, reading it to its end, folding,
// counting occurrences and feeding the accumulator.
#pragma once

#include "types.h"

// Reads the named file, or standard input when `file_name` is null, to its
// end, feeding the accumulator, and fills `counts` from the accumulator's
// histogram: eight bit counts per byte in bit mode, one value count in byte
// mode. On failure prints its message and returns false.
bool analyse_input(const char* file_name, const Options& options, OccurrenceCounts& counts);

// Flushes and closes standard output; a failed write turns `status` into 2,
// with a message on the error stream, the only channel left.
int finish_output(int status);
