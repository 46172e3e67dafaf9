// Writing with plain file descriptors: no buffering or translation stands
// between the block and the file.
#include "pad_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int write_all(int fd, const std::uint8_t* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t wrote = write(fd, data, n);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno;
        if (wrote == 0)
            return EIO;
        data += wrote;
        n -= static_cast<std::size_t>(wrote);
    }
    return 0;
}

}  // namespace

int write_pad_file(const std::uint8_t* block, std::size_t n)
{
    // Not truncated on open: a FIFO or a device is written as it is, and a
    // regular file is emptied only once it is ours.
    const int fd = open(pad_file_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        return error;
    }
    const bool regular = S_ISREG(st.st_mode);
    int error = 0;
    if (regular) {
        // Another padgen writing the same file waits for this one.
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (ftruncate(fd, 0) != 0) {
            error = errno;
            close(fd);
            return error;
        }
    }
    error = write_all(fd, block, n);
    if (error == 0 && regular && ftruncate(fd, static_cast<off_t>(n)) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0 && regular)
        unlink(pad_file_name);  // no half-written pad may pass for a whole one
    return error;
}

int write_line(const char* text)
{
    std::string line(text);
    line += "\r\n";
    return write_all(STDOUT_FILENO, reinterpret_cast<const std::uint8_t*>(line.data()),
                     line.size());
}
