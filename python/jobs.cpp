// The reading threads of analyse_file and map_file.
#include "jobs.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <new>
#include <unistd.h>

#include "read.h"
#include "thread_group.h"

namespace {

// How long a wait for a FIFO's writer goes without looking whether the job
// was given up.
constexpr int cancel_poll_ms = 20;

// Thrown from the block handler once the map is given up; read_blocks
// passes it on and the thread ends.
struct Cancelled {};

// Ends the job at its open: failed with `error`, or given up.
bool end_at_open(JobBase& job, int fd, int error)
{
    std::lock_guard<std::mutex> lock(job.mutex);
    if (fd >= 0)
        close(fd);
    job.open_error = error;
    job.done = true;
    job.changed.notify_all();
    return false;
}

bool given_up(JobBase& job)
{
    std::lock_guard<std::mutex> lock(job.mutex);
    return job.cancelled;
}

// Opens the job's file; false when it ends there (failed, or given up).
// The open never blocks: a FIFO is opened without waiting for a writer,
// and its writer is then waited for in short polls that look for the job
// being given up, so that no thread is left behind in an open that nothing
// will ever end. Once the file is open it is read blocking, as vux reads it.
bool open_for(JobBase& job)
{
    const int fd = open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return end_at_open(job, -1, errno);
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return end_at_open(job, fd, errno);
    if (S_ISFIFO(st.st_mode)) {
        // Until a writer comes, a FIFO opened so polls as neither readable
        // nor hung up; it is readable once a writer has written, hung up
        // once one has come and gone.
        pollfd p{fd, POLLIN, 0};
        for (;;) {
            if (given_up(job))
                return end_at_open(job, fd, 0);
            const int n = poll(&p, 1, cancel_poll_ms);
            if (n > 0)
                break;
            if (n < 0 && errno != EINTR)
                return end_at_open(job, fd, errno);
        }
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return end_at_open(job, fd, errno);
    {
        std::lock_guard<std::mutex> lock(job.mutex);
        if (!job.cancelled) {
            job.fd = fd;
            return true;
        }
    }
    return end_at_open(job, fd, 0);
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
    if (!open_for(*job))
        return;
    SampleStats state;
    const ReadResult result = read_input(job->fd, job->options, job->threads, state);
    {
        std::lock_guard<std::mutex> lock(job->mutex);
        job->state = state;
    }
    finish(*job, result);
}

void run_map(const std::shared_ptr<MapJob>& job)
{
    if (!open_for(*job))
        return;
    MapJob& j = *job;
    const auto on_block = [&j](const Block& b) {
        std::unique_lock<std::mutex> lock(j.mutex);
        j.space.wait(lock, [&] {
            return j.cancelled || j.unbounded || j.queue.size() < MapJob::capacity;
        });
        if (j.cancelled)
            throw Cancelled{};
        j.queue.push_back(b);
        j.changed.notify_all();
    };
    SampleStats whole;
    ReadResult result;
    try {
        result = read_blocks(j.fd, j.options, j.threads, j.block_size, on_block, whole, no_limit,
                             j.verdict_alpha);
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
