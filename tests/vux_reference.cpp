// The straightforward design of vux, for the tests and the benchmark to
// compare the program against: the same command line, then one buffered getc,
// one fold and one per-byte reference step per byte, on one thread, and the
// same report. Reads the named file or standard input.
#include <cstdio>

#include "fold.h"
#include "options.h"
#include "report.h"
#include "stats.h"

int main(int argc, char** argv)
{
    Options options;
    const char* file_name = nullptr;
    if (const int status = scan_command_line(argc, argv, options, file_name, stdout); status >= 0)
        return status;
    std::FILE* in = file_name != nullptr ? std::fopen(file_name, "rb") : stdin;
    if (in == nullptr) {
        std::printf("Cannot open file %s\n", file_name);
        return 2;
    }
    SampleStats state;
    stats_begin(state, options.bit_mode);
    for (int c; (c = std::getc(in)) != EOF;) {
        const std::uint8_t b = options.fold ? lower_letter(static_cast<std::uint8_t>(c))
                                            : static_cast<std::uint8_t>(c);
        stats_add_reference(state, &b, 1);
    }
    const bool failed = std::ferror(in) != 0;
    std::fclose(in);
    if (failed || state.sample_count == 0)
        return 2;
    print_report(stdout, options, state, stats_finish(state));
    return 0;
}
