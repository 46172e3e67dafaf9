// A byte buffer in front of a file descriptor, or of a string in memory:
// records are formatted into it with std::to_chars and written in large
// pieces, never a number at a time. After the first failed write it keeps the
// error and writes nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

struct Output {
    int fd = -1;
    std::string* text = nullptr;  // when set, flushing appends here instead
    int error = 0;  // errno of the first failed write, or 0
    // When set, called before each write to `fd`: the progress line is
    // cleared off a terminal that the records go to as well.
    void (*before_write)(void* context) = nullptr;
    void* before_write_context = nullptr;
    std::size_t used = 0;
    static constexpr std::size_t capacity = std::size_t{1} << 16;
    char data[capacity];
};

// Room for the longest item appended in one piece: a number.
inline constexpr std::size_t output_slack = 64;

void output_flush(Output& out);

// Makes room for `n` more bytes (n at most output_slack) and returns where
// they go.
inline char* output_room(Output& out, std::size_t n)
{
    if (out.used + n > Output::capacity)
        output_flush(out);
    return out.data + out.used;
}

// Copies `text`; the common short piece that fits goes in with one copy.
void output_long_text(Output& out, std::string_view text);
inline void output_text(Output& out, std::string_view text)
{
    if (out.used + text.size() <= Output::capacity) {
        std::memcpy(out.data + out.used, text.data(), text.size());
        out.used += text.size();
        return;
    }
    output_long_text(out, text);
}
inline void output_char(Output& out, char c)
{
    *output_room(out, 1) = c;
    ++out.used;
}
void output_unsigned(Output& out, std::uint64_t value);
// Shortest text that reads back as the same double.
void output_double(Output& out, double value);
// `decimals` digits after the point.
void output_fixed(Output& out, double value, int decimals);
// `text` right-aligned in a field of `width` characters.
void output_padded(Output& out, std::string_view text, std::size_t width);
