// Writing the buffer out, and the numbers, formatted in place.
#include "output.h"

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unistd.h>

void output_flush(Output& out)
{
    std::size_t done = 0;
    while (out.error == 0 && done < out.used) {
        const ssize_t n = write(out.fd, out.data + done, out.used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            out.error = n < 0 ? errno : EIO;
        else
            done += static_cast<std::size_t>(n);
    }
    out.used = 0;
}

void output_text(Output& out, std::string_view text)
{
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
    char* const first = output_room(out, output_slack);
    const auto [end, ec] = std::to_chars(first, first + output_slack, value);
    assert(ec == std::errc{});
    out.used += static_cast<std::size_t>(end - first);
}

void output_double(Output& out, double value)
{
    char* const first = output_room(out, output_slack);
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
