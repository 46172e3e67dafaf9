// The file "pad.txt" and padgen's message line.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* pad_file_name = "pad.txt";

// Creates or opens pad.txt in the current directory and leaves exactly the
// block in it. Returns 0, or the errno of the step that failed; a regular
// file that was already emptied or partly written is then removed.
int write_pad_file(const std::uint8_t* block, std::size_t n);

// Writes `text` and the two bytes 13 and 10 to standard output. Returns 0 or
// the errno of the failed write.
int write_line(const char* text);
