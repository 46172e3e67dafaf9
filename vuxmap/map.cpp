// One input from its opening to its summary and its panel.
#include "map.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "block_size.h"
#include "blocks.h"
#include "edges.h"
#include "names.h"
#include "p_value.h"
#include "printers.h"
#include "progress.h"
#include "read.h"
#include "record_batches.h"
#include "thresholds.h"

namespace {

const char* reason_for(const ReadResult& result)
{
    switch (result.kind) {
    case ReadResult::Kind::changed:
        return "file shrank while it was read";
    case ReadResult::Kind::offset_in_message:
        return "the offset falls inside a message, which is read whole or not at all";
    case ReadResult::Kind::failed:
    case ReadResult::Kind::done:
        break;
    }
    return std::strerror(result.error);
}

void report(const char* name, const char* what, const char* reason)
{
    std::fprintf(stderr, "vuxmap: %s: %s%s\n", shown_input(name).c_str(), what, reason);
}

// What of an input is mapped: at most `limit` bytes from where it stands
// once the offset is skipped, and `known` of them for certain (a regular
// file's rest, up to the limit), or none known.
struct Range {
    std::uint64_t limit = no_limit;
    bool known = false;
    std::uint64_t length = 0;  // when known
};

Range range_of(const MapOptions& options, int fd, const struct stat& st)
{
    Range r;
    r.limit = options.length;
    if (S_ISREG(st.st_mode)) {
        const off_t position = lseek(fd, 0, SEEK_CUR);
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t at = position < 0 ? 0 : static_cast<std::uint64_t>(position);
        r.known = true;
        r.length = std::min(at < size ? size - at : 0, r.limit);
    }
    return r;
}

// The block size for this input: the command line's; the range cut into
// --blocks pieces; or the default rule. 0 when --blocks meets a stream of
// unknown length.
std::uint64_t block_size_for(const MapOptions& options, const Range& range, bool regular)
{
    if (options.block_size != 0)
        return options.block_size;
    if (options.blocks != 0) {
        if (!range.known && range.limit == no_limit)
            return 0;
        const std::uint64_t length = range.known ? range.length : range.limit;
        return std::max<std::uint64_t>(1, length / options.blocks + (length % options.blocks != 0));
    }
    return default_block_size(regular, range.known ? range.length : 0);
}

// The samples of `bytes` bytes.
std::uint64_t samples_in(const MapOptions& options, std::uint64_t bytes)
{
    return samples_of_bytes(bytes, options.stats.bit_mode ? 1 : 8);
}

// The thresholds of a block of `bytes` bytes: the command line's, or those
// of random data of its length.
Thresholds thresholds_for(const MapOptions& options, std::uint64_t bytes)
{
    return thresholds_given(bytes, options.stats.bit_mode ? 1 : 8,
                            GivenThreshold{options.rise_given, options.rise},
                            GivenThreshold{options.fall_given, options.fall});
}

// Thrown from the block handler once standard output has failed: the
// reading stops at once, as nothing more it finds could be printed.
struct OutputFailed {};

// The input's descriptor, closed however the mapping ends.
struct InputDescriptor {
    int fd = -1;
    bool standard_input = false;
    InputDescriptor() = default;
    InputDescriptor(const InputDescriptor&) = delete;
    InputDescriptor& operator=(const InputDescriptor&) = delete;
    ~InputDescriptor()
    {
        if (fd >= 0 && !standard_input)
            close(fd);
    }
};

bool map_open_input(const MapOptions& options, const char* name, const InputDescriptor& input,
                    bool first_input, int threads, Output& out, PlotFile* plot)
{
    const int fd = input.fd;
    // A closed standard input holds a placeholder opened with O_PATH (see
    // run_files.h), and fails as the closed descriptor would.
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_PATH) != 0) {
        report(name, "", std::strerror(EBADF));
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        report(name, "", std::strerror(S_ISDIR(st.st_mode) ? EISDIR : errno));
        return false;
    }
    if (const ReadResult skipped = skip_input(fd, options.offset); !skipped.ok()) {
        report(name, "cannot read: ", reason_for(skipped));
        return false;
    }

    const Range range = range_of(options, fd, st);
    const std::uint64_t block_size = block_size_for(options, range, S_ISREG(st.st_mode));
    if (block_size == 0) {
        std::fprintf(stderr, "vuxmap: %s: the length of a stream is not known: give --length or "
                             "--block with --blocks\n", shown_input(name).c_str());
        return false;
    }
    std::uint64_t limit = range.limit;
    if (options.blocks != 0 && options.block_size != 0)
        limit = options.blocks > no_limit / block_size ? no_limit : options.blocks * block_size;

    // The offsets printed are those of the input as it stood, so that a
    // range shows where it lies in the file.
    const std::uint64_t base = options.offset;
    const Thresholds whole_block = thresholds_for(options, block_size);
    const double random_level = random_entropy(samples_in(options, block_size),
                                               options.stats.bit_mode ? 1 : 8);
    const NameForms shown_name = name_forms(name);
    print_input_start(out, options, shown_name, block_size, first_input, whole_block, random_level);
    const bool defaults = !options.rise_given && !options.fall_given;
    const bool find_edges = options.edges || plot != nullptr;
    EdgeFinder edges;
    PlotColumns columns;
    RecordBatches records;
    records.options = &options;
    records.name = &shown_name;
    records.out = &out;
    const ThreadBudget budget = thread_budget(threads, block_size, options.edges);
    records.workers = budget.formatting;
    records.limit = batch_limit(options, shown_name);
    ProgressLine progress;
    progress_begin(progress, progress_wanted(options.progress), shown_input(name),
                   range.known ? std::min(range.length, limit) : limit == no_limit ? 0 : limit);
    // Where the records go to the terminal the line is drawn on, each write
    // of them clears it first; the hook goes with the line.
    struct ClearingHook {
        Output& out;
        ~ClearingHook() { out.before_write = nullptr; }
    } const clearing{out};
    if (progress.enabled && progress_shares_terminal()) {
        out.before_write = progress_clear;
        out.before_write_context = &progress;
    }
    std::uint64_t length = 0;
    VerdictTally tally;
    const auto on_block = [&](const Block& b) {
        if (out.error != 0)
            throw OutputFailed{};
        length = b.offset + b.length;
        const Row row{base + b.offset, b.length, b.figures, b.p_value, b.verdict};
        ++tally.blocks[static_cast<int>(b.verdict)];
        std::optional<Edge> edge;
        if (find_edges && judged_for_edges(b.length, block_size, defaults))
            edge = edge_step(edges, b.figures.entropy,
                             b.length == block_size ? whole_block : thresholds_for(options, b.length));
        if (!options.edges)
            batches_add(records, Record{false, Edge::rising, Level::between, row});
        else if (edge)
            batches_add(records, Record{true, *edge, edges.level, row});
        if (plot != nullptr)
            plot_add(columns, b.offset, b.length, b.figures.entropy, b.p_value,
                     edge && *edge != Edge::start ? &*edge : nullptr, b.verdict);
        progress_update(progress, length);
    };
    SampleStats whole;
    ReadResult error;
    try {
        error = read_blocks(fd, options.stats, budget.analysing, block_size, on_block, whole, limit,
                            options.verdict ? options.alpha : 0.0);
    } catch (const OutputFailed&) {
        progress_end(progress);
        return false;  // main reports the output's failure
    } catch (const std::bad_alloc&) {
        // The picture's columns or the progress line could not grow: every
        // record handed over so far is still printed before the message.
        batches_finish(records);
        progress_end(progress);
        throw;
    }
    batches_finish(records);
    progress_end(progress);
    if (!error.ok()) {
        report(name, "cannot read: ", reason_for(error));
        return false;
    }

    Row summary{base, length, stats_finish(whole), 0.0};
    summary.p_value = chi_square_p_value(summary.figures.chi_square, options.stats.bit_mode);
    print_summary(out, options, shown_name, summary, &tally);
    if (plot != nullptr) {
        const PanelScale scale{base, length, block_size, summary.figures.entropy, whole_block,
                               random_level};
        plot_panel(*plot, options, name, columns, scale);
    }
    return true;
}

}  // namespace

bool map_input(const MapOptions& options, const char* name, bool first_input, int threads,
               Output& out, PlotFile* plot)
{
    InputDescriptor input;
    input.standard_input = std::strcmp(name, "-") == 0;
    input.fd = input.standard_input ? STDIN_FILENO : open(name, O_RDONLY | O_CLOEXEC);
    if (input.fd < 0) {
        report(name, "cannot open: ", std::strerror(errno));
        return false;
    }
    try {
        return map_open_input(options, name, input, first_input, threads, out, plot);
    } catch (const std::bad_alloc&) {
        // Only what vuxmap itself keeps can fail so; the reading gets by
        // with fewer threads, down to one, or says so itself.
        report(name, "", std::strerror(ENOMEM));
        return false;
    }
}
