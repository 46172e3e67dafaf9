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
#include "output.h"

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

void plot_add(PlotColumns& plot, std::uint64_t offset, std::uint64_t length, double entropy,
              double p_value);

// The picture while it is drawn: a temporary file in the directory of the
// picture, renamed over it once it is complete, so that a reader sees an
// older picture or the whole new one.
struct PlotFile {
    std::string path;
    std::string temp_path;
    std::unique_ptr<Output> out;
    int panels = 0;
    int drawn = 0;
};

// Creates the temporary file and writes the picture's head, sized for
// `panels` panels. On failure gives the reason and leaves nothing behind.
bool plot_open(PlotFile& plot, const char* path, int panels, std::string& error);
// One input's panel; `summary_entropy` is ignored for an empty input.
void plot_panel(PlotFile& plot, const MapOptions& options, std::string_view name,
                const PlotColumns& columns, std::uint64_t total, std::uint64_t block_size,
                double summary_entropy);
// Finishes, closes and renames the picture into place; on failure removes
// the temporary file and gives the reason.
bool plot_commit(PlotFile& plot, std::string& error);
// Removes the temporary file; the older picture, if any, stays.
void plot_abandon(PlotFile& plot);

// A name as XML character data or attribute text: markup characters as
// entities, and what XML cannot hold (control bytes, U+FFFE, U+FFFF, bytes
// outside UTF-8) as \xHH text.
std::string xml_text(std::string_view name);
