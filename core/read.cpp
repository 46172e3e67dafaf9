// One engine behind read_input and read_blocks. The input is cut into chunks
// of consecutive bytes; any thread can analyse a chunk into the states of
// the block pieces in it and of the chunk as a whole, and the calling thread
// merges the chunks in the order of the input, hands back each block as it
// completes, and keeps the state of the whole input. So the figures never
// depend on the number of threads, and a bounded window of chunks in flight
// bounds the memory however many blocks there are.
//
// Three ways feed the chunks: the calling thread reading alone (one thread,
// small files, and whenever the memory or the threads for more cannot be
// had); threads reading pieces of a regular file with pread; and, for pipes,
// sockets, devices and files opened for direct I/O, the calling thread
// reading into a ring of buffers that other threads analyse.
#include "read.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "readers.h"

namespace {

using namespace reading;

// The pipe buffer asked for: the most an unprivileged process may set.
constexpr int pipe_size = 1 << 20;

ReadResult read_all(int fd, const Plan& base, int threads, SampleStats& whole, ReadTrace& trace)
{
    assert(threads >= 1);
    Plan plan = base;
    stats_begin(whole, plan.bit_mode);
    Merger merger{plan, whole};
    Source src;
    src.fd = fd;
    trace = ReadTrace{};

    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    const int flags = fcntl(fd, F_GETFL);
    const bool direct = flags >= 0 && (flags & O_DIRECT) != 0;
    src.direct = direct;
    src.limit = plan.limit;
    if (known && S_ISREG(st.st_mode)) {
        src.regular = true;
        src.start = lseek(fd, 0, SEEK_CUR);
        if (src.start >= 0) {
            plan.expected = std::max<std::int64_t>(0, st.st_size - src.start);
            if (plan.limit < static_cast<std::uint64_t>(plan.expected))
                plan.expected = static_cast<std::int64_t>(plan.limit);
        }
    }
    src.messages = known && S_ISSOCK(st.st_mode) && is_message_socket(fd);
    // A pipe of the default 64 KiB makes its writer and reader take turns at
    // every 64 KiB; a larger one, where the system grants it, lets both run.
    if (known && S_ISFIFO(st.st_mode))
        (void)fcntl(fd, F_SETPIPE_SZ, pipe_size);

    Array<Memos> memo = new_memos(plan, 1);
    if (!memo.items_ok())
        return ReadResult::failure(ENOMEM);
    merger.memo = start_memos(memo, 0);

    // Nothing until a reader has started: only then has anything been read.
    std::optional<ReadResult> result;
    if (threads > 1 && src.regular && !direct && plan.expected >= static_cast<std::int64_t>(2 * min_piece_size)) {
        result = read_file_pieces(plan, src, threads, merger, trace);
        if (result && result->ok()) {
            // Whatever the file grew by meanwhile is read on, as a single pass
            // would; this also leaves the descriptor at the end.
            if (lseek(fd, src.start + static_cast<off_t>(src.offset), SEEK_SET) < 0)
                return ReadResult::failure(errno);
            result = read_sequential(plan, src, merger);
        }
    } else if (threads > 1 && (!src.regular || direct)) {
        result = read_stream(plan, src, threads, merger, trace);
    }
    if (!result) {
        trace = ReadTrace{};
        result = read_sequential(plan, src, merger);
    }
    if (result->ok() && plan.expected >= 0)
        result = check_size(fd, src.start, plan.expected);
    if (result->ok())
        merger.end();
    return *result;
}

Plan plan_for(const Options& options)
{
    Plan plan;
    plan.bit_mode = options.bit_mode;
    plan.fold = options.fold != 0;
    return plan;
}

}  // namespace

ReadResult read_input(int fd, const Options& options, int threads, SampleStats& state, ReadTrace* trace)
{
    const Plan plan = plan_for(options);
    ReadTrace seen;
    const ReadResult result = read_all(fd, plan, threads, state, seen);
    if (trace != nullptr)
        *trace = seen;
    return result;
}

ReadResult read_blocks_traced(int fd, const Options& options, int threads, std::uint64_t block_size,
                       const BlockHandler& on_block, SampleStats& whole, ReadTrace* trace,
                       std::uint64_t limit, double verdict_alpha)
{
    assert(block_size > 0);
    Plan plan = plan_for(options);
    plan.limit = limit;
    plan.block_size = block_size;
    plan.separate_points = block_size % point_size != 0;
    plan.on_block = &on_block;
    VerdictBounds bounds;
    if (verdict_alpha != 0.0) {
        bounds = verdict_bounds(block_size, verdict_alpha);
        plan.verdict = &bounds;
    }
    ReadTrace seen;
    const ReadResult result = read_all(fd, plan, threads, whole, seen);
    if (trace != nullptr)
        *trace = seen;
    return result;
}

ReadResult read_blocks(int fd, const Options& options, int threads, std::uint64_t block_size,
                       const BlockHandler& on_block, SampleStats& whole, std::uint64_t limit,
                       double verdict_alpha)
{
    return read_blocks_traced(fd, options, threads, block_size, on_block, whole, nullptr, limit,
                              verdict_alpha);
}

