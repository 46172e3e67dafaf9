// The figures of a state and of a block as the module hands them to
// Python: plain values, made on whichever thread reads.
#pragma once

#include <cmath>
#include <cstdint>

#include "blocks.h"
#include "coarse_probability.h"
#include "state_bytes.h"
#include "stats.h"
#include "types.h"
#include "verdict.h"

// The figures and the state they are of: its counts are the figures'
// counts, and its bytes are their pickle, from which they are made again.
struct Figures {
    PieceState piece;
    StatsResult r;
    double p_value = 0.0;
    double probability = 0.0;

    const SampleStats& stats() const { return piece.stats; }
    wide_count samples() const { return piece.stats.sample_count; }
};

inline void set_figures(Figures& f, const SampleStats& s, std::int16_t fold, const StatsResult& r,
                        double p_value)
{
    f.piece.stats = s;
    f.piece.fold = fold;
    // Where a piece begun at this phase may lie: the state then reads back.
    f.piece.offset = static_cast<std::uint64_t>(s.phase);
    f.r = r;
    f.p_value = p_value;
    f.probability = probability_percent(r.chi_square, s.bit_mode);
}

inline Figures figures_of(const SampleStats& s, std::int16_t fold, const StatsResult& r,
                          double p_value)
{
    Figures f;
    set_figures(f, s, fold, r, p_value);
    return f;
}

// One block of a map; its offset is where it lies in the file.
struct BlockFigures {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    Figures figures;
    BlockVerdict verdict = BlockVerdict::none;  // none unless the map was asked for verdicts

    BlockFigures() = default;
    // Every member written once, the state copied straight into its place:
    // a map of small blocks makes millions on one thread.
    BlockFigures(const Block& b, std::uint64_t base, std::int16_t fold)
        : offset(base + b.offset),
          length(b.length),
          figures{PieceState{b.state, fold, static_cast<std::uint64_t>(b.state.phase)}, b.figures,
                  b.p_value, probability_percent(b.figures.chi_square, b.state.bit_mode)},
          verdict(b.verdict)
    {
    }
};

// A row of map_file(..., as_array=True): what every block has but its
// counts, NaN where a figure is undefined.
struct ArrayRow {
    std::uint64_t offset, length;
    double entropy, chi_square, p_value, mean, monte_carlo_pi, serial_correlation;
};
static_assert(sizeof(ArrayRow) == 64);

inline double or_nan(double v) { return v < undefined_threshold ? std::nan("") : v; }

inline ArrayRow row_of(const Block& b, std::uint64_t base)
{
    const StatsResult& r = b.figures;
    return ArrayRow{base + b.offset, b.length, r.entropy, r.chi_square, b.p_value, r.mean,
               or_nan(r.monte_carlo_pi), or_nan(r.serial_correlation)};
}
