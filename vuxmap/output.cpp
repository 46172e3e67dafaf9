// Writing the buffer out, and the numbers, formatted in place.
#include "output.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>

#include "write_all.h"

namespace {

// Writes `length` bytes unless an earlier write failed.
void write_out(Output& out, const char* bytes, std::size_t length)
{
    if (out.error != 0 || length == 0)
        return;
    if (out.before_write != nullptr)
        out.before_write(out.before_write_context);
    out.error = write_all(out.fd, bytes, length);
}

// Writes the whole buffer.
void flush_all(Output& out)
{
    if (out.text != nullptr)
        out.text->append(out.data, out.used);
    else
        write_out(out, out.data, out.used);
    out.used = 0;
}

}  // namespace

void output_flush(Output& out)
{
    if (out.text != nullptr || out.before_write == nullptr) {
        flush_all(out);
        return;
    }
    // The records share a terminal with the progress line, which is drawn
    // from the start of a line: only whole lines go out, and the part of a
    // line after the last one waits for the next flush, unless it would
    // take half the buffer.
    const void* const last = memrchr(out.data, '\n', out.used);
    const std::size_t whole =
        last == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(last) - out.data) + 1;
    if (out.used - whole >= Output::capacity / 2) {
        flush_all(out);
        return;
    }
    write_out(out, out.data, whole);
    std::memmove(out.data, out.data + whole, out.used - whole);
    out.used -= whole;
}

void output_long_text(Output& out, std::string_view text)
{
    // A piece of a buffer's size or more goes out as it is, uncopied.
    if (text.size() >= Output::capacity) {
        flush_all(out);
        if (out.text != nullptr)
            out.text->append(text);
        else
            write_out(out, text.data(), text.size());
        return;
    }
    while (!text.empty()) {
        if (out.used == Output::capacity)
            output_flush(out);
        const std::size_t n = std::min(text.size(), Output::capacity - out.used);
        std::memcpy(out.data + out.used, text.data(), n);
        out.used += n;
        text.remove_prefix(n);
    }
}

void output_unsigned(Output& out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, well inside output_slack.
    char* const first = output_room(out, output_slack);
    const auto [end, ec] = std::to_chars(first, first + output_slack, value);
    assert(ec == std::errc{});
    out.used += static_cast<std::size_t>(end - first);
}

void output_double(Output& out, double value)
{
    char* const first = output_room(out, output_slack);
    // The shortest form of a double takes at most 24 characters, as it switches to an exponent
    // when that is shorter.
    const auto [end, ec] = std::to_chars(first, first + output_slack, value);
    assert(ec == std::errc{});
    out.used += static_cast<std::size_t>(end - first);
}

void output_fixed(Output& out, double value, int decimals)
{
    char* const first = output_room(out, output_slack);
    const auto [end, ec] =
        std::to_chars(first, first + output_slack, value, std::chars_format::fixed, decimals);
    assert(ec == std::errc{});  // only for figures and coordinates of modest size
    out.used += static_cast<std::size_t>(end - first);
}

void output_padded(Output& out, std::string_view text, std::size_t width)
{
    // A text wider than the field gets no padding and is written in full. The width counts bytes,
    // not characters.
    for (std::size_t k = text.size(); k < width; ++k)
        output_char(out, ' ');
    output_text(out, text);
}
