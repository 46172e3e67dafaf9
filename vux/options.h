// The command line of vux: the option scanner, the usage text and the
// handling of the arguments left after the options.
#pragma once

#include <cstdint>
#include <cstdio>

#include "types.h"

// The letters the scanner accepts; every other letter comes back as '?'.
inline constexpr const char* option_letters = "bcftu?BCFTU";

// Returns the next option letter, '?' for a letter outside `letters`, or -1
// once the options are over. Its position lives for the whole run.
std::int16_t next_option(int argc, char* const* argv, const char* letters);
// Puts the scanner back at its start, for a second command line in one
// process (the tests have many).
void next_option_reset();
// Index of the first argument that is not an option, once next_option has
// returned -1.
int next_option_index();

void print_usage(std::FILE* out);

// Scans the options into `options` and finds the input. Returns -1 when the
// run goes on to read `file_name` (null for standard input); otherwise the
// exit status of a run that ends here, its usage text or message printed on
// `out`.
int scan_command_line(int argc, char* const* argv, Options& options, const char*& file_name,
                      std::FILE* out);
