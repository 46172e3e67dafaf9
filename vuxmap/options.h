// The command line of vuxmap: what to map, how to cut it, how to print it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "blocks.h"
#include "types.h"

enum class Format { table, csv, json };
// The progress line: on a terminal only, always, or never.
enum class Progress { automatic, on, off };

struct MapOptions {
    Options stats;                // bit mode and fold, as vux takes them
    std::uint64_t block_size = 0;  // 0: the default rule for each input
    Format format = Format::table;
    bool edges = false;
    // Thresholds in bits per sample, where the command line gives them;
    // otherwise each block gets those of random data of its length.
    bool rise_given = false;
    bool fall_given = false;
    double rise = 0.0;
    double fall = 0.0;
    // The range of each input to map: from `offset` bytes past where it
    // stands, at most `length` bytes, in at most `blocks` blocks (0: as many
    // as the block size makes).
    std::uint64_t offset = 0;
    std::uint64_t length = no_limit;  // no_limit: to the end
    std::uint64_t blocks = 0;
    Progress progress = Progress::automatic;
    const char* plot_path = nullptr;
    bool force = false;  // the picture may replace a file that is not one
    // A verdict on every block, with this chance of calling a block of
    // random data anything but random.
    bool verdict = false;
    double alpha = 1e-3;
    std::vector<const char*> files;  // "-" for standard input; never empty
};

// The largest block a command line may ask for: 1 TiB.
inline constexpr std::uint64_t max_block_size = std::uint64_t{1} << 40;

// The largest offset or length: 2^62 bytes, beyond any file.
inline constexpr std::uint64_t max_range_size = std::uint64_t{1} << 62;

// Reads a size: a decimal integer with an optional suffix, K, M, G or T (any
// case, alone or followed by "iB") for powers of 1024, or KB, MB, GB and TB
// for powers of 1000. Returns an empty string on success, otherwise the
// reason it was refused; `what` names the size in the reason.
std::string parse_size(const char* text, const char* what, bool zero_allowed, std::uint64_t most,
                       std::uint64_t& size);
// A block size: positive, at most max_block_size.
std::string parse_block_size(const char* text, std::uint64_t& size);

// What the command line asks the program to do.
enum class Command { map, done, refused };

// Scans the arguments into `options`. --help and --version print on `out`
// and give Command::done; a refused command line prints one message and a
// hint on `err` and gives Command::refused, having printed nothing on `out`.
Command scan_command_line(int argc, char** argv, MapOptions& options, std::FILE* out,
                          std::FILE* err);
