// The byte count from the command tail: the size text rules and the size rule.
#pragma once

#include <cstdint>

#include "extended.h"

inline constexpr std::int32_t default_pad_size = 1048576;

// Reads the leading number of a text: decimal with an optional fraction and
// exponent, or a "&" radix form (&H hex, &O or &Q octal, &B binary). A text
// without a number gives 0.
extended parse_number(const char* text);

struct PadSize {
    std::int32_t n;           // what the run will write; below 1 is out of range
    bool is_default;          // no usable count in the tail
};
// Rounds half to even, keeps the low 32 bits, and turns 0 into the default.
PadSize size_from_number(extended v);
