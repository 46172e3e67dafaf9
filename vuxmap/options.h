// The command line of vuxmap: what to map, how to cut it, how to print it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "types.h"

enum class Format { table, csv, json };

struct MapOptions {
    Options stats;                // bit mode and fold, as vux takes them
    std::uint64_t block_size = 0;  // 0: the default rule for each input
    Format format = Format::table;
    bool edges = false;
    double rise = 0.0;  // bits per sample; set from the mode unless given
    double fall = 0.0;
    const char* plot_path = nullptr;
    bool force = false;  // the picture may replace a file that is not one
    std::vector<const char*> files;  // "-" for standard input; never empty
};

// The largest block a command line may ask for: 1 TiB.
inline constexpr std::uint64_t max_block_size = std::uint64_t{1} << 40;

// Reads a block size: a positive decimal integer with an optional suffix K,
// M or G (either case) for powers of 1024, at most max_block_size. Returns an
// empty string on success, otherwise the reason it was refused.
std::string parse_block_size(const char* text, std::uint64_t& size);

// What the command line asks the program to do.
enum class Command { map, done, refused };

// Scans the arguments into `options`. --help and --version print on `out`
// and give Command::done; a refused command line prints one message and a
// hint on `err` and gives Command::refused, having printed nothing on `out`.
Command scan_command_line(int argc, char** argv, MapOptions& options, std::FILE* out,
                          std::FILE* err);
