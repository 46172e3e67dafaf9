// Where entropy crosses the thresholds. The two thresholds make a
// hysteresis: after a rise, only a fall below the lower threshold counts,
// so a block that wavers between them reports nothing.
#pragma once

#include <optional>

#include "thresholds.h"

// start: the level of the first block, which nothing came before to rise
// or fall from.
enum class Edge { start, rising, falling };
// Where the entropy stands: at or above the rising threshold, below the
// falling one, or between the two (only before the first crossing).
enum class Level { low, between, high };

struct EdgeFinder {
    bool started = false;
    Level level = Level::between;
};

// The edge, if any, at the block with this entropy, judged by `t`. The
// first block gives Edge::start and its level; a block between the
// thresholds at the start may then rise or fall.
inline std::optional<Edge> edge_step(EdgeFinder& f, double entropy, const Thresholds& t)
{
    if (!f.started) {
        f.started = true;
        f.level = entropy >= t.rise ? Level::high : entropy < t.fall ? Level::low : Level::between;
        return Edge::start;
    }
    if (f.level != Level::high && entropy >= t.rise) {
        f.level = Level::high;
        return Edge::rising;
    }
    if (f.level != Level::low && entropy < t.fall) {
        f.level = Level::low;
        return Edge::falling;
    }
    return std::nullopt;
}
