// A file name may hold any bytes but NUL; these functions write it so that
// every output stays valid whatever it holds.
//
// - JSON: a string in quotes; '"' and '\' escaped, control bytes as \n, \t
//   and the like or \u00XX, well-formed UTF-8 kept as it is, and each byte
//   that is not part of a well-formed UTF-8 sequence as \ufffd.
// - CSV: always one quoted field (RFC 4180), '"' doubled; control bytes,
//   line ends among them, kept as they are, and each byte that is not part of
//   a well-formed UTF-8 sequence as U+FFFD, so that the output is UTF-8.
// - For a person (the table, the picture's title and the messages): control
//   bytes, the two bytes of a C1 control (U+0080 to U+009F) and bytes outside
//   well-formed UTF-8 as \xHH, the rest as it is.
#pragma once

#include <string>
#include <string_view>

std::string json_string(std::string_view name);
std::string csv_field(std::string_view name);
std::string readable_name(std::string_view name);
// An input's name in a message: "standard input" for "-".
std::string shown_input(const char* name);

// The length of the well-formed UTF-8 sequence that starts `text`, or 0 when
// its first byte starts none (overlong forms, surrogates and code points past
// U+10FFFF are not well formed).
std::size_t utf8_sequence_length(std::string_view text);
