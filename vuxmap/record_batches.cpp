// Batches of records formatted on worker threads and written in order.
#include "record_batches.h"

#include <algorithm>
#include <memory>
#include <new>
#include <system_error>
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

// Writes the oldest batch once it is formatted, and keeps its room.
void write_oldest(RecordBatches& b)
{
    PendingBatch done = std::move(b.pending.front());
    b.pending.pop_front();
    if (done.formatting.valid())
        done.formatting.get();
    FormattedBatch& batch = *done.batch;
    if (batch.formatted) {
        output_text(*b.out, batch.text);  // written or copied: the text is free again
    } else {
        for (const Record& r : batch.records)
            print_record(*b.out, *b.options, *b.name, r);
    }
    batch.text.clear();
    batch.records.clear();
    batch.formatted = false;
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

std::size_t batches_being_formatted(const RecordBatches& b)
{
    return static_cast<std::size_t>(std::count_if(
        b.pending.begin(), b.pending.end(), [](const PendingBatch& p) { return p.formatting.valid(); }));
}

// Hands the full batch to a thread of its own, or, where none can be had,
// queues it to be printed on the calling thread when its turn comes.
void send_batch(RecordBatches& b)
{
    std::unique_ptr<FormattedBatch> work;
    try {
        if (!b.spare.empty()) {
            work = std::move(b.spare.back());
            b.spare.pop_back();
        } else {
            work = std::make_unique<FormattedBatch>();
        }
        b.pending.emplace_back();
    } catch (const std::bad_alloc&) {
        print_from_now_on(b);
        return;
    }
    PendingBatch& p = b.pending.back();
    work->records.swap(b.batch);  // the next batch fills the spare's room
    p.batch = std::move(work);
    try {
        p.formatting = std::async(std::launch::async, format_batch, p.batch.get(), b.options, b.name);
    } catch (const std::system_error&) {
        // No thread could be started: no more are asked for than run now.
        b.workers = static_cast<int>(batches_being_formatted(b));
    } catch (const std::bad_alloc&) {
        b.workers = static_cast<int>(batches_being_formatted(b));
    }
    if (b.workers == 0) {
        print_from_now_on(b);
        return;
    }
    try {
        b.batch.reserve(b.limit);
    } catch (const std::bad_alloc&) {
        // The next record's push_back tries again, or prints from then on.
    }
    while (b.pending.size() > static_cast<std::size_t>(b.workers) + 2)
        write_oldest(b);
}

}  // namespace

int formatting_workers(int threads) { return threads <= 1 ? 0 : std::min(threads, 8); }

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
    try {
        b.batch.push_back(record);
    } catch (const std::bad_alloc&) {
        print_from_now_on(b);
        print_record(*b.out, *b.options, *b.name, record);
        return;
    }
    if (b.batch.size() >= b.limit)
        send_batch(b);
}

void batches_finish(RecordBatches& b) { write_all_waiting(b); }
