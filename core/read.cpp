// The three ways of reading an input into a state. Each thread owns the state
// of the pieces it analyses; the states are merged in the order of the input,
// so the figures never depend on the number of threads.
#include "read.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fold.h"

namespace {

// One read(2) on one thread: large enough to cost little per call, small
// enough to stay in the second cache level for the kernel that follows.
constexpr std::size_t block_size = std::size_t{1} << 18;
// How many pieces a regular file is cut into per thread: more than one, so
// that a thread the machine holds back does not hold back the whole run.
constexpr std::size_t pieces_per_thread = 4;
// The pipe buffer asked for: the most an unprivileged process may set.
constexpr int pipe_size = 1 << 20;
// More readers of a pipe than this buy nothing: the reading is the limit.
constexpr int max_stream_workers = 3;

// Every buffer starts on a page boundary. The kernel copies a page of the
// file or the pipe into it with string moves, and on some processors these
// run two or three times slower when the destination lies a few bytes past
// the source's offset in its page, which is just where a plain new[] of a
// large block puts it (16 bytes past a boundary).
constexpr std::size_t buffer_alignment = 4096;
static_assert(block_size % buffer_alignment == 0 && stream_buffer_size % buffer_alignment == 0);

struct FreeBuffer {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;

Buffer new_buffer(std::size_t size)
{
    assert(size % buffer_alignment == 0);
    return Buffer(static_cast<std::uint8_t*>(std::aligned_alloc(buffer_alignment, size)));
}

void add_block(SampleStats& state, std::uint8_t* bytes, std::size_t n, bool fold)
{
    if (fold) {
        for (std::size_t k = 0; k < n; ++k)
            bytes[k] = lower_letter(bytes[k]);
    }
    stats_add(state, bytes, static_cast<std::ptrdiff_t>(n));
}

// Reads until `size` bytes are in or the input ends; returns how many came
// in, or minus the errno of a failed read. A descriptor without data yet (a
// non-blocking one) is waited on rather than taken for a failure.
std::ptrdiff_t read_full(int fd, std::uint8_t* buffer, std::size_t size)
{
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, buffer + got, size - got);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR)
                return -errno;
        } else if (errno != EINTR) {
            return -errno;
        }
    }
    return static_cast<std::ptrdiff_t>(got);
}

// The reference way, and the one for small inputs: read, fold, add.
int read_sequential(int fd, bool fold, SampleStats& state)
{
    const Buffer buffer = new_buffer(block_size);
    if (!buffer)
        return ENOMEM;
    for (;;) {
        const std::ptrdiff_t got = read_full(fd, buffer.get(), block_size);
        if (got < 0)
            return static_cast<int>(-got);
        add_block(state, buffer.get(), static_cast<std::size_t>(got), fold);
        if (static_cast<std::size_t>(got) < block_size)
            return 0;
    }
}

// Starts threads 1 to `count` - 1 running work(k), fewer if the system
// refuses some; the calling thread is number 0 and does its share itself.
// Returns them for joining.
template <typename Work>
std::vector<std::thread> start_threads(std::size_t count, const Work& work)
{
    std::vector<std::thread> threads;
    for (std::size_t k = 1; k < count; ++k) {
        try {
            threads.emplace_back(work, k);
        } catch (const std::system_error&) {
            break;  // fewer threads change the speed, never the figures
        }
    }
    return threads;
}

void join_all(std::vector<std::thread>& threads)
{
    for (std::thread& t : threads)
        t.join();
}

// A regular file from `start` to `start + length`, cut into pieces that end
// on multiples of six bytes from the start; the threads take the next piece
// in turn and the states are merged in order.
struct Pieces {
    int fd;
    off_t start;
    std::size_t length;
    std::size_t piece_size;
    std::size_t count;
    bool fold;
    std::int16_t bit_mode;
    std::vector<SampleStats> states;
    std::vector<int> errors;  // per piece: 0, an errno or input_changed
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
};

int read_piece(Pieces& p, std::size_t k, std::uint8_t* buffer)
{
    const std::size_t begin = k * p.piece_size;
    const std::size_t end = std::min(p.length, begin + p.piece_size);
    SampleStats& state = p.states[k];
    stats_begin(state, p.bit_mode);
    for (std::size_t at = begin; at < end;) {
        if (p.failed.load(std::memory_order_relaxed))
            return 0;  // another piece failed; this one's figures are not needed
        const std::size_t want = std::min(block_size, end - at);
        const ssize_t n = pread(p.fd, buffer, want, p.start + static_cast<off_t>(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return input_changed;  // the file ends before its size said
        add_block(state, buffer, static_cast<std::size_t>(n), p.fold);
        at += static_cast<std::size_t>(n);
    }
    return 0;
}

void piece_worker(Pieces& p, std::uint8_t* buffer)
{
    for (;;) {
        const std::size_t k = p.next.fetch_add(1, std::memory_order_relaxed);
        if (k >= p.count)
            return;
        p.errors[k] = read_piece(p, k, buffer);
        if (p.errors[k] != 0)
            p.failed.store(true, std::memory_order_relaxed);
    }
}

// Up to `count` buffers of `size` bytes, fewer where memory runs short: a
// thread without a buffer is one fewer thread, which changes the speed only.
std::vector<Buffer> new_buffers(std::size_t count, std::size_t size)
{
    std::vector<Buffer> buffers;
    for (std::size_t k = 0; k < count; ++k) {
        Buffer b = new_buffer(size);
        if (!b)
            break;
        buffers.push_back(std::move(b));
    }
    return buffers;
}

}  // namespace

int read_file_pieces(int fd, off_t start, std::size_t length, const Options& options, int threads,
                     SampleStats& state)
{
    // A multiple of the minimum piece, so of six bytes and of the page size.
    const std::size_t per_thread = length / (static_cast<std::size_t>(threads) * pieces_per_thread);
    const std::size_t piece_size =
        std::max<std::size_t>(1, per_thread / min_piece_size) * min_piece_size;
    Pieces p{fd, start, length, piece_size, (length + piece_size - 1) / piece_size,
             options.fold != 0, options.bit_mode, {}, {}};
    p.states.resize(p.count);
    p.errors.assign(p.count, 0);
    // No more threads than pieces, each with a buffer of its own, taken here
    // so that no thread fails for want of one.
    const std::vector<Buffer> buffers =
        new_buffers(std::min(p.count, static_cast<std::size_t>(threads)), block_size);
    if (buffers.empty())
        return ENOMEM;
    std::vector<std::thread> workers = start_threads(
        buffers.size(), [&p, &buffers](std::size_t k) { piece_worker(p, buffers[k].get()); });
    piece_worker(p, buffers[0].get());
    join_all(workers);

    // The first failure in the order of the file is the one a single pass
    // would have met first.
    for (std::size_t k = 0; k < p.count; ++k) {
        if (p.errors[k] != 0)
            return p.errors[k];
    }
    for (std::size_t k = 0; k < p.count; ++k)
        stats_merge(state, p.states[k]);
    return 0;
}

namespace {

// A pipe or a device: the calling thread reads whole buffers into a ring and
// merges their states in order; the workers analyse full buffers.
struct Ring {
    enum class Slot { free, filled, done };
    struct Entry {
        Buffer buffer;
        std::size_t length = 0;
        SampleStats state;
        Slot slot = Slot::free;
    };
    std::vector<Entry> entries;
    bool fold;
    std::int16_t bit_mode;
    std::mutex mutex;
    std::condition_variable work_ready;  // a buffer filled, or the end
    std::condition_variable work_done;   // a buffer analysed
    std::vector<std::size_t> queue;      // filled buffers, in the order read
    bool closing = false;
};

void ring_worker(Ring& r)
{
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            r.work_ready.wait(lock, [&r] { return r.closing || !r.queue.empty(); });
            if (r.queue.empty())
                return;
            index = r.queue.front();
            r.queue.erase(r.queue.begin());
        }
        Ring::Entry& e = r.entries[index];
        stats_begin(e.state, r.bit_mode);
        add_block(e.state, e.buffer.get(), e.length, r.fold);
        {
            const std::lock_guard<std::mutex> lock(r.mutex);
            e.slot = Ring::Slot::done;
        }
        r.work_done.notify_all();
    }
}

int read_stream(int fd, const Options& options, int threads, SampleStats& state)
{
    // Two buffers a worker and two more, so that the reader always has one
    // to fill; with less memory, fewer workers.
    const auto wanted = static_cast<std::size_t>(std::min(threads - 1, max_stream_workers));
    std::vector<Buffer> buffers = new_buffers(2 * wanted + 2, stream_buffer_size);
    const std::size_t worker_count = buffers.size() < 4 ? 0 : (buffers.size() - 2) / 2;
    if (worker_count == 0) {
        buffers.clear();
        return read_sequential(fd, options.fold != 0, state);
    }
    Ring r;
    r.fold = options.fold != 0;
    r.bit_mode = options.bit_mode;
    r.entries.resize(2 * worker_count + 2);
    for (std::size_t k = 0; k < r.entries.size(); ++k)
        r.entries[k].buffer = std::move(buffers[k]);
    buffers.clear();
    // Thread 0, the reader, is this one.
    std::vector<std::thread> workers =
        start_threads(worker_count + 1, [&r](std::size_t) { ring_worker(r); });
    if (workers.empty()) {
        r.entries.clear();
        return read_sequential(fd, options.fold != 0, state);
    }

    const std::size_t slots = r.entries.size();
    std::size_t read_count = 0;    // buffers handed to the workers
    std::size_t merged_count = 0;  // of which merged into `state`
    // Merges the analysed buffers that come next in the input's order; with
    // `all`, waits until every buffer handed out is merged.
    const auto merge_ready = [&](std::unique_lock<std::mutex>& lock, bool all) {
        for (;;) {
            while (merged_count < read_count &&
                   r.entries[merged_count % slots].slot == Ring::Slot::done) {
                Ring::Entry& e = r.entries[merged_count % slots];
                stats_merge(state, e.state);
                e.slot = Ring::Slot::free;
                ++merged_count;
            }
            const bool next_free = r.entries[read_count % slots].slot == Ring::Slot::free;
            if (all ? merged_count == read_count : next_free)
                return;
            r.work_done.wait(lock);
        }
    };

    int error = 0;
    for (;;) {
        Ring::Entry& e = r.entries[read_count % slots];
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            merge_ready(lock, false);
        }
        // The slot is free: no worker touches it until it is queued.
        const std::ptrdiff_t got = read_full(fd, e.buffer.get(), stream_buffer_size);
        if (got < 0) {
            error = static_cast<int>(-got);
            break;
        }
        if (got == 0)
            break;
        e.length = static_cast<std::size_t>(got);
        {
            const std::lock_guard<std::mutex> lock(r.mutex);
            e.slot = Ring::Slot::filled;
            r.queue.push_back(read_count % slots);
            ++read_count;
        }
        r.work_ready.notify_one();
        // Only the last buffer may be short: every state but the last ends on
        // a whole Monte Carlo point, as the merge needs.
        if (e.length < stream_buffer_size)
            break;
    }
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        merge_ready(lock, true);
        r.closing = true;
    }
    r.work_ready.notify_all();
    join_all(workers);
    return error;
}

}  // namespace

int read_input(int fd, const Options& options, int threads, SampleStats& state)
{
    assert(threads >= 1);
    stats_begin(state, options.bit_mode);
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return read_sequential(fd, options.fold != 0, state);
    // A pipe of the default 64 KiB makes its writer and reader take turns at
    // every 64 KiB; a larger one, where the system grants it, lets both run.
    if (S_ISFIFO(st.st_mode))
        (void)fcntl(fd, F_SETPIPE_SZ, pipe_size);
    if (threads == 1)
        return read_sequential(fd, options.fold != 0, state);
    if (!S_ISREG(st.st_mode))
        return read_stream(fd, options, threads, state);

    // A regular file is read from where the descriptor stands, as a single
    // pass would read it.
    const off_t start = lseek(fd, 0, SEEK_CUR);
    if (start < 0 || st.st_size - start < static_cast<off_t>(2 * min_piece_size))
        return read_sequential(fd, options.fold != 0, state);
    const auto length = static_cast<std::size_t>(st.st_size - start);
    if (const int error = read_file_pieces(fd, start, length, options, threads, state); error != 0)
        return error;
    // Whatever the file grew by meanwhile is read on, as a single pass would;
    // this also leaves the descriptor at the end, where such a pass leaves it.
    if (lseek(fd, start + static_cast<off_t>(length), SEEK_SET) < 0)
        return errno;
    return read_sequential(fd, options.fold != 0, state);
}
