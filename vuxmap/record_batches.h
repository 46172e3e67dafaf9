// The records of an input on their way to the output. Formatting the six
// doubles of a record the shortest way is a real share of the work of a map
// of many small blocks (bench/measurements.md), so such a map formats its
// records in batches on a few threads of its own while the blocks keep
// coming; the batches are
// written in their order, so the output is the same bytes as when one thread
// formats everything. At most a few batches wait at any time. The threads
// start with the first full batch and stay to the end of the input, so that
// a batch costs a lock and a wake-up, not the start of a thread, and the
// batches can be small enough that the last one leaves little to wait for.
//
// No record is ever lost to a thread or to memory that cannot be had: when
// no formatting thread starts, or any memory for a batch cannot be had,
// every record that waits is printed at that one point, in order, and
// every one from then on as it comes, into the output's fixed buffer; a
// batch whose text a formatting thread could not make is printed record by
// record on the calling thread when its turn comes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "edges.h"
#include "options.h"
#include "output.h"
#include "printers.h"
#include "thread_group.h"

// A block's row, or an edge found at a block.
struct Record {
    bool is_edge = false;
    Edge edge = Edge::rising;
    Level level = Level::between;  // of an edge: where the entropy stands after it
    Row row;  // for an edge only the offset, the entropy and the p-value count
};

inline constexpr std::size_t batch_records = 1024;
// About the most text a batch holds, so that the batches in flight stay
// within a few tens of MiB also where every record repeats a long name.
inline constexpr std::size_t batch_text_bytes = std::size_t{1} << 19;

// A batch on its way: its records, and the text they are formatted into.
// Once written it is emptied and kept for a later batch, so that the memory
// of the batches is had once, not a megabyte afresh for every batch.
struct FormattedBatch {
    std::vector<Record> records;
    std::string text;
    std::unique_ptr<Output> buffer;  // formats into the text
    bool formatted = false;  // the text holds every record; else they are printed when written
    bool done = false;       // its thread is through with it; under the pool's lock
};

// A batch waiting to be written. It lives on the heap, so that the thread
// formatting it holds a pointer that stays valid while the queue moves.
struct PendingBatch {
    std::unique_ptr<FormattedBatch> batch;
    bool queued = false;  // handed to the formatting threads
};

// The formatting threads and the batches queued for them. Going, it stops
// the threads and joins them, whatever they had yet to format.
struct FormatPool;
struct FormatWorker {
    FormatPool* pool;
    void operator()(std::size_t) const;
};
struct FormatPool {
    const MapOptions* options = nullptr;
    const NameForms* name = nullptr;
    std::mutex mutex;
    std::condition_variable work_ready;  // a batch queued, or the end
    std::condition_variable batch_done;  // a batch formatted, for the writer
    std::deque<FormattedBatch*> queue;
    bool stop = false;
    FormatWorker worker{this};
    ThreadGroup threads;

    FormatPool() = default;
    FormatPool(const FormatPool&) = delete;
    FormatPool& operator=(const FormatPool&) = delete;
    ~FormatPool();
};

struct RecordBatches {
    const MapOptions* options = nullptr;
    const NameForms* name = nullptr;
    Output* out = nullptr;
    int workers = 0;  // 0: every record is printed on the calling thread as it comes
    std::size_t limit = batch_records;  // records a batch, from batch_limit
    std::vector<Record> batch;
    std::deque<PendingBatch> pending;
    std::vector<std::unique_ptr<FormattedBatch>> spare;  // written, emptied, their room kept
    // Last, so that it goes first: its threads may hold pending batches.
    std::unique_ptr<FormatPool> pool;
};

// The threads of a run on `threads` threads, shared between the analysis
// and the formatting of records. Formatting takes none for one thread, else
// about one for every five: the records of a map of small blocks take about
// a twentieth of the processor time of their analysis, and more threads
// than that only take turns with the analysis, whose merging then waits on
// whichever of its pieces was held back. Where every block's record is
// printed, for blocks under small_record_block the formatting threads but
// one take the place of analysing ones, so that the two together ask for
// one thread more than the run was given rather than a fifth more. Larger
// blocks, and edges alone, make records too few to be worth a processor.
inline constexpr std::uint64_t small_record_block = std::uint64_t{16} << 10;
struct ThreadBudget {
    int analysing = 1;
    int formatting = 0;
};
ThreadBudget thread_budget(int threads, std::uint64_t block_size, bool edges_only);
// The records a batch holds for an input of that name: batch_records, or
// fewer where the name makes each record long.
std::size_t batch_limit(const MapOptions& options, const NameForms& name);

void batches_add(RecordBatches& b, const Record& record);
// Writes every record still held, in order; afterwards the output holds
// all of them.
void batches_finish(RecordBatches& b);
