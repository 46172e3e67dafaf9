// Escaping a file name for JSON, CSV and a person.
#include "names.h"

#include <cstdint>

namespace {

// Each of the three writers walks a name from front to back. It asks utf8_sequence_length how many
// bytes belong together, copies or escapes that piece, and goes on behind it. A result of 0 means
// that one byte is replaced or escaped and the scan resumes at the very next byte, so one bad byte
// never swallows the good ones after it.
constexpr char hex_digits[] = "0123456789abcdef";
constexpr std::string_view replacement_utf8 = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

// Reads the first byte unchecked, so `text` must not be empty; the writers below call it only
// while bytes remain.
std::size_t utf8_sequence_length(std::string_view text)
{
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t b0 = byte(0);
    if (b0 < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;  // the range of the second byte, which rules out
    std::uint8_t high = 0xBF;  // overlong forms, surrogates and > U+10FFFF
    // C0 and C1 could start only overlong forms and 80 to BF only continue a sequence, so these
    // fall through to the last branch and give 0.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0)
            low = 0xA0;
        // ED A0 80 would be the surrogate U+D800, hence the upper limit of 9F.
        if (b0 == 0xED)
            high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0)
            low = 0x90;
        if (b0 == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // The size is tested first, which keeps byte(1) inside `text`: a name that ends in a lone E2
    // gives 0 here.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(k) < 0x80 || byte(k) > 0xBF)
            return 0;
    }
    return length;
}

std::string json_string(std::string_view name)
{
    std::string out = "\"";
    while (!name.empty()) {
        const auto c = static_cast<std::uint8_t>(name[0]);
        const std::size_t n = utf8_sequence_length(name);
        if (n == 0) {
            out.append("\\ufffd");
            name.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            switch (c) {
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.append("\\u00");
                out.push_back(hex_digits[c >> 4]);
                out.push_back(hex_digits[c & 15]);
            }
        } else {
            out.append(name.substr(0, n));
        }
        name.remove_prefix(n);
    }
    out.push_back('"');
    return out;
}

std::string csv_field(std::string_view name)
{
    std::string out = "\"";
    while (!name.empty()) {
        const std::size_t n = utf8_sequence_length(name);
        if (n == 0) {
            out.append(replacement_utf8);
            name.remove_prefix(1);
            continue;
        }
        if (name[0] == '"')
            out.push_back('"');
        out.append(name.substr(0, n));
        name.remove_prefix(n);
    }
    out.push_back('"');
    return out;
}

std::string readable_name(std::string_view name)
{
    std::string text;
    while (!name.empty()) {
        const auto c = static_cast<std::uint8_t>(name[0]);
        const std::size_t n = utf8_sequence_length(name);
        // The C1 controls, U+0080 to U+009F, act on a terminal as the C0
        // ones do; their two bytes are shown like any other control byte.
        const bool c1_control = n == 2 && c == 0xC2 && static_cast<std::uint8_t>(name[1]) < 0xA0;
        if (n == 0 || c < 0x20 || c == 0x7F || c1_control) {
            text += "\\x";
            text += hex_digits[c >> 4];
            text += hex_digits[c & 15];
            // One byte a round is enough for a C1 control: C2 85 gives \xc2, then the 85 left over
            // starts no sequence and gives \x85.
            name.remove_prefix(1);
            continue;
        }
        text.append(name.substr(0, n));
        name.remove_prefix(n);
    }
    return text;
}

std::string shown_input(const char* name)
{
    return std::string_view(name) == "-" ? "standard input" : readable_name(name);
}
