// Generator threads and one writer over a ring of buffers.
#include "pad_stream.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "pad.h"
#include "thread_group.h"

PadRing allocate_pad_ring(std::uint64_t n, std::size_t buffer_bytes, int buffers)
{
    assert(buffer_bytes > 0 && buffers > 0);
    const std::uint64_t needed = (n + buffer_bytes - 1) / buffer_bytes;
    const auto count = static_cast<int>(std::min<std::uint64_t>(needed, static_cast<std::uint64_t>(buffers)));
    const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer_bytes));
    const std::size_t total = bytes * static_cast<std::size_t>(std::max(count, 1));
    return {std::unique_ptr<std::uint8_t[], FreeRing>(static_cast<std::uint8_t*>(std::malloc(total))), bytes,
            std::max(count, 1)};
}

namespace {

// Buffer b of the pad holds the bytes from b * buffer_bytes on and lives in
// slot b mod buffers. A generator takes the buffers in order, but only once
// the writer has handed over the buffer that held its slot before; the writer
// hands them over in order, each once its generator has filled it. The mutex
// orders each fill before the hand-over and each hand-over before the next
// fill of the same slot.
struct Ring {
    PadRing& ring;
    std::uint32_t seed;
    std::uint64_t n;
    std::uint64_t count;  // buffers in the whole pad
    const PadKernel& kernel;

    std::mutex lock;
    std::condition_variable filled_one;  // the writer waits on it
    std::condition_variable freed_one;   // the generators wait on it
    std::uint64_t next_to_fill = 0;
    std::uint64_t handed_over = 0;
    std::vector<std::uint64_t> filled;   // per slot: 1 + the buffer it holds, 0 for none
    bool stop = false;

    std::uint8_t* slot(std::uint64_t b) const
    {
        return ring.memory.get() + (b % static_cast<std::uint64_t>(ring.buffers)) * ring.buffer_bytes;
    }
    std::size_t length(std::uint64_t b) const
    {
        return static_cast<std::size_t>(std::min<std::uint64_t>(ring.buffer_bytes, n - b * ring.buffer_bytes));
    }
    void fill(std::uint64_t b) const
    {
        kernel.generate(pad_state_at(seed, b * ring.buffer_bytes), slot(b), length(b));
    }
};

void generate_buffers(Ring& r)
{
    const auto buffers = static_cast<std::uint64_t>(r.ring.buffers);
    for (;;) {
        std::uint64_t b = 0;
        {
            std::unique_lock<std::mutex> held(r.lock);
            r.freed_one.wait(held, [&] {
                return r.stop || r.next_to_fill >= r.count || r.next_to_fill < r.handed_over + buffers;
            });
            if (r.stop || r.next_to_fill >= r.count)
                return;
            b = r.next_to_fill++;
        }
        if (b + 1 == r.count)
            r.freed_one.notify_all();  // nothing is left to take: the others may end
        r.fill(b);
        {
            const std::lock_guard<std::mutex> held(r.lock);
            r.filled[b % buffers] = b + 1;
        }
        r.filled_one.notify_one();
    }
}

int hand_over(Ring& r, const PadSink& sink)
{
    const auto buffers = static_cast<std::uint64_t>(r.ring.buffers);
    int error = 0;
    for (std::uint64_t b = 0; b < r.count && error == 0; ++b) {
        {
            std::unique_lock<std::mutex> held(r.lock);
            r.filled_one.wait(held, [&] { return r.filled[b % buffers] == b + 1; });
        }
        error = sink(r.slot(b), r.length(b));
        {
            const std::lock_guard<std::mutex> held(r.lock);
            r.handed_over = b + 1;
            r.stop = error != 0;
        }
        // A freed slot lets exactly one more buffer be filled; a stop ends all.
        if (error != 0)
            r.freed_one.notify_all();
        else
            r.freed_one.notify_one();
    }
    return error;
}

}  // namespace

int stream_pad(PadRing& ring, std::uint32_t seed, std::uint64_t n, int threads, const PadSink& sink)
{
    assert(ring.memory && ring.buffer_bytes > 0 && ring.buffers > 0);
    Ring r{ring, seed, n, (n + ring.buffer_bytes - 1) / ring.buffer_bytes, best_pad_kernel(), {}, {}, {}, 0, 0,
           std::vector<std::uint64_t>(static_cast<std::size_t>(ring.buffers), 0), false};
    if (r.count == 0)
        return 0;

    // Half the ring at most is being filled at any time, so that the other
    // half holds filled buffers for the writer: with every buffer being
    // filled at once they would all be finished at about the same time, and
    // generating and writing would take turns instead of overlapping.
    const auto wanted = static_cast<int>(
        std::min<std::uint64_t>({static_cast<std::uint64_t>(std::max(threads, 1)),
                                 static_cast<std::uint64_t>(std::max(ring.buffers / 2, 1)), r.count}));
    // The threads that do start carry the work.
    auto generate = [&r](std::size_t) { generate_buffers(r); };
    ThreadGroup generators;
    if (generators.start(static_cast<std::size_t>(wanted), generate) == 0) {
        // Not even one thread: generate each buffer here, just before it is
        // handed over.
        int error = 0;
        for (std::uint64_t b = 0; b < r.count && error == 0; ++b) {
            r.fill(b);
            error = sink(r.slot(b), r.length(b));
        }
        return error;
    }
    const int error = hand_over(r, sink);
    generators.join();
    return error;
}
