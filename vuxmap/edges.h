// Where entropy crosses the thresholds. The two thresholds make a
// hysteresis: after a rise, only a fall below the lower threshold counts,
// so a block that wavers between them reports nothing.
#pragma once

#include <optional>

enum class Edge { rising, falling };

struct EdgeFinder {
    double rise = 0.0;
    double fall = 0.0;   // at most rise
    bool started = false;
    bool high = false;  // at or above rise since the last fall below fall
};

// The edge, if any, at the block with this entropy. The first block sets the
// level without an edge: nothing came before it to rise or fall from.
inline std::optional<Edge> edge_step(EdgeFinder& f, double entropy)
{
    if (!f.started) {
        f.started = true;
        f.high = entropy >= f.rise;
        return std::nullopt;
    }
    if (!f.high && entropy >= f.rise) {
        f.high = true;
        return Edge::rising;
    }
    if (f.high && entropy < f.fall) {
        f.high = false;
        return Edge::falling;
    }
    return std::nullopt;
}
