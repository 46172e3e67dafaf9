// The plainest reader: the calling thread reads and analyses alone.
#include <algorithm>
#include <cerrno>

#include "readers.h"

namespace reading {

// The calling thread reads and analyses alone.
ReadResult read_sequential(const Plan& plan, Source& src, Merger& merger)
{
    const std::size_t size = src.regular ? file_read_size : stream_buffer_size;
    const Buffer buffer = new_buffer(size);
    Chunk c;
    const std::uint64_t limit = chunk_limit(plan);
    // One chunk is reused throughout, and none is longer than the buffer or the limit, so the
    // smaller of the two sizes it.
    if (!buffer || !allocate_chunk(c, plan, std::min<std::uint64_t>(size, limit)))
        return ReadResult::failure(ENOMEM);
    for (;;) {
        const Got got = read_some(src, buffer.get(), size);
        if (got.error != 0)
            return ReadResult::failure(got.error);
        // With a limit of 100000, a read of 262144 bytes becomes chunks of 100000, 100000 and
        // 62144; a read of 0 bytes makes none.
        for (std::size_t at = 0; at < got.bytes;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(got.bytes - at, limit));
            chunk_begin(c, plan, src.offset);
            chunk_add(c, plan, buffer.get() + at, n);
            chunk_close(c, plan, merger.memo);
            merger.take(c);
            src.offset += n;
            at += n;
        }
        // Tested after the merging, so that bytes arriving together with the end still count.
        if (got.end)
            return {};
    }
}

}  // namespace reading
