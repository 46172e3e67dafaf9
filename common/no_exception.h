// The end of a program that the C++ library could not report a failed
// allocation in. Under a memory limit that barely lets a program start, the
// library cannot even make the exception that says an allocation failed,
// and ends the program through std::terminate with no exception.
#pragma once

// Makes that end, and only that one, write `message` (a line, kept as it
// is) to the descriptor `fd`, remove the new file named with
// set_file_to_remove if there is one, and exit with status 2 rather than by
// a signal. Any other end by terminate aborts as before. Call it first in
// main.
void end_without_exceptions_by(int fd, const char* message);
