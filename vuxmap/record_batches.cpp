// Batches of records formatted on worker threads and written in order.
#include "record_batches.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace {

void print_record(Output& out, const MapOptions& options, const NameForms& name, const Record& r)
{
    if (r.is_edge)
        print_edge(out, options, name, r.edge, r.row.offset, r.row.figures.entropy);
    else
        print_block(out, options, name, r.row);
}

std::string format_batch(const std::vector<Record>& records, const MapOptions* options,
                         const NameForms* name)
{
    std::string text;
    text.reserve(records.size() * 256);  // a JSON record is about 230 bytes
    auto out = std::make_unique<Output>();
    out->text = &text;
    for (const Record& r : records)
        print_record(*out, *options, *name, r);
    output_flush(*out);
    return text;
}

// Writes the oldest batch once it is formatted.
void write_oldest(RecordBatches& b)
{
    output_text(*b.out, b.pending.front().get());
    b.pending.pop_front();
}

}  // namespace

int formatting_workers(int threads) { return threads <= 1 ? 0 : std::min(threads, 8); }

void batches_add(RecordBatches& b, const Record& record)
{
    if (b.workers == 0) {
        print_record(*b.out, *b.options, *b.name, record);
        return;
    }
    b.batch.push_back(record);
    if (b.batch.size() < batch_records)
        return;
    // Where no thread can be started, the library formats the batch when it
    // is written instead.
    b.pending.push_back(std::async(std::launch::async | std::launch::deferred, format_batch,
                                   std::move(b.batch), b.options, b.name));
    b.batch = {};
    b.batch.reserve(batch_records);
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
