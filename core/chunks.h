// The chunks of the reading and their merging. A chunk is the analysis of
// consecutive bytes of the input: the states of the block pieces in it and
// of the chunk as a whole; any thread can make one, and the merger on the
// calling thread takes them in the order of the input, hands back each
// block as it completes, and keeps the state of the whole input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "blocks.h"
#include "buffers.h"
#include "p_value.h"
#include "read_result.h"
#include "stats.h"
#include "verdict.h"

namespace reading {

// A chunk holds at most this many whole blocks, so that a window of chunks
// holds a bounded number of states (each about 2 KiB) whatever the block size.
inline constexpr std::uint64_t blocks_per_chunk = 64;

// What the reading is to produce, fixed for the whole run.
struct Plan {
    std::int16_t bit_mode = 0;
    bool fold = false;
    std::uint64_t block_size = 0;  // 0: the whole input, no blocks
    // Blocks whose size is not a multiple of six bytes start their Monte
    // Carlo points elsewhere than the whole input does, so the whole input's
    // points are counted apart.
    bool separate_points = false;
    const BlockHandler* on_block = nullptr;
    // The size a regular file had from where the reading began; a file that
    // is smaller at the end has changed under the reading. Negative for other
    // inputs. With a limit, at most the limit.
    std::int64_t expected = -1;
    std::uint64_t limit = no_limit;  // the most bytes to read
    // With verdicts: the bounds of a whole block's tests, and the alpha of a
    // shorter last block's. Without, no verdict count is kept.
    const VerdictBounds* verdict = nullptr;
};

// The part of a block that lies in one chunk.
struct Portion {
    Block block;             // offset: where the block starts
    std::uint64_t begin = 0; // where the portion starts and ends
    std::uint64_t end = 0;
};

// The analysis of the bytes [begin, end) of the input.
struct Chunk {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    Array<Portion> portions;  // allocated once, so nothing is while reading
    Array<VerdictCounts> verdicts;  // with verdicts: those of each portion
    std::size_t used = 0;
    SampleStats whole;   // at the input's phase; without blocks, everything
    SampleStats points;  // with separate_points: the input's Monte Carlo points
    ReadResult result;   // how the reading of its bytes ended
};

// What a thread that finishes blocks remembers from one block to the next.
struct Memos {
    FinishMemo finish;
    PValueMemo tails;
};

// A chunk and, for a stream, the buffer it is read into.
struct Slot {
    Chunk chunk;
    Buffer buffer;
    std::size_t filled = 0;  // bytes read into the buffer
    enum class State { free, filled, done } state = State::free;
};

// The most bytes a chunk may span: blocks_per_chunk blocks, or any number
// without blocks.
std::uint64_t chunk_limit(const Plan& plan);
// Room for the portions of a chunk of at most `span` bytes.
bool allocate_chunk(Chunk& c, const Plan& plan, std::uint64_t span);
// Empties the chunk to start at `begin` bytes into the input.
void chunk_begin(Chunk& c, const Plan& plan, std::uint64_t begin);
// Folds and adds `n` bytes that follow what the chunk holds.
void chunk_add(Chunk& c, const Plan& plan, std::uint8_t* bytes, std::size_t n);
// Finishes the blocks that lie whole in the chunk, and the chunk's counts.
void chunk_close(Chunk& c, const Plan& plan, Memos* memo);

// Room for a memo for each of `count` threads that finish blocks, where
// they pay; each thread makes its own in it with start_memos, so that the
// memos' pages are touched by the threads that use them, side by side.
Array<Memos> new_memos(const Plan& plan, std::size_t count);
// The k-th thread's memo, made empty; none where new_memos made none.
Memos* start_memos(Array<Memos>& memos, std::size_t k);
// Up to `count` slots for chunks of at most `span` bytes, fewer where memory
// runs short; each with a buffer of `buffer_size` bytes unless that is 0.
Array<Slot> new_slots(std::size_t count, const Plan& plan, std::uint64_t span, std::size_t buffer_size);

// The calling thread's side: merges chunks in order and hands back blocks.
struct Merger {
    const Plan& plan;
    SampleStats& whole;
    Block open{};  // the block being put together from portions
    bool block_open = false;
    Memos* memo = nullptr;  // for the blocks it finishes itself
    VerdictCounts open_verdict{};  // with verdicts: the open block's

    void take(Chunk& c);
    void hand_back_open();
    // At the end of the input: its last block may be short.
    void end();
};

}  // namespace reading
