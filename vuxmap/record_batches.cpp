// Batches of records formatted on worker threads and written in order.
#include "record_batches.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace {

void print_record(Output& out, const MapOptions& options, const NameForms& name, const Record& r)
{
    if (r.is_edge)
        print_edge(out, options, name, r.edge, r.level, r.row);
    else
        print_block(out, options, name, r.row);
}

// Runs on a worker. It never throws: a batch whose text could not be had is
// left unformatted, and the writer prints its records instead.
void format_batch(FormattedBatch* work, const MapOptions* options, const NameForms* name) noexcept
{
    try {
        if (!work->buffer)
            work->buffer = std::make_unique<Output>();
        Output& out = *work->buffer;
        out.text = &work->text;
        out.used = 0;
        for (const Record& r : work->records)
            print_record(out, *options, *name, r);
        output_flush(out);
        work->formatted = true;
    } catch (const std::bad_alloc&) {
        work->text.clear();
        work->formatted = false;
    }
}

// Stops the threads, and waits for them, once nothing is left for them
// or when the input ends early.
void stop_pool(FormatPool& pool)
{
    {
        const std::lock_guard<std::mutex> lock(pool.mutex);
        pool.stop = true;
    }
    pool.work_ready.notify_all();
    pool.threads.join();
}

// Writes the oldest batch once it is formatted, and keeps its room.
void write_oldest(RecordBatches& b)
{
    PendingBatch done = std::move(b.pending.front());
    b.pending.pop_front();
    FormattedBatch& batch = *done.batch;
    if (done.queued) {
        std::unique_lock<std::mutex> lock(b.pool->mutex);
        b.pool->batch_done.wait(lock, [&] { return batch.done; });
    }
    if (batch.formatted) {
        output_text(*b.out, batch.text);  // written or copied: the text is free again
    } else {
        for (const Record& r : batch.records)
            print_record(*b.out, *b.options, *b.name, r);
    }
    batch.text.clear();
    batch.records.clear();
    batch.formatted = false;
    batch.done = false;
    if (b.workers == 0)
        return;  // nothing will use the room again
    try {
        b.spare.push_back(std::move(done.batch));
    } catch (const std::bad_alloc&) {
        // The batch goes; a later one is made afresh.
    }
}

// Writes every batch that waits, then the records of the one being filled,
// in order.
void write_all_waiting(RecordBatches& b)
{
    while (!b.pending.empty())
        write_oldest(b);
    for (const Record& r : b.batch)
        print_record(*b.out, *b.options, *b.name, r);
    b.batch.clear();
}

// From here on every record is printed as it comes: first all that wait,
// in order, and the room of the batches is given back.
void print_from_now_on(RecordBatches& b)
{
    write_all_waiting(b);
    b.batch.shrink_to_fit();
    b.spare.clear();
    b.workers = 0;
}

// The formatting threads, started with the first full batch: as many as
// the system gives, up to the workers wanted. Returns whether any run;
// throws bad_alloc when the pool cannot be had.
bool start_pool(RecordBatches& b)
{
    b.pool = std::make_unique<FormatPool>();
    b.pool->options = b.options;
    b.pool->name = b.name;
    const std::size_t started = b.pool->threads.start(static_cast<std::size_t>(b.workers), b.pool->worker);
    b.workers = static_cast<int>(started);
    return started != 0;
}

// Hands the full batch to the formatting threads. False when no thread can
// be had; bad_alloc when memory cannot be. Either way every record is still
// held, in a batch that waits (queued or not) or in the one being filled,
// for print_from_now_on to print in order.
bool send_batch(RecordBatches& b)
{
    if (!b.pool && !start_pool(b))
        return false;
    std::unique_ptr<FormattedBatch> work;
    if (!b.spare.empty()) {
        work = std::move(b.spare.back());
        b.spare.pop_back();
    } else {
        work = std::make_unique<FormattedBatch>();
    }
    b.pending.emplace_back();
    PendingBatch& p = b.pending.back();
    work->records.swap(b.batch);  // the next batch fills the spare's room
    p.batch = std::move(work);
    {
        const std::lock_guard<std::mutex> lock(b.pool->mutex);
        b.pool->queue.push_back(p.batch.get());
        p.queued = true;
    }
    b.pool->work_ready.notify_one();
    b.batch.reserve(b.limit);
    while (b.pending.size() > static_cast<std::size_t>(b.workers) + 2)
        write_oldest(b);
    return true;
}

}  // namespace

void FormatWorker::operator()(std::size_t /*index*/) const
{
    for (;;) {
        FormattedBatch* work = nullptr;
        {
            std::unique_lock<std::mutex> lock(pool->mutex);
            pool->work_ready.wait(lock, [this] { return pool->stop || !pool->queue.empty(); });
            if (pool->stop)
                return;
            work = pool->queue.front();
            pool->queue.pop_front();
        }
        format_batch(work, pool->options, pool->name);
        {
            const std::lock_guard<std::mutex> lock(pool->mutex);
            work->done = true;
        }
        pool->batch_done.notify_one();  // only the writer waits on it
    }
}

FormatPool::~FormatPool() { stop_pool(*this); }

ThreadBudget thread_budget(int threads, std::uint64_t block_size, bool edges_only)
{
    ThreadBudget budget;
    budget.formatting = threads <= 1 ? 0 : std::clamp(threads / 5, 1, 8);
    budget.analysing = edges_only || block_size >= small_record_block
                           ? threads
                           : std::max(1, threads - std::max(0, budget.formatting - 1));
    return budget;
}

std::size_t batch_limit(const MapOptions& options, const NameForms& name)
{
    // A record's figures take about 230 bytes; the name, which JSON and CSV
    // repeat in every record and the table only in its heading, is the rest.
    const std::size_t name_bytes = options.format == Format::json  ? name.json.size()
                                   : options.format == Format::csv ? name.csv.size()
                                                                   : 0;
    return std::clamp<std::size_t>(batch_text_bytes / (256 + name_bytes), 1, batch_records);
}

void batches_add(RecordBatches& b, const Record& record)
{
    if (b.workers == 0) {
        print_record(*b.out, *b.options, *b.name, record);
        return;
    }
    bool held = false;
    try {
        b.batch.push_back(record);
        held = true;
        if (b.batch.size() < b.limit || send_batch(b))
            return;
    } catch (const std::bad_alloc&) {
        // The one place where memory that cannot be had is met.
    }
    print_from_now_on(b);
    if (!held)
        print_record(*b.out, *b.options, *b.name, record);
}

void batches_finish(RecordBatches& b)
{
    write_all_waiting(b);
    if (b.pool)
        stop_pool(*b.pool);
}
