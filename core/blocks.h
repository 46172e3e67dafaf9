// Reading an input as a map: the states and figures of its consecutive
// blocks, handed back in order, beside the state of the whole input.
#pragma once

#include <cstdint>
#include <functional>

#include "read_result.h"
#include "stats.h"
#include "types.h"
#include "verdict.h"

// One block of the map: where it lies in the input, its state, as if it were
// an input of its own, and the figures made from that state.
struct Block {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    SampleStats state;
    StatsResult figures;
    double p_value = 0.0;  // chi_square_p_value of figures.chi_square
    BlockVerdict verdict = BlockVerdict::none;  // none unless verdicts were asked for
};

using BlockHandler = std::function<void(const Block&)>;

// No limit to the bytes read_blocks reads.
inline constexpr std::uint64_t no_limit = UINT64_MAX;

// Reads `fd` from its current position to its end, cut into blocks of
// `block_size` bytes (at least 1; the last block may be shorter; an empty
// input has no block), on up to `threads` threads. The figures of the blocks
// are made on those threads; `on_block` is called on the calling thread once
// for each block, in the order of the input, and may keep nothing of the
// block it is given. `whole` gets the state of the whole input, exactly as
// read_input gives it: its Monte Carlo points run on across the blocks'
// boundaries. Memory stays bounded however many blocks there are. Returns
// what read_input returns; on failure the blocks handed back so far are all
// there were before it, and `whole` holds no figures worth printing. An
// exception from `on_block` ends the reading and is passed on. With a
// `limit`, no more than that many bytes are read, and the input counts as
// ending there: a regular file has changed only if it ends before it.
// With a `verdict_alpha` (verdict_alpha_least to below verdict_alpha_most)
// every block gets its verdict at that alpha; with 0, none.
ReadResult read_blocks(int fd, const Options& options, int threads, std::uint64_t block_size,
                       const BlockHandler& on_block, SampleStats& whole,
                       std::uint64_t limit = no_limit, double verdict_alpha = 0.0);
