// Mapping one input: open it, cut it into blocks, print each block (or each
// edge) and the summary, and gather the columns of its panel.
#pragma once

#include "options.h"
#include "output.h"
#include "plot.h"

// Maps the file `name` ("-": standard input). Returns false after printing
// on the error stream why it could not be opened or read; blocks printed
// before a failed read stay printed, and no summary follows them. Also
// false, with nothing printed, once `out` has failed: the reading stops at
// the first block after the failed write.
bool map_input(const MapOptions& options, const char* name, bool first_input, int threads,
               Output& out, PlotFile* plot);
