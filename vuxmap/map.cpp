// One input from its opening to its summary and its panel.
#include "map.h"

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
#include "read.h"
#include "record_batches.h"

namespace {

void report(const char* name, const char* what, int error)
{
    const std::string shown = std::strcmp(name, "-") == 0 ? "standard input" : readable_name(name);
    const char* reason = error == input_changed ? "file shrank while it was read" : std::strerror(error);
    std::fprintf(stderr, "vuxmap: %s: %s%s\n", shown.c_str(), what, reason);
}

// The block size for this input: the command line's, or the default rule
// for what is left of a regular file from its current position.
std::uint64_t block_size_for(const MapOptions& options, int fd, const struct stat& st)
{
    if (options.block_size != 0)
        return options.block_size;
    if (!S_ISREG(st.st_mode))
        return default_block_size(false, 0);
    const off_t position = lseek(fd, 0, SEEK_CUR);
    const off_t left = position < 0 || position > st.st_size ? st.st_size : st.st_size - position;
    return default_block_size(true, static_cast<std::uint64_t>(left));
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
        report(name, "", EBADF);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        report(name, "", S_ISDIR(st.st_mode) ? EISDIR : errno);
        return false;
    }

    const std::uint64_t block_size = block_size_for(options, fd, st);
    const NameForms shown_name = name_forms(name);
    print_input_start(out, options, shown_name, block_size, first_input);
    EdgeFinder edges{options.rise, options.fall, false, false};
    PlotColumns columns;
    RecordBatches records;
    records.options = &options;
    records.name = &shown_name;
    records.out = &out;
    records.workers = formatting_workers(threads);
    records.limit = batch_limit(options, shown_name);
    std::uint64_t length = 0;
    const auto on_block = [&](const Block& b) {
        if (out.error != 0)
            throw OutputFailed{};
        length = b.offset + b.length;
        const Row row{b.offset, b.length, b.figures, b.p_value};
        if (!options.edges)
            batches_add(records, Record{false, Edge::rising, row});
        else if (const auto edge = edge_step(edges, b.figures.entropy))
            batches_add(records, Record{true, *edge, row});
        if (plot != nullptr)
            plot_add(columns, b.offset, b.length, b.figures.entropy, b.p_value);
    };
    SampleStats whole;
    int error = 0;
    try {
        error = read_blocks(fd, options.stats, threads, block_size, on_block, whole);
    } catch (const OutputFailed&) {
        return false;  // main reports the output's failure
    }
    batches_finish(records);
    if (error != 0) {
        report(name, "cannot read: ", error);
        return false;
    }

    Row summary{0, length, stats_finish(whole), 0.0};
    summary.p_value = chi_square_p_value(summary.figures.chi_square, options.stats.bit_mode);
    print_summary(out, options, shown_name, summary);
    if (plot != nullptr)
        plot_panel(*plot, options, name, columns, length, block_size, summary.figures.entropy);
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
        report(name, "cannot open: ", errno);
        return false;
    }
    try {
        return map_open_input(options, name, input, first_input, threads, out, plot);
    } catch (const std::bad_alloc&) {
        // Only what vuxmap itself keeps can fail so; the reading gets by
        // with fewer threads, down to one, or says so itself.
        report(name, "", ENOMEM);
        return false;
    }
}
