// Reading from files, streams and sockets of messages; skipping ahead.
#include "source.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "buffers.h"
#include "read.h"

namespace reading {

namespace {

// One message into `buffer`, whole, if it fits in the room left; a message
// longer than a whole buffer cannot be read whole and is an error.
Got receive_messages(int fd, std::uint8_t* buffer, std::size_t size)
{
    Got got;
    while (got.bytes < size) {
        const ssize_t length = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable(fd))
                continue;
            got.error = errno;
            return got;
        }
        if (length == 0) {  // the peer is gone (an empty message ends it too)
            got.end = true;
            return got;
        }
        if (static_cast<std::size_t>(length) > size) {
            got.error = EMSGSIZE;
            return got;
        }
        if (static_cast<std::size_t>(length) > size - got.bytes)
            return got;  // it starts the next buffer
        iovec io{buffer + got.bytes, size - got.bytes};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        const ssize_t n = recvmsg(fd, &message, 0);
        if (n < 0) {
            if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable(fd)))
                continue;
            got.error = errno;
            return got;
        }
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            got.error = EMSGSIZE;  // cut short after all: its end is lost
            return got;
        }
        got.bytes += static_cast<std::size_t>(n);
    }
    return got;
}

// read_some without a limit.
Got read_once(const Source& src, std::uint8_t* buffer, std::size_t size)
{
    Got got;
    while (got.bytes == 0 || (!src.regular && size - got.bytes >= page_size)) {
        const ssize_t n = read(src.fd, buffer + got.bytes, size - got.bytes);
        if (n > 0) {
            got.bytes += static_cast<std::size_t>(n);
        } else if (n == 0) {
            got.end = true;
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (got.bytes != 0)
                break;  // hand on what came; wait only when nothing did
            if (!wait_readable(src.fd)) {
                got.error = errno;
                break;
            }
        } else if (errno != EINTR) {
            got.error = errno;
            break;
        }
    }
    return got;
}

}  // namespace

// Waits for a non-blocking descriptor to have data; false on a failure.
bool wait_readable(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

// Reads what comes next into `buffer`. A regular file is read once, so that
// every read starts on the buffer's page boundary as direct I/O needs. A pipe
// or a device is topped up while a page of room is left, never less.
Got read_some(const Source& src, std::uint8_t* buffer, std::size_t size)
{
    // Up to a limit, where the input counts as ending: a read never asks for
    // more, but for a message, which is read whole and cut, and for direct
    // I/O, which reads whole pages.
    const std::uint64_t left = src.limit - src.offset;
    if (left == 0)
        return Got{0, true, 0};
    if (src.messages || src.direct) {
        Got got = src.messages ? receive_messages(src.fd, buffer, size) : read_once(src, buffer, size);
        if (got.bytes >= left) {
            got.bytes = static_cast<std::size_t>(left);
            got.end = true;
        }
        return got;
    }
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    return read_once(src, buffer, size);
}

// A regular file that is smaller at the end of the reading than it was at
// the start has changed under it, on whatever path it was read: parts of it
// may have been read before the change and parts after. One whose size does
// not say what it holds (the attributes of sysfs say 4096 bytes for a few)
// and that stays as it was is read as it is, as a single pass reads it.
int check_size(int fd, off_t start, std::int64_t expected)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return errno;
    return st.st_size - start < expected ? input_changed : 0;
}
}  // namespace reading

using namespace reading;

int skip_input(int fd, std::uint64_t count)
{
    if (count == 0)
        return 0;
    struct stat st {};
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) &&
        count <= static_cast<std::uint64_t>(INT64_MAX)) {
        if (lseek(fd, static_cast<off_t>(count), SEEK_CUR) >= 0)
            return 0;
        if (errno != ESPIPE)
            return errno;
    }
    const Buffer buffer = new_buffer(stream_buffer_size);
    if (!buffer)
        return ENOMEM;
    while (count != 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, stream_buffer_size));
        const ssize_t n = read(fd, buffer.get(), want);
        if (n > 0) {
            count -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            return 0;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_readable(fd))
                return errno;
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}
