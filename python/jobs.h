// Reading a file on a thread of its own while the Python thread that asked
// waits for it and looks for signals, so that Ctrl-C stops a long read.
// A read that is given up is not waited for: the descriptor it reads is
// replaced by one of /dev/null, on which every later read ends the reading,
// and the thread finishes by itself, owning everything it touches.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "blocks.h"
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
    int fd = -1;           // set while the reading holds the file open
    bool cancelled = false;
    bool done = false;
    int open_error = 0;    // errno of a failed open
    ReadResult read_result;  // what read_input or read_blocks returned
};

// The whole file into one state.
struct FileJob : JobBase {
    SampleStats state;
};

// The blocks of a file, handed over one by one through a bounded queue.
struct MapJob : JobBase {
    static constexpr std::size_t capacity = 256;
    // Set where no thread could be had and the map is read on the thread
    // that takes the blocks: nothing would empty a bounded queue then.
    bool unbounded = false;
    std::uint64_t block_size = 1;
    double verdict_alpha = 0.0;  // 0: no verdicts
    std::deque<Block> queue;
    SampleStats whole;
};

// Runs the job on a new thread, or on this one (without a way to stop it)
// when no thread can be had. Either way the job is done when this returns
// false; true means it runs on.
bool start_file_job(const std::shared_ptr<FileJob>& job);
bool start_map_job(const std::shared_ptr<MapJob>& job);

// Gives the reading up: it ends at its next read, and a blocked map
// thread is woken. Takes the job's mutex.
void cancel_job(JobBase& job);
