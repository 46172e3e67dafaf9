// The sources the reading takes its bytes from: regular files, streams
// (pipes, sockets, devices, non-blocking descriptors) and sockets of
// messages, read up to a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "blocks.h"
#include "read_result.h"

namespace reading {

// Where the input stands and how it is read.
struct Source {
    int fd = -1;
    bool regular = false;   // a regular file: no packets, no topping up
    bool messages = false;  // a datagram or sequenced-packet socket
    bool direct = false;    // opened for direct I/O: whole pages a read
    off_t start = -1;          // of a regular file: where the reading began
    std::uint64_t offset = 0;  // bytes read so far
    std::uint64_t limit = no_limit;  // the most bytes to read
};

// What one read_some gave.
struct Got {
    std::size_t bytes = 0;
    bool end = false;  // the input is over
    int error = 0;  // the errno of the call that failed, or 0
};

// Reads what comes next into `buffer`, at most `size` bytes and never past
// the source's limit: a regular file in one read, a pipe or a device topped
// up while a page of room is left, a socket of messages whole messages.
Got read_some(const Source& src, std::uint8_t* buffer, std::size_t size);

// Whether the socket `fd` carries messages (datagrams or sequenced
// packets), which are read whole.
bool is_message_socket(int fd);

// Waits for a non-blocking descriptor to have data; false on a failure.
bool wait_readable(int fd);

// Done, or changed when a regular file has become smaller than the
// `expected` bytes from `start`; failed when fstat fails.
ReadResult check_size(int fd, off_t start, std::int64_t expected);

}  // namespace reading
