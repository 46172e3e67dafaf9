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

// Whole messages into `buffer` until it holds at least `want` bytes, each
// if it fits in the room left; a message longer than a whole buffer cannot
// be read whole and is an error.
Got receive_messages(int fd, std::uint8_t* buffer, std::size_t size, std::size_t want)
{
    Got got;
    while (got.bytes < want) {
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

// read_some without a limit, topping a stream up until it holds `want`
// bytes or less than a page of room is left.
Got read_once(const Source& src, std::uint8_t* buffer, std::size_t size, std::size_t want)
{
    Got got;
    while (got.bytes == 0 || (!src.regular && got.bytes < want && size - got.bytes >= page_size)) {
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

bool is_message_socket(int fd)
{
    int type = 0;
    socklen_t size = sizeof type;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
           (type == SOCK_SEQPACKET || type == SOCK_DGRAM);
}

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
        // Nothing more is asked for once the limit is reached, so that a
        // peer that keeps its end open then is not waited on.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
        Got got = src.messages ? receive_messages(src.fd, buffer, size, want)
                               : read_once(src, buffer, size, want);
        if (got.bytes >= left) {
            got.bytes = static_cast<std::size_t>(left);
            got.end = true;
        }
        return got;
    }
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, left));
    return read_once(src, buffer, size, size);
}

// A regular file that is smaller at the end of the reading than it was at
// the start has changed under it, on whatever path it was read: parts of it
// may have been read before the change and parts after. One whose size does
// not say what it holds (the attributes of sysfs say 4096 bytes for a few)
// and that stays as it was is read as it is, as a single pass reads it.
ReadResult check_size(int fd, off_t start, std::int64_t expected)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return ReadResult::failure(errno);
    // A reading begun at or past the end (of a file of size 0 in /proc, or
    // of a descriptor standing past the end) expects nothing, and a size
    // below the start is no shrink.
    return std::max<off_t>(st.st_size - start, 0) < expected ? ReadResult::of(ReadResult::Kind::changed)
                                                              : ReadResult{};
}
}  // namespace reading

using namespace reading;

namespace {

// Drops whole messages of `count` bytes in all; the count must end where a
// message does.
ReadResult skip_messages(int fd, std::uint64_t count)
{
    std::uint8_t byte = 0;
    while (count != 0) {
        const ssize_t length = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (length == 0)
            return {};  // the end: nothing is left to skip
        if (length < 0) {
            if (errno == EINTR)
                continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_readable(fd))
                continue;
            return ReadResult::failure(errno);
        }
        if (static_cast<std::uint64_t>(length) > count)
            return ReadResult::of(ReadResult::Kind::offset_in_message);
        // A message is dropped whole however little of it is copied.
        if (recv(fd, &byte, 1, MSG_TRUNC) < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::failure(errno);
        }
        count -= static_cast<std::uint64_t>(length);
    }
    return {};
}

}  // namespace

ReadResult skip_input(int fd, std::uint64_t count)
{
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    if (known && S_ISREG(st.st_mode)) {
        // Never past the end: the reading would take a position beyond the
        // size for a file that shrank, and a file system refuses positions
        // beyond its largest file. A file of size 0 (in /proc, say) may
        // hold bytes all the same, and is moved on as asked.
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= 0) {
            const std::uint64_t left = at < st.st_size ? static_cast<std::uint64_t>(st.st_size - at) : 0;
            off_t moved = 0;
            if (st.st_size > 0 && (at > st.st_size || (count != 0 && count >= left)))
                moved = lseek(fd, 0, SEEK_END);
            else if (count != 0)
                moved = count <= static_cast<std::uint64_t>(INT64_MAX - at)
                            ? lseek(fd, static_cast<off_t>(count), SEEK_CUR)
                            : lseek(fd, INT64_MAX, SEEK_SET);
            return moved >= 0 ? ReadResult{} : ReadResult::failure(errno);
        }
        if (errno != ESPIPE)
            return ReadResult::failure(errno);
    }
    if (count == 0)
        return {};
    if (known && S_ISBLK(st.st_mode) && count <= static_cast<std::uint64_t>(INT64_MAX)) {
        if (lseek(fd, static_cast<off_t>(count), SEEK_CUR) >= 0)
            return {};
        if (errno != ESPIPE)
            return ReadResult::failure(errno);
    }
    if (known && S_ISSOCK(st.st_mode) && is_message_socket(fd))
        return skip_messages(fd, count);
    const Buffer buffer = new_buffer(stream_buffer_size);
    if (!buffer)
        return ReadResult::failure(ENOMEM);
    while (count != 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(count, stream_buffer_size));
        const ssize_t n = read(fd, buffer.get(), want);
        if (n > 0) {
            count -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            return {};
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_readable(fd))
                return ReadResult::failure(errno);
        } else if (errno != EINTR) {
            return ReadResult::failure(errno);
        }
    }
    return {};
}
