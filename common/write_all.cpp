// Writing a run of bytes whole.
#include "write_all.h"

#include <cerrno>
#include <unistd.h>

int write_all(int fd, const void* bytes, std::size_t n)
{
    const auto* p = static_cast<const unsigned char*>(bytes);
    while (n > 0) {
        const ssize_t wrote = write(fd, p, n);
        // A signal came before any byte was written, so the same write is repeated.
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno;
        // Zero sets no errno, and retrying it could loop without end.
        if (wrote == 0)
            return EIO;
        p += wrote;
        n -= static_cast<std::size_t>(wrote);
    }
    return 0;
}
