// The reading threads of analyse_file and map_file.
#include "jobs.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "read.h"
#include "thread_group.h"

namespace {

// Thrown from the block handler once the map is given up; read_blocks
// passes it on and the thread ends.
struct Cancelled {};

// Opens the job's file; false when it ends there (failed, or given up
// while the open waited, as it does on a FIFO without a writer).
bool open_for(JobBase& job)
{
    const int fd = open(job.path.c_str(), O_RDONLY | O_CLOEXEC);
    const int error = errno;
    std::lock_guard<std::mutex> lock(job.mutex);
    if (fd < 0 || job.cancelled) {
        if (fd >= 0)
            close(fd);
        job.open_error = fd < 0 ? error : 0;
        job.done = true;
        job.changed.notify_all();
        return false;
    }
    job.fd = fd;
    return true;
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
        result = read_blocks(j.fd, j.options, j.threads, j.block_size, on_block, whole);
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
