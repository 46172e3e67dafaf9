// A stream read into a ring of buffers by the calling thread while other
// threads analyse them.
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "readers.h"
#include "thread_group.h"

namespace reading {

namespace {

// More analysers of a stream than this buy nothing: the reading is the limit.
// Small blocks cost more to finish than their bytes cost to read, so a map
// keeps more of them busy.
constexpr int max_stream_workers = 3;
constexpr int max_stream_block_workers = 8;

// A stream: the calling thread reads into a ring of slots and merges them in
// order; the workers analyse the filled ones.
struct Ring {
    const Plan& plan;
    Array<Slot>& slots;
    std::mutex mutex;
    std::condition_variable work_ready;  // a slot filled, or the end
    std::condition_variable work_done;   // a slot analysed
    // The slots are filled and taken in turn: those from taken to filled, in
    // the order read, wait for a worker.
    std::size_t filled = 0;
    std::size_t taken = 0;
    bool closing = false;
};

void ring_worker(Ring& r, Memos* memo)
{
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            r.work_ready.wait(lock, [&r] { return r.closing || r.taken < r.filled; });
            if (r.taken == r.filled)
                return;
            index = r.taken++ % r.slots.size;
        }
        Slot& s = r.slots[index];
        chunk_add(s.chunk, r.plan, s.buffer.get(), s.filled);
        chunk_close(s.chunk, r.plan, memo);
        {
            const std::lock_guard<std::mutex> lock(r.mutex);
            s.state = Slot::State::done;
        }
        r.work_done.notify_all();
    }
}

}  // namespace

std::optional<ReadResult> read_stream(const Plan& plan, Source& src, int threads, Merger& merger, ReadTrace& trace)
{
    // A buffer is one chunk, so it holds no more than a chunk's worth of
    // blocks, and it is a page at least; blocks too small for both are read
    // on one thread, which cuts its buffer into several chunks.
    const std::uint64_t limit = chunk_limit(plan);
    if (limit < page_size)
        return std::nullopt;
    const auto buffer_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(limit / page_size * page_size, stream_buffer_size));
    // A message must fit in a buffer whole: smaller buffers would refuse
    // messages that a whole one takes, so those are read on one thread.
    if (src.messages && buffer_size < stream_buffer_size)
        return std::nullopt;
    // Two slots a worker and two more, so that the reader always has one to
    // fill; with less memory, fewer workers.
    const int most = plan.block_size == 0 ? max_stream_workers : max_stream_block_workers;
    const auto wanted = static_cast<std::size_t>(std::min(threads - 1, most));
    Array<Slot> slots = new_slots(2 * wanted + 2, plan, buffer_size, buffer_size);
    const std::size_t worker_count = slots.size < 4 ? 0 : (slots.size - 2) / 2;
    Array<Memos> memos = new_memos(plan, worker_count);
    if (worker_count == 0 || !memos.items_ok())
        return std::nullopt;
    slots.size = 2 * worker_count + 2;
    Ring r{plan, slots, {}, {}, {}, 0, 0, false};
    auto work = [&r, &memos](std::size_t k) {
        ring_worker(r, start_memos(memos, k));
    };
    ThreadGroup workers;
    const std::size_t started = workers.start(worker_count, work);
    if (started == 0)
        return std::nullopt;
    trace.path = ReadPath::stream_ring;
    trace.threads = static_cast<int>(started) + 1;

    const std::size_t count = slots.size;
    std::size_t read_count = 0;    // slots handed to the workers
    std::size_t merged_count = 0;  // of which merged
    ReadResult result;
    std::exception_ptr failure;
    // Merges the analysed slots that come next in the input's order; with
    // `all`, waits until every slot handed out is merged.
    const auto merge_ready = [&](bool all) {
        std::unique_lock<std::mutex> lock(r.mutex);
        for (;;) {
            while (merged_count < read_count && slots[merged_count % count].state == Slot::State::done) {
                Slot& s = slots[merged_count % count];
                if (result.ok() && !failure) {
                    lock.unlock();
                    try {
                        merger.take(s.chunk);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    lock.lock();
                }
                s.state = Slot::State::free;
                ++merged_count;
            }
            const bool next_free = slots[read_count % count].state == Slot::State::free;
            if (all ? merged_count == read_count : next_free)
                return;
            r.work_done.wait(lock);
        }
    };

    for (;;) {
        merge_ready(false);
        if (failure)
            break;
        // The slot is free: no worker touches it until it is queued.
        Slot& s = slots[read_count % count];
        const Got got = read_some(src, s.buffer.get(), buffer_size);
        if (got.error != 0) {
            result = ReadResult::failure(got.error);
            break;
        }
        if (got.bytes != 0) {
            chunk_begin(s.chunk, plan, src.offset);
            s.filled = got.bytes;
            src.offset += got.bytes;
            {
                const std::lock_guard<std::mutex> lock(r.mutex);
                s.state = Slot::State::filled;
                ++r.filled;
                ++read_count;
            }
            r.work_ready.notify_one();
        }
        if (got.end)
            break;
    }
    merge_ready(true);
    {
        const std::lock_guard<std::mutex> lock(r.mutex);
        r.closing = true;
    }
    r.work_ready.notify_all();
    workers.join();
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

}  // namespace reading
