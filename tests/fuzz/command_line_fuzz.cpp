// Random argument vectors: the scanner never crashes and the command line
// always ends in the usage text (status 0), a message with the usage text
// (status 2), or the go-ahead to read one file or standard input.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "options.h"

namespace {

std::string captured(void (*print)(std::FILE*))
{
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    print(out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string usage = captured(print_usage);
    // Arguments are the input split at NUL bytes, at most 16 of them.
    std::vector<std::string> args = {"vux"};
    std::string current;
    for (std::size_t i = 0; i < size && args.size() < 17; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (!current.empty() && args.size() < 17)
        args.push_back(current);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    char* buffer = nullptr;
    std::size_t length = 0;
    std::FILE* out = open_memstream(&buffer, &length);
    next_option_reset();
    Options options;
    const char* file_name = nullptr;
    const int status = scan_command_line(argc, argv.data(), options, file_name, out);
    std::fclose(out);
    const std::string printed(buffer, length);
    std::free(buffer);

    check(status == -1 || status == 0 || status == 2, "unexpected status");
    if (status == 0)
        check(printed == usage, "status 0 without the usage text");
    if (status == 2)
        check(printed == "Duplicate file name.\n" + usage, "status 2 without its message");
    if (status == -1) {
        check(printed.empty(), "printed while going ahead");
        check(file_name == nullptr || file_name == argv[static_cast<std::size_t>(argc - 1)],
              "the file is not the last argument");
        for (const std::int16_t flag : {options.bit_mode, options.counts, options.fold, options.terse})
            check(flag == 0 || flag == 1, "a flag is neither 0 nor 1");
    }
    return 0;
}
