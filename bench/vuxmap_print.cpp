// The printers alone: 262,144 block records (a 1 GiB input in 4 KiB blocks)
// in each format into /dev/null, with figures that have all their digits as
// real blocks' figures do, and the picture's columns beside them; formatted
// on the calling thread and in batches on the formatting workers. The best
// of five passes, in seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

#include "options.h"
#include "output.h"
#include "plot.h"
#include "printers.h"
#include "record_batches.h"
#include "threads.h"

int main(int argc, char** argv)
{
    // A format named on the command line is timed alone.
    const std::string only = argc > 1 ? argv[1] : "";
    constexpr std::uint64_t records = 262'144;
    const NameForms file = name_forms("/some/where/random.bin");
    const int threads = thread_count(std::getenv("VUX_THREADS"), available_cpus());
    auto out = std::make_unique<Output>();
    out->fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (const Format format : {Format::json, Format::csv, Format::table}) {
        const char* const format_name =
            format == Format::json ? "json" : format == Format::csv ? "csv" : "table";
        if (!only.empty() && only != format_name)
            continue;
        MapOptions options;
        options.format = format;
        for (const int workers : {0, thread_budget(threads, 64, false).formatting}) {
            double best = 1e9;
            for (int pass = 0; pass < 5; ++pass) {
                const auto start = std::chrono::steady_clock::now();
                RecordBatches batches;
                batches.options = &options;
                batches.name = &file;
                batches.out = out.get();
                batches.workers = workers;
                PlotColumns columns;
                for (std::uint64_t k = 0; k < records; ++k) {
                    const double jitter = static_cast<double>(k % 977) / 977.0;
                    const Row row{k * 4096, 4096,
                                  {7.95 + jitter * 0.01, 230.0 + jitter * 50.0, 127.3 + jitter * 0.4,
                                   3.1 + jitter * 0.1, -0.01 + jitter * 0.02},
                                  jitter};
                    batches_add(batches, Record{false, Edge::rising, Level::between, row});
                    plot_add(columns, row.offset, row.length, row.figures.entropy, row.p_value);
                }
                batches_finish(batches);
                output_flush(*out);
                const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                best = std::min(best, took.count());
            }
            std::printf("%s, %d formatting workers: %.4f s\n", format_name, workers, best);
        }
    }
    close(out->fd);
    return 0;
}
