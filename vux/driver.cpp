// Opens the input and turns a failed read into its message; the reading
// itself is the core's (read.h). Standard input is read byte for byte, like a file.
#include "driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "read.h"

namespace {

const char* reason(const ReadResult& result)
{
    return result.kind == ReadResult::Kind::changed ? "File shrank while it was read"
                                                    : std::strerror(result.error);
}

void print_read_error(const char* file_name, const ReadResult& error)
{
    if (file_name != nullptr)
        std::printf("Cannot read file %s: %s\n", file_name, reason(error));
    else
        std::printf("Cannot read standard input: %s\n", reason(error));
}

}  // namespace

bool analyse_input(const char* file_name, const Options& options, int threads, SampleStats& state)
{
    int fd = STDIN_FILENO;
    if (file_name != nullptr) {
        fd = open(file_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::printf("Cannot open file %s\n", file_name);
            return false;
        }
    }
    // A read error is a failure, not an end of file: figures for part of the
    // data would pass for figures of the whole.
    const ReadResult error = read_input(fd, options, threads, state);
    close(fd);
    if (!error.ok()) {
        print_read_error(file_name, error);
        return false;
    }
    return true;
}
