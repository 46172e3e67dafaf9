// Batches of records formatted on worker threads and written in order.
#include "record_batches.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace {

void print_record(Output& out, const MapOptions& options, const NameForms& name, const Record& r)
{
    if (r.is_edge)
        print_edge(out, options, name, r.edge, r.level, r.row);
    else
        print_block(out, options, name, r.row);
}

FormattedBatch format_batch(FormattedBatch work, const MapOptions* options, const NameForms* name)
{
    if (!work.buffer)
        work.buffer = std::make_unique<Output>();
    Output& out = *work.buffer;
    out.text = &work.text;
    for (const Record& r : work.records)
        print_record(out, *options, *name, r);
    output_flush(out);
    return work;
}

// Writes the oldest batch once it is formatted, and keeps its room.
void write_oldest(RecordBatches& b)
{
    FormattedBatch done = b.pending.front().get();
    b.pending.pop_front();
    output_text(*b.out, done.text);  // written or copied: the text is free again
    done.text.clear();
    done.records.clear();
    b.spare.push_back(std::move(done));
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
    b.batch.push_back(record);
    if (b.batch.size() < b.limit)
        return;
    FormattedBatch work;
    if (!b.spare.empty()) {
        work = std::move(b.spare.back());
        b.spare.pop_back();
    }
    work.records.swap(b.batch);  // the next batch fills the spare's room
    // Where no thread can be started, the library formats the batch when it
    // is written instead.
    b.pending.push_back(std::async(std::launch::async | std::launch::deferred, format_batch,
                                   std::move(work), b.options, b.name));
    b.batch.reserve(b.limit);
    while (b.pending.size() > static_cast<std::size_t>(b.workers) + 2)
        write_oldest(b);
}

void batches_finish(RecordBatches& b)
{
    while (!b.pending.empty())
        write_oldest(b);
    for (const Record& r : b.batch)
        print_record(*b.out, *b.options, *b.name, r);
    b.batch.clear();
}
