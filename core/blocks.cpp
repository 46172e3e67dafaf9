// A first, sequential form of the block reader: one pass on the calling
// thread. The threaded engine replaces it.
#include "blocks.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <unistd.h>

#include "fold.h"
#include "p_value.h"

// Each read's bytes are folded in place if asked, then added twice: uncut to `whole`, and cut at
// block boundaries to the one open `block`. `emit` finishes that block, hands it to `on_block` by
// reference and resets it for the next. A failed read returns its errno without emitting the bytes
// of the block still open.
int read_blocks(int fd, const Options& options, int threads, std::uint64_t block_size,
                const BlockHandler& on_block, SampleStats& whole)
{
    (void)threads;
    stats_begin(whole, options.bit_mode);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 18);
    Block block;
    stats_begin(block.state, options.bit_mode);
    const auto emit = [&] {
        block.figures = stats_finish(block.state);
        block.p_value = chi_square_p_value(block.figures.chi_square, options.bit_mode);
        on_block(block);
        block.offset += block.length;
        block.length = 0;
        stats_begin(block.state, options.bit_mode);
    };
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        std::uint8_t* p = buffer.data();
        if (options.fold != 0)
            std::transform(p, p + n, p, lower_letter);
        stats_add(whole, p, n);
        // With a block_size of 4 and reads of 6 and then 3 bytes, the takes are 4, 2, 2 and 1: a
        // block carries on across reads.
        for (std::size_t left = static_cast<std::size_t>(n); left != 0;) {
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::uint64_t>(left, block_size - block.length));
            stats_add(block.state, p, static_cast<std::ptrdiff_t>(take));
            block.length += take;
            p += take;
            left -= take;
            if (block.length == block_size)
                emit();
        }
    }
    // A short last block is emitted here; an empty input leaves none.
    if (block.length != 0)
        emit();
    return 0;
}
