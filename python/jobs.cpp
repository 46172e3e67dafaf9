// The reading threads of analyse_file and map_file.
#include "jobs.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <optional>
#include <unistd.h>

#include "read.h"
#include "thresholds.h"
#include "thread_group.h"

namespace {

// How long a wait for a FIFO's writer goes without looking whether the job
// was given up.
constexpr int cancel_poll_ms = 20;

// How long blocks are kept from a waiting taker before they go as a part
// batch: a slow input's blocks still come a few hundred times a second.
constexpr auto part_batch_delay = std::chrono::milliseconds(2);

// Thrown from the block handler once the map is given up; read_blocks
// passes it on and the thread ends.
struct Cancelled {};

// Ends the job before its reading: failed with `error`, or given up (0).
bool end_at_open(JobBase& job, int error)
{
    std::lock_guard<std::mutex> lock(job.mutex);
    close(job.fd);
    job.fd = -1;
    job.read_result = error != 0 ? ReadResult::failure(error) : ReadResult::failure(ECANCELED);
    job.done = true;
    job.changed.notify_all();
    return false;
}

bool given_up(JobBase& job)
{
    std::lock_guard<std::mutex> lock(job.mutex);
    return job.cancelled;
}

// Readies the job's file, opened without blocking by open_for_job, for its
// reading; false when the job ends there (failed, or given up). A FIFO's
// writer is waited for in short polls that look for the job being given
// up, so that no thread is left behind waiting for a writer that will never
// come. Once ready the file is read blocking, as vux reads it.
bool ready_for(JobBase& job)
{
    struct stat st {};
    if (fstat(job.fd, &st) != 0)
        return end_at_open(job, errno);
    if (S_ISFIFO(st.st_mode)) {
        // Until a writer comes, a FIFO opened so polls as neither readable
        // nor hung up; it is readable once a writer has written, hung up
        // once one has come and gone.
        pollfd p{job.fd, POLLIN, 0};
        for (;;) {
            if (given_up(job))
                return end_at_open(job, 0);
            const int n = poll(&p, 1, cancel_poll_ms);
            if (n > 0)
                break;
            if (n < 0 && errno != EINTR)
                return end_at_open(job, errno);
        }
    }
    const int flags = fcntl(job.fd, F_GETFL);
    if (flags < 0 || fcntl(job.fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return end_at_open(job, errno);
    return !given_up(job) || end_at_open(job, 0);
}

// Closes the file under the mutex, so that cancel_job never replaces a
// descriptor number that is already closed and perhaps someone else's.
void finish(JobBase& job, const ReadResult& result)
{
    std::lock_guard<std::mutex> lock(job.mutex);
    close(job.fd);
    job.fd = -1;
    job.read_result = result;
    job.done = true;
    job.changed.notify_all();
}

void run_file(const std::shared_ptr<FileJob>& job)
{
    if (!ready_for(*job))
        return;
    SampleStats state;
    const ReadResult result = read_input(job->fd, job->options, job->threads, state);
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->state = state;
    }
    finish(*job, result);
}

// Hands the blocks kept to the queue, waiting for room in it unless `all`.
void push_blocks(MapJob& j, std::vector<BlockFigures>& kept, bool all)
{
    std::unique_lock<std::mutex> lock(j.mutex);
    if (!all) {
        j.reader_waiting = true;
        j.space.wait(lock, [&] {
            return j.cancelled || j.unbounded || j.queued < MapJob::capacity;
        });
        j.reader_waiting = false;
    }
    if (j.cancelled)
        throw Cancelled{};
    j.queued += kept.size();
    j.batches.push_back(std::make_shared<MapJob::Batch>(std::move(kept)));
    kept = MapJob::Batch();
    if (!j.spare.empty()) {
        kept = std::move(j.spare.back());
        j.spare.pop_back();
    }
    j.changed.notify_all();
}

// The default thresholds of a block of `bytes` bytes, as vuxmap's.
Thresholds thresholds_for_block(const MapJob& j, std::uint64_t bytes)
{
    return thresholds_given(bytes, j.options.bit_mode ? 1 : 8, GivenThreshold{}, GivenThreshold{});
}

void run_map(const std::shared_ptr<MapJob>& job)
{
    if (!ready_for(*job))
        return;
    MapJob& j = *job;
    std::vector<BlockFigures> kept;
    std::uint64_t seen = 0;
    auto last_push = std::chrono::steady_clock::now();
    const Thresholds whole_block = thresholds_for_block(j, j.block_size);
    const auto on_block = [&](const Block& b) {
        j.bytes_done.store(b.offset + b.length, std::memory_order_relaxed);
        if (j.as_rows) {
            if (!j.rows.push(row_of(b, j.offset)))
                throw std::bad_alloc();
            // Nothing waits for the rows: a map given up is looked for now
            // and then.
            if (++seen % 4096 == 0 && given_up(j))
                throw Cancelled{};
            return;
        }
        // The picture's columns as vuxmap draws them, edges and all.
        std::optional<Edge> edge;
        if (judged_for_edges(b.length, j.block_size, true))
            edge = edge_step(j.edges, b.figures.entropy,
                             b.length == j.block_size ? whole_block : thresholds_for_block(j, b.length));
        plot_add(j.plot, b.offset, b.length, b.figures.entropy, b.p_value,
                 edge && *edge != Edge::start ? &*edge : nullptr, b.verdict);
        if (kept.empty())
            kept.reserve(MapJob::batch);
        kept.emplace_back(b, j.offset, j.options.fold);
        // A part batch goes to a taker that waits, but not at once: one
        // that takes faster than the blocks come would get them one by one.
        const bool full = kept.size() >= MapJob::batch;
        if (full || (kept.size() % 16 == 1 && j.takers_waiting.load(std::memory_order_relaxed) > 0)) {
            const auto now = std::chrono::steady_clock::now();
            if (full || now - last_push >= part_batch_delay) {
                push_blocks(j, kept, false);
                last_push = now;
            }
        }
    };
    SampleStats whole;
    ReadResult result;
    try {
        result = skip_input(j.fd, j.offset);
        if (result.ok() && j.as_rows && j.expected_blocks != 0 && !j.rows.reserve(j.expected_blocks))
            throw std::bad_alloc();
        if (result.ok())
            result = read_blocks(j.fd, j.options, j.threads, j.block_size, on_block, whole, j.limit,
                                 j.verdict_alpha);
        if (!kept.empty())
            push_blocks(j, kept, true);
    } catch (const Cancelled&) {
        result = ReadResult::failure(ECANCELED);
    } catch (const std::bad_alloc&) {
        result = ReadResult::failure(ENOMEM);
    }
    {
        std::lock_guard<std::mutex> lock(j.mutex);
        j.whole = whole;
    }
    finish(j, result);
}

// Starts the thread, which holds the job as long as it runs; false when
// none could be had.
template <class Job>
bool try_thread(const std::shared_ptr<Job>& job, void (*run)(const std::shared_ptr<Job>&))
{
    return start_detached([job, run] { run(job); });
}

}  // namespace

bool RowBuffer::reserve(std::size_t n)
{
    if (n <= capacity)
        return true;
    if (n > SIZE_MAX / sizeof(ArrayRow))
        return false;
    void* grown = std::realloc(rows, n * sizeof(ArrayRow));
    if (grown == nullptr)
        return false;
    rows = static_cast<ArrayRow*>(grown);
    capacity = n;
    return true;
}

bool RowBuffer::push(const ArrayRow& row)
{
    if (count == capacity && !reserve(std::max<std::size_t>(1024, capacity * 2)))
        return false;
    rows[count++] = row;
    return true;
}

int open_for_job(const char* path, bool& regular, std::uint64_t& size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
        close(fd);
        errno = error;
        return -1;
    }
    regular = S_ISREG(st.st_mode);
    size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
    return fd;
}

bool start_file_job(const std::shared_ptr<FileJob>& job)
{
    if (try_thread(job, run_file))
        return true;
    run_file(job);  // no thread to be had: the read is done here, all the same
    return false;
}

bool start_map_job(const std::shared_ptr<MapJob>& job)
{
    if (try_thread(job, run_map))
        return true;
    // Read here, every block kept until it is taken.
    job->unbounded = true;
    run_map(job);
    return false;
}

void cancel_job(JobBase& job)
{
    std::lock_guard<std::mutex> lock(job.mutex);
    job.cancelled = true;
    if (job.fd >= 0 && !job.done) {
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            dup3(null, job.fd, O_CLOEXEC);
            close(null);
        }
    }
    job.changed.notify_all();
    job.space.notify_all();
}
