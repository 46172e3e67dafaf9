// The records of an input on their way to the output. Formatting a double
// the shortest way costs about a tenth of a microsecond, six of them a
// record, so a map of many small blocks formats its records in batches on a
// few threads of its own while the blocks keep coming; the batches are
// written in their order, so the output is the same bytes as when one thread
// formats everything. At most a few batches wait at any time.
//
// No record is ever lost to a thread or to memory that cannot be had: a
// batch whose thread does not start, or whose text could not be made, is
// printed record by record on the calling thread when its turn comes, and
// when even a batch cannot be had every record from then on is printed as
// it comes, in order, into the output's fixed buffer.
#pragma once

#include <cstddef>
#include <deque>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "edges.h"
#include "options.h"
#include "output.h"
#include "printers.h"

// A block's row, or an edge found at a block.
struct Record {
    bool is_edge = false;
    Edge edge = Edge::rising;
    Level level = Level::between;  // of an edge: where the entropy stands after it
    Row row;  // for an edge only the offset, the entropy and the p-value count
};

inline constexpr std::size_t batch_records = 4096;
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
};

// A batch waiting to be written. It lives on the heap, so that the thread
// formatting it holds a pointer that stays valid while the queue moves.
struct PendingBatch {
    std::unique_ptr<FormattedBatch> batch;
    std::future<void> formatting;  // not valid: no thread formats it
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
};

// Formatting threads for a run on `threads` threads: none for one thread.
int formatting_workers(int threads);
// The records a batch holds for an input of that name: batch_records, or
// fewer where the name makes each record long.
std::size_t batch_limit(const MapOptions& options, const NameForms& name);

void batches_add(RecordBatches& b, const Record& record);
// Writes every record still held, in order; afterwards the output holds
// all of them.
void batches_finish(RecordBatches& b);
