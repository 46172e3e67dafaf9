// Analysing chunks, finishing their whole blocks, and merging them in order.
#include "chunks.h"

#include <algorithm>
#include <cassert>
#include <new>

#include "fold.h"

namespace reading {

namespace {

int phase_at(std::uint64_t offset) { return static_cast<int>(offset % point_size); }

double p_value_of(const StatsResult& figures, const Plan& plan, Memos* memo)
{
    return memo != nullptr ? chi_square_p_value(figures.chi_square, plan.bit_mode, memo->tails)
                           : chi_square_p_value(figures.chi_square, plan.bit_mode);
}

// The verdict of a block, with the bounds of a whole block or, for a
// shorter last one, its own.
BlockVerdict verdict_of(VerdictCounts& counts, const SampleStats& state, const Plan& plan)
{
    // In byte mode the state counts the byte values already.
    if (plan.bit_mode == 0)
        verdict_set_bytes(counts, state.value_counts);
    if (counts.length == plan.verdict->length)
        return verdict_judge(counts, *plan.verdict);
    return verdict_judge(counts, verdict_bounds(counts.length, plan.verdict->alpha));
}

// Finishes up to finish_group blocks together, faster than one by one;
// `counts`, with verdicts, holds each block's counts.
void finish_blocks(Block* const* blocks, int count, const Plan& plan, Memos* memo,
                   VerdictCounts* const* counts = nullptr)
{
    const SampleStats* states[finish_group] = {};
    StatsResult figures[finish_group];
    for (int k = 0; k < count; ++k)
        states[k] = &blocks[k]->state;
    stats_finish_group(states, figures, count, memo != nullptr ? &memo->finish : nullptr);
    for (int k = 0; k < count; ++k) {
        blocks[k]->figures = figures[k];
        blocks[k]->p_value = p_value_of(figures[k], plan, memo);
        if (counts != nullptr)
            blocks[k]->verdict = verdict_of(*counts[k], blocks[k]->state, plan);
    }
}

// A portion that is a whole block by itself: the analysing thread finishes
// it, and the merger hands it back as it is.
bool is_whole_block(const Portion& p, const Plan& plan)
{
    return p.begin == p.block.offset && p.block.length == plan.block_size;
}

}  // namespace

std::uint64_t chunk_limit(const Plan& plan)
{
    if (plan.block_size == 0 || plan.block_size > UINT64_MAX / blocks_per_chunk)
        return UINT64_MAX;  // a block larger than any input
    return blocks_per_chunk * plan.block_size;
}

// Room for the portions of a chunk of at most `span` bytes: one a block it
// meets, and it may start and end inside blocks. A chunk much smaller than
// blocks_per_chunk blocks gets no more room than it can use, so that a map of
// large blocks does not make room for thousands of states it never fills.
bool allocate_chunk(Chunk& c, const Plan& plan, std::uint64_t span)
{
    if (plan.block_size == 0)
        return true;
    const std::uint64_t blocks = std::min(blocks_per_chunk, span / plan.block_size);
    // chunk_add sets every field of a portion when it starts one, before
    // anything reads it.
    if (!c.portions.allocate_storage(static_cast<std::size_t>(blocks) + 2))
        return false;
    return plan.verdict == nullptr || c.verdicts.allocate_storage(static_cast<std::size_t>(blocks) + 2);
}

void chunk_begin(Chunk& c, const Plan& plan, std::uint64_t begin)
{
    c.begin = c.end = begin;
    c.used = 0;
    c.result = ReadResult{};
    stats_begin_at(c.whole, plan.bit_mode, phase_at(begin));
    if (plan.separate_points)
        stats_begin_at(c.points, plan.bit_mode, phase_at(begin));
}

// Folds and adds `n` bytes that follow what the chunk holds; they may span
// several blocks, but no more than the chunk has room for.
void chunk_add(Chunk& c, const Plan& plan, std::uint8_t* bytes, std::size_t n)
{
    if (plan.fold) {
        for (std::size_t k = 0; k < n; ++k)
            bytes[k] = lower_letter(bytes[k]);
    }
    if (plan.block_size == 0) {
        stats_add(c.whole, bytes, static_cast<std::ptrdiff_t>(n));
        c.end += n;
        return;
    }
    while (n != 0) {
        const std::uint64_t block_start = c.end - c.end % plan.block_size;
        if (c.used == 0 || c.end == block_start) {
            assert(c.used < c.portions.size);
            Portion& fresh = c.portions[c.used++];
            fresh.block.offset = block_start;
            fresh.block.length = 0;
            fresh.block.figures = StatsResult{};  // a piece of a block has none until it is whole
            fresh.block.p_value = 0.0;
            fresh.block.verdict = BlockVerdict::none;
            if (plan.verdict != nullptr)
                verdict_begin(c.verdicts[c.used - 1]);
            fresh.begin = fresh.end = c.end;
            stats_begin_at(fresh.block.state, plan.bit_mode, phase_at(c.end - block_start));
        }
        Portion& p = c.portions[c.used - 1];
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(n, block_start + plan.block_size - c.end));
        // The input's own points, where they are counted apart, in the same
        // pass over the bytes.
        if (plan.separate_points)
            stats_add_with_points(p.block.state, c.points, bytes, static_cast<std::ptrdiff_t>(take));
        else
            stats_add(p.block.state, bytes, static_cast<std::ptrdiff_t>(take));
        if (plan.verdict != nullptr) {
            if (plan.bit_mode == 0)
                verdict_add_pairs(c.verdicts[c.used - 1], bytes, take);
            else
                verdict_add(c.verdicts[c.used - 1], bytes, take);
        }
        p.end += take;
        p.block.length = p.end - p.block.offset;
        c.end += take;
        bytes += take;
        n -= take;
    }
}

// Finishes what the analysing thread can: the figures of the blocks that
// lie whole in the chunk, and the chunk's counts.
void chunk_close(Chunk& c, const Plan& plan, Memos* memo)
{
    if (plan.block_size == 0)
        return;
    Block* whole_blocks[finish_group];
    VerdictCounts* counts[finish_group] = {};
    const bool verdicts = plan.verdict != nullptr;
    int waiting = 0;
    for (std::size_t k = 0; k < c.used; ++k) {
        Portion& p = c.portions[k];
        if (is_whole_block(p, plan)) {
            if (verdicts)
                counts[waiting] = &c.verdicts[k];
            whole_blocks[waiting++] = &p.block;
            if (waiting == finish_group) {
                finish_blocks(whole_blocks, waiting, plan, memo, verdicts ? counts : nullptr);
                waiting = 0;
            }
        }
        if (plan.separate_points)
            stats_merge_counts(c.whole, p.block.state);
        else
            stats_merge(c.whole, p.block.state);
    }
    finish_blocks(whole_blocks, waiting, plan, memo, verdicts ? counts : nullptr);
}

// Room for a memo for each of `count` threads that finish blocks; none
// without blocks, nor for blocks of 1 MiB and more, whose finishing without
// one is small beside the counting of their bytes: there the memos' 224 KiB
// a thread would cost more than they save (bench/measurements.md). Each is
// too much for a thread's stack under a small limit.
Array<Memos> new_memos(const Plan& plan, std::size_t count)
{
    constexpr std::uint64_t largest_memo_block = (std::uint64_t{1} << 20) - 1;
    Array<Memos> memos;
    if (plan.block_size != 0 && plan.block_size <= largest_memo_block && count != 0 &&
        !memos.allocate_storage(count))
        memos.failed = true;
    return memos;
}

Memos* start_memos(Array<Memos>& memos, std::size_t k)
{
    if (memos.size == 0)
        return nullptr;
    return new (&memos[k]) Memos();
}

// Up to `count` slots for chunks of at most `span` bytes, fewer where memory
// runs short; each with a buffer of `buffer_size` bytes unless that is 0.
Array<Slot> new_slots(std::size_t count, const Plan& plan, std::uint64_t span, std::size_t buffer_size)
{
    Array<Slot> slots;
    if (!slots.allocate(count))
        return slots;
    for (std::size_t k = 0; k < count; ++k) {
        if (!allocate_chunk(slots[k].chunk, plan, span) ||
            (buffer_size != 0 && !(slots[k].buffer = new_buffer(buffer_size)))) {
            slots.size = k;
            break;
        }
    }
    return slots;
}

void Merger::take(Chunk& c)
{
    for (std::size_t k = 0; k < c.used; ++k) {
        Portion& p = c.portions[k];
        if (is_whole_block(p, plan)) {
            (*plan.on_block)(p.block);  // finished on the analysing thread
            continue;
        }
        if (p.begin == p.block.offset) {
            assert(!block_open);
            open = p.block;
            block_open = true;
            if (plan.verdict != nullptr)
                open_verdict = c.verdicts[k];
        } else {
            assert(block_open && open.offset == p.block.offset);
            stats_merge(open.state, p.block.state);
            if (plan.verdict != nullptr)
                verdict_merge(open_verdict, c.verdicts[k]);
            open.length = p.block.length;
        }
        if (open.length == plan.block_size)
            hand_back_open();
    }
    if (plan.separate_points) {
        stats_merge_counts(whole, c.whole);
        stats_merge_points(whole, c.points);
    } else {
        stats_merge(whole, c.whole);
    }
}

void Merger::hand_back_open()
{
    Block* const one[] = {&open};
    VerdictCounts* const counts[] = {&open_verdict};
    finish_blocks(one, 1, plan, memo, plan.verdict != nullptr ? counts : nullptr);
    (*plan.on_block)(open);
    block_open = false;
}

void Merger::end()
{
    if (block_open)
        hand_back_open();
}

}  // namespace reading
