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
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fold.h"
#include "p_value.h"
#include "threads.h"

namespace {

// A chunk holds at most this many whole blocks, so that a window of chunks
// holds a bounded number of states (each about 2 KiB) whatever the block size.
constexpr std::uint64_t blocks_per_chunk = 64;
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
// The pipe buffer asked for: the most an unprivileged process may set.
constexpr int pipe_size = 1 << 20;
// More analysers of a stream than this buy nothing: the reading is the limit.
// Small blocks cost more to finish than their bytes cost to read, so a map
// keeps more of them busy.
constexpr int max_stream_workers = 3;
constexpr int max_stream_block_workers = 8;

// Every buffer starts on a page boundary: the kernel copies into it with
// string moves that run two or three times slower a few bytes off one, and
// direct I/O needs it.
struct FreeBuffer {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t[], FreeBuffer>;

Buffer new_buffer(std::size_t size)
{
    assert(size % page_size == 0);
    return Buffer(static_cast<std::uint8_t*>(std::aligned_alloc(page_size, size)));
}

// Everything is allocated before the reading starts, and without
// exceptions: under a tight memory limit there may be no memory left even to
// throw one, and then the run would end by a signal instead of its message.
// Its storage comes from malloc: even the nothrow form of new reports a
// failure by way of an exception inside the C++ library.
template <typename T>
class Array {
public:
    std::size_t size = 0;  // the items in use; may be set below the count made
    bool failed = false;   // an allocation that had to succeed did not

    bool items_ok() const { return !failed; }

    Array() = default;
    Array(Array&& other) noexcept
        : size(other.size), failed(other.failed), items_(other.items_), count_(other.count_)
    {
        other.items_ = nullptr;
        other.size = other.count_ = 0;
    }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array& operator=(Array&&) = delete;
    ~Array()
    {
        for (std::size_t k = 0; k < count_; ++k)
            items_[k].~T();
        std::free(items_);
    }

    // Only on an empty array.
    bool allocate(std::size_t n)
    {
        assert(items_ == nullptr);
        static_assert(alignof(T) <= alignof(std::max_align_t));
        items_ = static_cast<T*>(std::malloc(n * sizeof(T)));
        if (items_ == nullptr)
            return false;
        for (; count_ < n; ++count_)
            new (&items_[count_]) T();
        size = n;
        return true;
    }
    T& operator[](std::size_t k)
    {
        assert(k < count_);
        return items_[k];
    }

private:
    T* items_ = nullptr;
    std::size_t count_ = 0;
};

// Threads started with pthread_create, which reports a refusal as an error
// number where std::thread would throw. At most max_threads, in a fixed
// table; all are joined before the group goes.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;
    ~ThreadGroup() { join(); }

    // Starts up to `count` threads running work(k), k = 0, 1, ...; fewer if
    // the system refuses some. Returns how many run.
    template <typename Work>
    std::size_t start(std::size_t count, Work& work)
    {
        const auto run = [](void* arg) -> void* {
            const auto* task = static_cast<const Task*>(arg);
            (*static_cast<Work*>(task->work))(task->index);
            return nullptr;
        };
        for (std::size_t k = 0; k < count && count_ < max_threads; ++k) {
            tasks_[count_] = Task{&work, k};
            if (pthread_create(&ids_[count_], nullptr, run, &tasks_[count_]) != 0)
                break;  // fewer threads change the speed, never the figures
            ++count_;
        }
        return count_;
    }

    void join()
    {
        for (std::size_t k = 0; k < count_; ++k)
            pthread_join(ids_[k], nullptr);
        count_ = 0;
    }

private:
    struct Task {
        void* work;
        std::size_t index;
    };
    pthread_t ids_[max_threads] = {};
    Task tasks_[max_threads] = {};
    std::size_t count_ = 0;
};

// What the reading is to produce, fixed for the whole run.
struct Plan {
    std::int16_t bit_mode = 0;
    bool fold = false;
    std::uint64_t block_size = 0;  // 0: the whole input, no blocks
    // Blocks whose size is not a multiple of six bytes start their Monte
    // Carlo points elsewhere than the whole input does, so the whole input's
    // points are counted apart.
    bool separate_points = false;
    const BlockHandler* on_block = nullptr;
    // The size a regular file had from where the reading began; a file that
    // is smaller at the end has changed under the reading. Negative for other
    // inputs. With a limit, at most the limit.
    std::int64_t expected = -1;
    std::uint64_t limit = no_limit;  // the most bytes to read
};

// The part of a block that lies in one chunk.
struct Portion {
    Block block;             // offset: where the block starts
    std::uint64_t begin = 0; // where the portion starts and ends
    std::uint64_t end = 0;
};

// The analysis of the bytes [begin, end) of the input.
struct Chunk {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    Array<Portion> portions;  // allocated once, so nothing is while reading
    std::size_t used = 0;
    SampleStats whole;   // at the input's phase; without blocks, everything
    SampleStats points;  // with separate_points: the input's Monte Carlo points
    int error = 0;       // 0, an errno, or input_changed
};

std::uint64_t chunk_limit(const Plan& plan)
{
    if (plan.block_size == 0 || plan.block_size > UINT64_MAX / blocks_per_chunk)
        return UINT64_MAX;  // a block larger than any input
    return blocks_per_chunk * plan.block_size;
}

// Room for the portions of a chunk of at most `span` bytes: one a block it
// meets, and it may start and end inside blocks. A chunk much smaller than
// blocks_per_chunk blocks gets no more room than it can use, so that a map of
// large blocks does not make room for thousands of states it never fills.
bool allocate_chunk(Chunk& c, const Plan& plan, std::uint64_t span)
{
    if (plan.block_size == 0)
        return true;
    const std::uint64_t blocks = std::min(blocks_per_chunk, span / plan.block_size);
    return c.portions.allocate(static_cast<std::size_t>(blocks) + 2);
}

int phase_at(std::uint64_t offset) { return static_cast<int>(offset % point_size); }

void chunk_begin(Chunk& c, const Plan& plan, std::uint64_t begin)
{
    c.begin = c.end = begin;
    c.used = 0;
    c.error = 0;
    stats_begin_at(c.whole, plan.bit_mode, phase_at(begin));
    if (plan.separate_points)
        stats_begin_at(c.points, plan.bit_mode, phase_at(begin));
}

// What a thread that finishes blocks remembers from one block to the next.
struct Memos {
    FinishMemo finish;
    PValueMemo tails;
};

double p_value_of(const StatsResult& figures, const Plan& plan, Memos* memo)
{
    return memo != nullptr ? chi_square_p_value(figures.chi_square, plan.bit_mode, memo->tails)
                           : chi_square_p_value(figures.chi_square, plan.bit_mode);
}

// Finishes up to finish_group blocks together, faster than one by one.
void finish_blocks(Block* const* blocks, int count, const Plan& plan, Memos* memo)
{
    const SampleStats* states[finish_group] = {};
    StatsResult figures[finish_group];
    for (int k = 0; k < count; ++k)
        states[k] = &blocks[k]->state;
    stats_finish_group(states, figures, count, memo != nullptr ? &memo->finish : nullptr);
    for (int k = 0; k < count; ++k) {
        blocks[k]->figures = figures[k];
        blocks[k]->p_value = p_value_of(figures[k], plan, memo);
    }
}

// A portion that is a whole block by itself: the analysing thread finishes
// it, and the merger hands it back as it is.
bool is_whole_block(const Portion& p, const Plan& plan)
{
    return p.begin == p.block.offset && p.block.length == plan.block_size;
}

// Folds and adds `n` bytes that follow what the chunk holds; they may span
// several blocks, but no more than the chunk has room for.
void chunk_add(Chunk& c, const Plan& plan, std::uint8_t* bytes, std::size_t n)
{
    if (plan.fold) {
        for (std::size_t k = 0; k < n; ++k)
            bytes[k] = lower_letter(bytes[k]);
    }
    if (plan.block_size == 0) {
        stats_add(c.whole, bytes, static_cast<std::ptrdiff_t>(n));
        c.end += n;
        return;
    }
    if (plan.separate_points)
        stats_add_points(c.points, bytes, static_cast<std::ptrdiff_t>(n));
    while (n != 0) {
        const std::uint64_t block_start = c.end - c.end % plan.block_size;
        if (c.used == 0 || c.end == block_start) {
            assert(c.used < c.portions.size);
            Portion& fresh = c.portions[c.used++];
            fresh.block.offset = block_start;
            fresh.begin = fresh.end = c.end;
            stats_begin_at(fresh.block.state, plan.bit_mode, phase_at(c.end - block_start));
        }
        Portion& p = c.portions[c.used - 1];
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, block_start + plan.block_size - c.end));
        stats_add(p.block.state, bytes, static_cast<std::ptrdiff_t>(take));
        p.end += take;
        p.block.length = p.end - p.block.offset;
        c.end += take;
        bytes += take;
        n -= take;
    }
}

// Finishes what the analysing thread can: the figures of the blocks that
// lie whole in the chunk, and the chunk's counts.
void chunk_close(Chunk& c, const Plan& plan, Memos* memo)
{
    if (plan.block_size == 0)
        return;
    Block* whole_blocks[finish_group];
    int waiting = 0;
    for (std::size_t k = 0; k < c.used; ++k) {
        Portion& p = c.portions[k];
        if (is_whole_block(p, plan)) {
            whole_blocks[waiting++] = &p.block;
            if (waiting == finish_group) {
                finish_blocks(whole_blocks, waiting, plan, memo);
                waiting = 0;
            }
        }
        if (plan.separate_points)
            stats_merge_counts(c.whole, p.block.state);
        else
            stats_merge(c.whole, p.block.state);
    }
    finish_blocks(whole_blocks, waiting, plan, memo);
}

// The calling thread's side: merges chunks in order and hands back blocks.
struct Merger {
    const Plan& plan;
    SampleStats& whole;
    Block open{};  // the block being put together from portions
    bool block_open = false;
    Memos* memo = nullptr;  // for the blocks it finishes itself

    void take(Chunk& c)
    {
        for (std::size_t k = 0; k < c.used; ++k) {
            Portion& p = c.portions[k];
            if (is_whole_block(p, plan)) {
                (*plan.on_block)(p.block);  // finished on the analysing thread
                continue;
            }
            if (p.begin == p.block.offset) {
                assert(!block_open);
                open = p.block;
                block_open = true;
            } else {
                assert(block_open && open.offset == p.block.offset);
                stats_merge(open.state, p.block.state);
                open.length = p.block.length;
            }
            if (open.length == plan.block_size)
                hand_back_open();
        }
        if (plan.separate_points) {
            stats_merge_counts(whole, c.whole);
            stats_merge_points(whole, c.points);
        } else {
            stats_merge(whole, c.whole);
        }
    }

    void hand_back_open()
    {
        Block* const one[] = {&open};
        finish_blocks(one, 1, plan, memo);
        (*plan.on_block)(open);
        block_open = false;
    }

    // At the end of the input: its last block may be short.
    void end()
    {
        if (block_open)
            hand_back_open();
    }
};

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

// Waits for a non-blocking descriptor to have data; false on a failure.
bool wait_readable(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, -1) >= 0 || errno == EINTR;
}

struct Got {
    std::size_t bytes = 0;
    bool end = false;  // the input is over
    int error = 0;
};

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

Got read_once(const Source& src, std::uint8_t* buffer, std::size_t size);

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


// The calling thread reads and analyses alone.
int read_sequential(const Plan& plan, Source& src, Merger& merger)
{
    const std::size_t size = src.regular ? file_read_size : stream_buffer_size;
    const Buffer buffer = new_buffer(size);
    Chunk c;
    const std::uint64_t limit = chunk_limit(plan);
    if (!buffer || !allocate_chunk(c, plan, std::min<std::uint64_t>(size, limit)))
        return ENOMEM;
    for (;;) {
        const Got got = read_some(src, buffer.get(), size);
        if (got.error != 0)
            return got.error;
        for (std::size_t at = 0; at < got.bytes;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(got.bytes - at, limit));
            chunk_begin(c, plan, src.offset);
            chunk_add(c, plan, buffer.get() + at, n);
            chunk_close(c, plan, merger.memo);
            merger.take(c);
            src.offset += n;
            at += n;
        }
        if (got.end)
            return 0;
    }
}

// Up to `count` buffers of `size` bytes, fewer where memory runs short: a
// thread without a buffer is one fewer thread, which changes the speed only.
Array<Buffer> new_buffers(std::size_t count, std::size_t size)
{
    Array<Buffer> buffers;
    if (!buffers.allocate(count))
        return buffers;
    for (std::size_t k = 0; k < count; ++k) {
        if (!(buffers[k] = new_buffer(size))) {
            buffers.size = k;
            break;
        }
    }
    return buffers;
}

// A chunk and, for a stream, the buffer it is read into.
struct Slot {
    Chunk chunk;
    Buffer buffer;
    std::size_t filled = 0;  // bytes read into the buffer
    enum class State { free, filled, done } state = State::free;
};

// A memo for each of `count` threads that finish blocks; none without blocks,
// nor for blocks of 1 MiB and more, whose finishing without one costs a few
// microseconds against the third of a millisecond their bytes take: there
// the memos' 200 KiB a thread, made before any thread starts, would cost
// more than they save. Each is too much for a thread's stack under a small
// limit.
Array<Memos> new_memos(const Plan& plan, std::size_t count)
{
    constexpr std::uint64_t largest_memo_block = (std::uint64_t{1} << 20) - 1;
    Array<Memos> memos;
    if (plan.block_size != 0 && plan.block_size <= largest_memo_block && count != 0 &&
        !memos.allocate(count))
        memos.failed = true;
    return memos;
}

// Up to `count` slots for chunks of at most `span` bytes, fewer where memory
// runs short; each with a buffer of `buffer_size` bytes unless that is 0.
Array<Slot> new_slots(std::size_t count, const Plan& plan, std::uint64_t span, std::size_t buffer_size)
{
    Array<Slot> slots;
    if (!slots.allocate(count))
        return slots;
    for (std::size_t k = 0; k < count; ++k) {
        if (!allocate_chunk(slots[k].chunk, plan, span) ||
            (buffer_size != 0 && !(slots[k].buffer = new_buffer(buffer_size)))) {
            slots.size = k;
            break;
        }
    }
    return slots;
}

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

int read_piece(Pieces& p, Chunk& c, std::uint64_t k, std::uint8_t* buffer, Memos* memo)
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
            return errno;
        if (n == 0)
            return input_changed;  // the file ends before its size said
        chunk_add(c, p.plan, buffer, static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    chunk_close(c, p.plan, memo);
    return 0;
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
        slot.chunk.error = read_piece(p, slot.chunk, k, buffer, memo);
        {
            const std::lock_guard<std::mutex> lock(p.mutex);
            slot.state = Slot::State::done;
        }
        p.piece_ready.notify_one();
    }
}

// Returns 0, an error, or 1 when the threads or memory for pieces could not
// be had and nothing has been read.
int read_file_pieces(const Plan& plan, Source& src, int threads, Merger& merger, ReadTrace& trace)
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
        return 1;
    Pieces p{plan, src.fd, src.start, length, piece_size, count, slots, {}, {}, {}, 0, 0, false};
    auto work = [&p, &buffers, &memos](std::size_t k) {
        piece_worker(p, buffers[k].get(), memos.size != 0 ? &memos[k] : nullptr);
    };
    ThreadGroup workers;
    const std::size_t started = workers.start(buffers.size, work);
    if (started == 0)
        return 1;
    trace.path = ReadPath::file_pieces;
    trace.threads = static_cast<int>(started);

    int error = 0;
    std::exception_ptr failure;
    for (std::uint64_t k = 0; k < count && error == 0; ++k) {
        Slot& slot = slots[k % slots.size];
        {
            std::unique_lock<std::mutex> lock(p.mutex);
            p.piece_ready.wait(lock, [&] { return slot.state == Slot::State::done; });
        }
        // The first failure in the order of the file is the one a single
        // pass would have met first.
        error = slot.chunk.error;
        if (error == 0) {
            try {
                merger.take(slot.chunk);
            } catch (...) {
                failure = std::current_exception();
                error = EIO;  // only to stop the pieces: the exception goes on below
            }
        }
        {
            const std::lock_guard<std::mutex> lock(p.mutex);
            slot.state = Slot::State::free;
            ++p.merged;
            p.stop = error != 0;
        }
        if (error == 0)
            p.slot_free.notify_one();  // one slot free: one more piece may start
        else
            p.slot_free.notify_all();
    }
    workers.join();
    if (failure)
        std::rethrow_exception(failure);
    src.offset = length;
    return error;
}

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

int read_stream(const Plan& plan, Source& src, int threads, Merger& merger, ReadTrace& trace)
{
    // A buffer is one chunk, so it holds no more than a chunk's worth of
    // blocks, and it is a page at least; blocks too small for both are read
    // on one thread, which cuts its buffer into several chunks.
    const std::uint64_t limit = chunk_limit(plan);
    if (limit < page_size)
        return 1;
    const auto buffer_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(limit / page_size * page_size, stream_buffer_size));
    // A message must fit in a buffer whole: smaller buffers would refuse
    // messages that a whole one takes, so those are read on one thread.
    if (src.messages && buffer_size < stream_buffer_size)
        return 1;
    // Two slots a worker and two more, so that the reader always has one to
    // fill; with less memory, fewer workers.
    const int most = plan.block_size == 0 ? max_stream_workers : max_stream_block_workers;
    const auto wanted = static_cast<std::size_t>(std::min(threads - 1, most));
    Array<Slot> slots = new_slots(2 * wanted + 2, plan, buffer_size, buffer_size);
    const std::size_t worker_count = slots.size < 4 ? 0 : (slots.size - 2) / 2;
    Array<Memos> memos = new_memos(plan, worker_count);
    if (worker_count == 0 || !memos.items_ok())
        return 1;
    slots.size = 2 * worker_count + 2;
    Ring r{plan, slots, {}, {}, {}, 0, 0, false};
    auto work = [&r, &memos](std::size_t k) {
        ring_worker(r, memos.size != 0 ? &memos[k] : nullptr);
    };
    ThreadGroup workers;
    const std::size_t started = workers.start(worker_count, work);
    if (started == 0)
        return 1;
    trace.path = ReadPath::stream_ring;
    trace.threads = static_cast<int>(started) + 1;

    const std::size_t count = slots.size;
    std::size_t read_count = 0;    // slots handed to the workers
    std::size_t merged_count = 0;  // of which merged
    int error = 0;
    std::exception_ptr failure;
    // Merges the analysed slots that come next in the input's order; with
    // `all`, waits until every slot handed out is merged.
    const auto merge_ready = [&](bool all) {
        std::unique_lock<std::mutex> lock(r.mutex);
        for (;;) {
            while (merged_count < read_count && slots[merged_count % count].state == Slot::State::done) {
                Slot& s = slots[merged_count % count];
                if (error == 0 && !failure) {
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
            error = got.error;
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
    return error;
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

int read_all(int fd, const Plan& base, int threads, SampleStats& whole, ReadTrace& trace)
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
    if (known && S_ISSOCK(st.st_mode)) {
        int type = 0;
        socklen_t size = sizeof type;
        src.messages = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
                       (type == SOCK_SEQPACKET || type == SOCK_DGRAM);
    }
    // A pipe of the default 64 KiB makes its writer and reader take turns at
    // every 64 KiB; a larger one, where the system grants it, lets both run.
    if (known && S_ISFIFO(st.st_mode))
        (void)fcntl(fd, F_SETPIPE_SZ, pipe_size);

    Array<Memos> memo = new_memos(plan, 1);
    if (!memo.items_ok())
        return ENOMEM;
    merger.memo = memo.size != 0 ? &memo[0] : nullptr;

    int result = 1;  // 1: not read yet
    if (threads > 1 && src.regular && !direct && plan.expected >= static_cast<std::int64_t>(2 * min_piece_size)) {
        result = read_file_pieces(plan, src, threads, merger, trace);
        if (result == 0) {
            // Whatever the file grew by meanwhile is read on, as a single pass
            // would; this also leaves the descriptor at the end.
            if (lseek(fd, src.start + static_cast<off_t>(src.offset), SEEK_SET) < 0)
                return errno;
            result = read_sequential(plan, src, merger);
        }
    } else if (threads > 1 && (!src.regular || direct)) {
        result = read_stream(plan, src, threads, merger, trace);
    }
    if (result == 1) {
        trace = ReadTrace{};
        result = read_sequential(plan, src, merger);
    }
    if (result == 0 && plan.expected >= 0)
        result = check_size(fd, src.start, plan.expected);
    if (result == 0)
        merger.end();
    return result;
}

Plan plan_for(const Options& options)
{
    Plan plan;
    plan.bit_mode = options.bit_mode;
    plan.fold = options.fold != 0;
    return plan;
}

}  // namespace

int read_input(int fd, const Options& options, int threads, SampleStats& state, ReadTrace* trace)
{
    const Plan plan = plan_for(options);
    ReadTrace seen;
    const int result = read_all(fd, plan, threads, state, seen);
    if (trace != nullptr)
        *trace = seen;
    return result;
}

int read_blocks_traced(int fd, const Options& options, int threads, std::uint64_t block_size,
                       const BlockHandler& on_block, SampleStats& whole, ReadTrace* trace,
                       std::uint64_t limit)
{
    assert(block_size > 0);
    Plan plan = plan_for(options);
    plan.limit = limit;
    plan.block_size = block_size;
    plan.separate_points = block_size % point_size != 0;
    plan.on_block = &on_block;
    ReadTrace seen;
    const int result = read_all(fd, plan, threads, whole, seen);
    if (trace != nullptr)
        *trace = seen;
    return result;
}

int read_blocks(int fd, const Options& options, int threads, std::uint64_t block_size,
                const BlockHandler& on_block, SampleStats& whole, std::uint64_t limit)
{
    return read_blocks_traced(fd, options, threads, block_size, on_block, whole, nullptr, limit);
}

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
