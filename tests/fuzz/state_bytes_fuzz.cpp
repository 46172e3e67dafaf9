// Any bytes given to state_from_bytes are refused or become a state that
// reads back to the same bytes, finishes with figures in their range and
// merges without a fault. The checksum would stop almost every input at
// the door, so every input of either version's size is tried a second time
// with its checksum made right, to reach the checks of the fields.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "state_bytes.h"

namespace {

// What real data can give: a state whose sums contradict its counts must
// have been refused.
void check_figures(const StatsResult& r)
{
    if (r.serial_correlation != undefined_figure && !(std::fabs(r.serial_correlation) <= 1.0 + 1e-12)) {
        std::fprintf(stderr, "an accepted state gives a serial correlation of %g\n", r.serial_correlation);
        std::abort();
    }
    if (r.monte_carlo_pi != undefined_figure && !(r.monte_carlo_pi >= 0.0 && r.monte_carlo_pi <= 4.0)) {
        std::fprintf(stderr, "an accepted state gives a Monte Carlo value of %g\n", r.monte_carlo_pi);
        std::abort();
    }
}

void try_bytes(const std::uint8_t* data, std::size_t size)
{
    PieceState piece;
    if (state_from_bytes(data, size, piece) != StateBytesError::none)
        return;
    std::uint8_t again[state_bytes_size];
    state_to_bytes(piece, again);
    if (size == state_bytes_size && std::memcmp(again, data, size) != 0) {
        std::fprintf(stderr, "accepted bytes do not read back as themselves\n");
        std::abort();
    }
    check_figures(stats_finish(piece.stats));
    // Counts near the end of their range cannot take 20 more bytes.
    if (piece.offset > (std::uint64_t{1} << 62) || piece_length(piece.stats) > (std::uint64_t{1} << 62))
        return;
    // The state goes on: more bytes, then the state of the bytes after
    // those, merged as a reduction would.
    const std::uint64_t end = piece.offset + piece_length(piece.stats);
    stats_add(piece.stats, data, 13);
    SampleStats next;
    stats_begin_at(next, piece.stats.bit_mode, static_cast<int>((end + 13) % point_size));
    stats_add(next, data + 13, 7);
    stats_merge(piece.stats, next);
    if (check_piece_state(piece) != StateBytesError::none) {
        std::fprintf(stderr, "an accepted state grew into one that breaks the rules\n");
        std::abort();
    }
    check_figures(stats_finish(piece.stats));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try_bytes(data, size);
    if (size == state_bytes_size || size == state_bytes_v1_size) {
        std::vector<std::uint8_t> fixed(data, data + size);
        const std::uint32_t crc = crc32_of(fixed.data(), size - 4);
        for (int k = 0; k < 4; ++k)
            fixed[size - 4 + k] = static_cast<std::uint8_t>(crc >> (8 * k));
        try_bytes(fixed.data(), size);
    }
    return 0;
}
