// Reads the input in large blocks with read(2): a pipe, a character device
// and a file are all read byte for byte, with no text-mode translation.
#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fold.h"
#include "stats.h"

namespace {

constexpr std::size_t block_size = std::size_t{1} << 20;
// vux allocates nothing: one fixed block serves the whole run.
std::uint8_t g_block[block_size];

void print_read_error(const char* file_name, int error)
{
    if (file_name != nullptr)
        std::printf("Cannot read file %s: %s\n", file_name, std::strerror(error));
    else
        std::printf("Cannot read standard input: %s\n", std::strerror(error));
}

}  // namespace

bool analyse_input(const char* file_name, const Options& options, OccurrenceCounts& counts)
{
    int fd = STDIN_FILENO;
    if (file_name != nullptr) {
        fd = open(file_name, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::printf("Cannot open file %s\n", file_name);
            return false;
        }
    }

    stats_begin(options.bit_mode);
    for (;;) {
        const ssize_t got = read(fd, g_block, block_size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // A read error is a failure, not an end of file: figures for part
            // of the data would pass for figures of the whole.
            const int error = errno;
            close(fd);
            print_read_error(file_name, error);
            return false;
        }
        if (got == 0)
            break;
        const auto length = static_cast<std::size_t>(got);
        if (options.fold) {
            for (std::size_t k = 0; k < length; ++k)
                g_block[k] = lower_letter(g_block[k]);
        }
        stats_add(g_block, got);
    }
    close(fd);
    stats_occurrences(counts);
    return true;
}

int finish_output(int status)
{
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int error = errno;
    if (std::fclose(stdout) != 0 || failed) {
        std::fprintf(stderr, "vux: cannot write standard output: %s\n",
                     std::strerror(failed ? error : errno));
        return 2;
    }
    return status;
}
