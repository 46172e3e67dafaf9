// Pieces of a regular file read with pread on threads of their own.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <unistd.h>

#include "readers.h"
#include "thread_group.h"

namespace reading {

namespace {

// How many pieces a regular file is cut into per thread: more than one, so
// that a thread the machine holds back does not hold back the whole run.
constexpr std::size_t pieces_per_thread = 4;
// How far the workers on a file may run ahead of the merging, in pieces per
// worker: a worker the machine holds back holds the others back only once
// they are this far ahead. Chunks of blocks are the larger, so fewer of
// them; the window stays within a few tens of MiB either way.
constexpr std::size_t window_per_worker = 8;
constexpr std::size_t max_window = 160;
constexpr std::size_t max_block_window = 64;  // about 150 KiB a slot

// Pieces of a regular file, [start, start + length), read with pread by the
// workers; the calling thread merges them in order. A window of slots
// bounds how far the workers may run ahead.
struct Pieces {
    const Plan& plan;
    int fd;
    off_t start;
    std::uint64_t length;
    std::uint64_t piece_size;
    std::uint64_t count;
    Array<Slot>& slots;
    std::mutex mutex;
    std::condition_variable piece_ready;  // for the merger
    std::condition_variable slot_free;    // for the workers
    std::uint64_t next = 0;    // the next piece to analyse
    std::uint64_t merged = 0;  // pieces merged so far
    bool stop = false;
};

ReadResult read_piece(Pieces& p, Chunk& c, std::uint64_t k, std::uint8_t* buffer, Memos* memo)
{
    const std::uint64_t begin = k * p.piece_size;
    const std::uint64_t end = std::min(p.length, begin + p.piece_size);
    chunk_begin(c, p.plan, begin);
    for (std::uint64_t at = begin; at < end;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file_read_size, end - at));
        const ssize_t n = pread(p.fd, buffer, want, p.start + static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadResult::failure(errno);
        if (n == 0)
            return ReadResult::of(ReadResult::Kind::changed);  // the file ends before its size said
        chunk_add(c, p.plan, buffer, static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    chunk_close(c, p.plan, memo);
    return {};
}

void piece_worker(Pieces& p, std::uint8_t* buffer, Memos* memo)
{
    const std::uint64_t window = p.slots.size;
    for (;;) {
        std::uint64_t k = 0;
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.slot_free.wait(lock, [&] { return p.stop || p.next >= p.count || p.next < p.merged + window; });
            if (p.stop || p.next >= p.count)
                return;
            k = p.next++;
        }
        Slot& slot = p.slots[k % window];
        slot.chunk.result = read_piece(p, slot.chunk, k, buffer, memo);
        {
            const std::lock_guard<std::mutex> lock(p.mutex);
            slot.state = Slot::State::done;
        }
        p.piece_ready.notify_one();
    }
}

}  // namespace

// Returns nothing when the threads or memory for pieces could not be had and
// nothing has been read.
std::optional<ReadResult> read_file_pieces(const Plan& plan, Source& src, int threads, Merger& merger, ReadTrace& trace)
{
    const auto length = static_cast<std::uint64_t>(plan.expected);
    const std::uint64_t per_thread = length / (static_cast<std::uint64_t>(threads) * pieces_per_thread);
    std::uint64_t piece_size = std::max<std::uint64_t>(1, per_thread / min_piece_size) * min_piece_size;
    piece_size = std::min(piece_size, chunk_limit(plan));
    const std::uint64_t count = (length + piece_size - 1) / piece_size;
    const auto workers_wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(threads)));

    // A buffer for each worker, and a window of slots.
    Array<Buffer> buffers = new_buffers(workers_wanted, file_read_size);
    const std::uint64_t window = std::min<std::uint64_t>(
        {count, window_per_worker * buffers.size + 2, plan.block_size == 0 ? max_window : max_block_window});
    Array<Slot> slots = new_slots(window, plan, piece_size, 0);
    Array<Memos> memos = new_memos(plan, buffers.size);
    if (buffers.size < 2 || slots.size < 2 || !memos.items_ok())
        return std::nullopt;
    Pieces p{plan, src.fd, src.start, length, piece_size, count, slots, {}, {}, {}, 0, 0, false};
    auto work = [&p, &buffers, &memos](std::size_t k) {
        piece_worker(p, buffers[k].get(), start_memos(memos, k));
    };
    ThreadGroup workers;
    const std::size_t started = workers.start(buffers.size, work);
    if (started == 0)
        return std::nullopt;
    trace.path = ReadPath::file_pieces;
    trace.threads = static_cast<int>(started);

    ReadResult result;
    std::exception_ptr failure;
    for (std::uint64_t k = 0; k < count && result.ok() && !failure; ++k) {
        Slot& slot = slots[k % slots.size];
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.piece_ready.wait(lock, [&] { return slot.state == Slot::State::done; });
        }
        // The first failure in the order of the file is the one a single
        // pass would have met first.
        result = slot.chunk.result;
        if (result.ok()) {
            try {
                merger.take(slot.chunk);
            } catch (...) {
                failure = std::current_exception();  // it goes on below
            }
        }
        {
            const std::lock_guard<std::mutex> lock(p.mutex);
            slot.state = Slot::State::free;
            ++p.merged;
            p.stop = !result.ok() || failure;
        }
        if (!p.stop)
            p.slot_free.notify_one();  // one slot free: one more piece may start
        else
            p.slot_free.notify_all();
    }
    workers.join();
    if (failure)
        std::rethrow_exception(failure);
    src.offset = length;
    return result;
}

}  // namespace reading
