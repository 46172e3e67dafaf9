// Field-by-field comparison of accumulator states, without a test framework.
#pragma once

#include <cstring>

#include "stats.h"

// Two states are equal when their live contents match exactly, so leftover bytes past the fill or
// samples not yet set cannot make them differ.
inline bool states_equal(const SampleStats& a, const SampleStats& b)
{
    // The fills must match before a.point_fill bounds the memcmp: at 2, only two bytes count.
    return a.bit_mode == b.bit_mode &&
           std::memcmp(a.value_counts, b.value_counts, sizeof a.value_counts) == 0 &&
           a.sample_count == b.sample_count && a.point_fill == b.point_fill &&
           std::memcmp(a.point_bytes, b.point_bytes, static_cast<std::size_t>(a.point_fill)) == 0 &&
           a.points == b.points && a.points_inside == b.points_inside &&
           a.first_pending == b.first_pending &&
           (a.first_pending || (a.first_sample == b.first_sample && a.previous_sample == b.previous_sample)) &&
           a.sum_products == b.sum_products;
}
