// Reading a file on a thread of its own while the Python thread that asked
// waits for it and looks for signals, so that Ctrl-C stops a long read.
// A read that is given up is not waited for: the descriptor it reads is
// replaced by one of /dev/null, on which every later read ends the reading,
// and the thread finishes by itself, owning everything it touches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blocks.h"
#include "edges.h"
#include "figures.h"
#include "plot.h"
#include "read_result.h"
#include "stats.h"
#include "types.h"

// What every job shares: the descriptor, and how it ended.
struct JobBase {
    std::mutex mutex;
    std::condition_variable changed;  // done, or a block ready
    std::condition_variable space;    // a block taken, or given up: for the reading thread
    std::string path;
    Options options;
    int threads = 1;
    int fd = -1;           // the file, opened by the caller; -1 once closed
    bool cancelled = false;
    bool done = false;
    ReadResult read_result;  // what read_input or read_blocks returned
};

// The whole file into one state.
struct FileJob : JobBase {
    SampleStats state;
};

// Rows written where they stay: grown geometrically where their number is
// not known, allocated once where it is. Pages are touched only as rows
// are written, so a buffer sized for a file that shrank costs nothing.
struct RowBuffer {
    ArrayRow* rows = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    RowBuffer() = default;
    RowBuffer(const RowBuffer&) = delete;
    RowBuffer& operator=(const RowBuffer&) = delete;
    ~RowBuffer() { std::free(rows); }
    // Room for `n` rows in all; false where it cannot be had.
    bool reserve(std::size_t n);
    bool push(const ArrayRow& row);
};

// The blocks of a file: as rows into one buffer, or handed over as blocks
// through a bounded queue, filled a batch at a time.
struct MapJob : JobBase {
    static constexpr std::size_t batch = 256;       // blocks a push
    static constexpr std::size_t capacity = 4096;   // blocks queued at the most
    // Set where no thread could be had and the map is read on the thread
    // that takes the blocks: nothing would empty a bounded queue then.
    bool unbounded = false;
    bool as_rows = false;
    std::uint64_t block_size = 1;
    std::uint64_t offset = 0;         // skipped first; added to every block's offset
    std::uint64_t limit = no_limit;   // bytes read at the most
    std::uint64_t expected_blocks = 0;  // for a regular file: the blocks its size gives
    // Batches in the order of the file; the first `front_taken` blocks of
    // the first are taken. `queued` counts the blocks not taken.
    // The blocks handed to Python stay in their batch, which they share.
    using Batch = std::vector<BlockFigures>;
    std::deque<std::shared_ptr<Batch>> batches;
    std::size_t front_taken = 0;
    std::size_t queued = 0;
    // Batches taken whole, whose blocks may still be alive; those that no
    // block holds any more are kept for the reading thread to fill again:
    // fresh memory for each would be faulted in page by page.
    std::vector<std::shared_ptr<Batch>> retired;
    std::vector<Batch> spare;
    bool reader_waiting = false;          // for space in the queue
    std::atomic<int> takers_waiting{0};   // a taker waits: a part batch is pushed
    std::atomic<std::uint64_t> bytes_done{0};  // read and handed on, from the offset
    RowBuffer rows;  // with as_rows, owned by the reading thread until done
    double verdict_alpha = 0.0;  // 0: no verdicts
    SampleStats whole;
    // Without as_rows, the columns of vuxmap's picture of every block read,
    // with the edges the default thresholds find: owned by the reading
    // thread until done.
    PlotColumns plot;
    EdgeFinder edges;
};

// Opens a file as a job reads it, without blocking (a FIFO without a
// writer included): its descriptor, or -1 with errno set. A directory is
// refused with EISDIR, as its reading would be.
int open_for_job(const char* path, bool& regular, std::uint64_t& size);

// Runs the job, whose fd is open, on a new thread, or on this one (without
// a way to stop it) when no thread can be had. Either way the job is done
// when this returns false; true means it runs on.
bool start_file_job(const std::shared_ptr<FileJob>& job);
bool start_map_job(const std::shared_ptr<MapJob>& job);

// Gives the reading up: it ends at its next read, and a blocked map
// thread is woken. Takes the job's mutex.
void cancel_job(JobBase& job);
