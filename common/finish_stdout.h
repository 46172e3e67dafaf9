// The end of a program whose output went through stdio's standard output.
#pragma once

// Flushes and closes standard output; a failed write, noticed now or
// earlier, turns `status` into 2, with "`program`: cannot write standard
// output: " and the reason on the error stream, the only channel left.
int finish_stdout(const char* program, int status);
