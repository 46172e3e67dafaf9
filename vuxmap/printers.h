// The three ways of printing the map: an aligned table for a person, CSV and
// JSON Lines for programs. Each record is formatted into the output buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "edges.h"
#include "options.h"
#include "output.h"
#include "thresholds.h"
#include "types.h"
#include "verdict.h"

// One line of the map: a block, or the summary of a whole input.
struct Row {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0 only for the summary of an empty input
    StatsResult figures;
    double p_value = 0.0;
    BlockVerdict verdict = BlockVerdict::none;  // with --verdict, a block's
};

// The blocks of an input that got each verdict, for its summary.
struct VerdictTally {
    std::uint64_t blocks[block_verdict_count] = {};
};

// The forms of an input's name that the records print, made once an input
// rather than once a record.
struct NameForms {
    std::string json;      // a JSON string, quotes and all
    std::string csv;       // a quoted CSV field
    std::string readable;  // for a person
};
NameForms name_forms(std::string_view name);

// Before the first input: the CSV header.
void print_start(Output& out, const MapOptions& options);
// Before the blocks of an input: the table's heading for it.
// With edges, `t` are the thresholds of a whole block and `random_level` the
// entropy random data has in one.
void print_input_start(Output& out, const MapOptions& options, const NameForms& name,
                       std::uint64_t block_size, bool first_input, const Thresholds& t,
                       double random_level);
void print_block(Output& out, const MapOptions& options, const NameForms& name, const Row& row);
// An edge, or the start, at the block of `row` (its offset, entropy and
// p-value); `level` is where the entropy stands after it.
void print_edge(Output& out, const MapOptions& options, const NameForms& name, Edge edge,
                Level level, const Row& row);
// The summary of the input; a length of 0 (an empty input) has no figures.
// With --verdict, `tally` holds the blocks of each verdict.
void print_summary(Output& out, const MapOptions& options, const NameForms& name, const Row& row,
                   const VerdictTally* tally = nullptr);

// The largest power-of-1024 unit that `bytes` fills at least once: its power
// (0 for bytes, 1 for KiB, ...) and its name.
struct BinaryUnit {
    int power;
    const char* name;
};
BinaryUnit binary_unit(std::uint64_t bytes);

// A size or an offset for a person: "0 B", "512 B", "64 KiB", "1.5 MiB"; one
// decimal at most, cut rather than rounded so that it never reads as the
// next unit.
void format_readable_size(char* text, std::size_t capacity, std::uint64_t bytes);
// A size exactly, for a block size in a heading: in the largest binary unit
// that shows it whole or with one or two decimals that are exact ("64 KiB",
// "1.5 KiB", "1.25 MiB"), and otherwise in bytes ("125000 B").
void format_exact_size(char* text, std::size_t capacity, std::uint64_t bytes);
