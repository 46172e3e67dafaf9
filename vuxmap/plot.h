// The picture of the map: an SVG file with one panel for each input,
// entropy against offset over a band coloured by the chi-square verdict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"
#include "edges.h"
#include "output.h"
#include "plot_file.h"
#include "thresholds.h"
#include "verdict.h"

// The most columns a panel draws; also its width in pixels.
inline constexpr std::size_t plot_columns = 1024;
static_assert(plot_columns % 2 == 0, "columns are merged in pairs");

// The chi-square verdict of a block, from its p-value.
enum Verdict { verdict_pass, verdict_doubtful, verdict_fail, verdict_count };
Verdict verdict_of(double p_value);

// Consecutive blocks drawn as one column: the range of their entropy, so
// that no spike is lost, and how many had each verdict.
struct PlotColumn {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    double low = 0.0;
    double high = 0.0;
    std::uint64_t verdicts[verdict_count] = {};
    // With --verdict: how many were constant, structured, compressed, random.
    std::uint64_t kinds[block_verdict_count - 1] = {};
    bool rose = false;  // an edge rose or fell at one of its blocks
    bool fell = false;
};

// The columns of one input. Each holds blocks_per_column blocks (the last
// fewer); when a block would need column plot_columns + 1, neighbours merge
// in pairs and the count doubles. So a stream of unknown length keeps
// between plot_columns / 2 and plot_columns columns, never more.
struct PlotColumns {
    std::vector<PlotColumn> columns;
    std::uint64_t blocks_per_column = 1;
    std::uint64_t blocks = 0;
};

// Adds a block at `offset` from the start of the range mapped; `edge`, if
// not null, is the rising or falling edge found at it.
// With --verdict, `verdict` is the block's, and the band shows them.
void plot_add(PlotColumns& plot, std::uint64_t offset, std::uint64_t length, double entropy,
              double p_value, const Edge* edge = nullptr, BlockVerdict verdict = BlockVerdict::none);

// What a panel is drawn against: the range of the input it shows (its
// offsets are those of the input), the block size, the summary's entropy
// (ignored for an empty range), the thresholds of a whole block and the
// entropy random data has in one.
struct PanelScale {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t block_size = 0;
    double summary_entropy = 0.0;
    Thresholds thresholds;
    double random_level = 0.0;
};

// The picture while it is drawn, and the file it goes into (plot_file.h,
// which also holds how every picture begins).
struct PlotFile {
    PictureFile file;
    std::unique_ptr<Output> out;
    int panels = 0;
    int drawn = 0;
};

// Checks `path` (see plot_file.h), opens where the picture goes and writes
// its head, sized for `panels` panels. On failure gives the reason and
// leaves nothing behind.
bool plot_open(PlotFile& plot, const char* path, int panels, bool force, std::string& error);
// One input's panel.
void plot_panel(PlotFile& plot, const MapOptions& options, std::string_view name,
                const PlotColumns& columns, const PanelScale& scale);
// Finishes and closes the picture and puts it in place; on failure removes
// this run's file and gives the reason.
bool plot_commit(PlotFile& plot, std::string& error);
// Removes this run's file; the older picture, if any, stays.
void plot_abandon(PlotFile& plot);

// The whole picture of one input, head, panel and end, as text: the bytes
// plot_open, plot_panel and plot_commit write for a single input.
std::string plot_text(const MapOptions& options, std::string_view name, const PlotColumns& columns,
                      const PanelScale& scale);

// A name as XML character data or attribute text: markup characters as
// entities, and what XML cannot hold (control bytes, U+FFFE, U+FFFF, bytes
// outside UTF-8) as \xHH text.
std::string xml_text(std::string_view name);
