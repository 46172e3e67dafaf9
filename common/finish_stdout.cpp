// Standard output flushed and closed, its failure reported.
#include "finish_stdout.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int finish_stdout(const char* program, int status)
{
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    const int error = errno;  // the flush's reason, before fclose may change it
    if (std::fclose(stdout) != 0 || failed) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", program,
                     std::strerror(failed ? error : errno));
        return 2;
    }
    return status;
}
