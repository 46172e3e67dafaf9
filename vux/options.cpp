// Option scanning in the manner of the classic getopt, without option values:
// letters may be combined (-bc), a lone - is skipped, and the first argument
// that does not begin with '-' ends the options.
#include "options.h"

#include <cstdio>
#include <cstring>

#include "fold.h"

#ifndef VUX_HOMEPAGE
#define VUX_HOMEPAGE "https://example.org/vux"
#endif

namespace {

// Starts at 1 to pass over the program name. It moves on as soon as an argument is opened, so it
// names the argument after the one whose letters are being read.
int g_option_index = 1;
// Null means the next call must open a new argument. Otherwise it points at an unread letter,
// never at the terminator, between calls.
const char* g_letter_cursor = nullptr;

}  // namespace

std::int16_t next_option(int argc, char* const* argv, const char* letters)
{
    while (g_letter_cursor == nullptr) {
        if (g_option_index >= argc || argv[g_option_index][0] != '-')
            return -1;
        g_letter_cursor = argv[g_option_index] + 1;
        ++g_option_index;
        if (*g_letter_cursor == '\0')
            g_letter_cursor = nullptr;  // a lone - is consumed and skipped
    }
    // Going through unsigned char keeps a byte above 127 positive, so no letter returned can be
    // taken for the -1 that ends the options.
    const unsigned char letter = static_cast<unsigned char>(*g_letter_cursor++);
    // Dropping the cursor after the last letter sends the next call to a new argument: -bc gives
    // b, then c, then whatever follows.
    if (*g_letter_cursor == '\0')
        g_letter_cursor = nullptr;
    for (const char* p = letters; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) == letter)
            return letter;
    }
    return '?';
}

void next_option_reset()
{
    g_option_index = 1;
    g_letter_cursor = nullptr;
}

int next_option_index() { return g_option_index; }

void print_usage(std::FILE* out)
{
    std::fprintf(out, "vux --  Calculate entropy of file.  Call");
    std::fprintf(out, "\n        with vux [options] [input-file]");
    std::fprintf(out, "\n");
    std::fprintf(out, "\n        Options:   -b   Treat input as a stream of bits");
    std::fprintf(out, "\n                   -c   Print occurrence counts");
    std::fprintf(out, "\n                   -f   Fold upper to lower case letters");
    std::fprintf(out, "\n                   -u   Print this message\n");
    std::fprintf(out, "\nWritten by the vux developers.");
    std::fprintf(out, "\n   %s", VUX_HOMEPAGE);
    std::fprintf(out, "\n   %s\n", "October 20th, 1998");
}

int scan_command_line(int argc, char* const* argv, Options& options, const char*& file_name,
                      std::FILE* out)
{
    options = Options{};
    file_name = nullptr;
    for (;;) {
        const std::int16_t option = next_option(argc, argv, option_letters);
        if (option == -1)
            break;
        // The scanner accepts both cases of each letter but the labels are lower case only, hence
        // the folding. A '?' falls to the default and ends the run with status 0.
        switch (lower_letter(static_cast<std::uint8_t>(option))) {
        case 'b': options.bit_mode = 1; break;
        case 'c': options.counts = 1; break;
        case 'f': options.fold = 1; break;
        case 't': options.terse = 1; break;
        default:  // u, ? and every letter outside the set
            print_usage(out);
            return 0;
        }
    }
    // For "vux -bc data", argc is 3 and the index stops at 2, leaving 1. For "vux data -b" it
    // stops at 1, leaving 2, so an option after the file name is refused as a second name.
    const int left = argc - next_option_index();
    if (left >= 2) {
        std::fprintf(out, "Duplicate file name.\n");
        print_usage(out);
        return 2;
    }
    if (left == 1)
        file_name = argv[next_option_index()];
    return -1;
}
