// Writing a run of bytes whole to a descriptor, for padgen's pad and
// message line and for vuxmap's output and progress line.
#pragma once

#include <cstddef>

// Writes all `n` bytes, taking as many writes as the descriptor needs and
// going on after a signal. Returns 0, or the errno of the write that failed
// (EIO for one that wrote nothing).
int write_all(int fd, const void* bytes, std::size_t n);
