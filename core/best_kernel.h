// The choice of a kernel from a table of them, for the accumulator's
// kernels and padgen's generator alike.
#pragma once

#include <cassert>

// A table lists the reference first, which runs everywhere, and then the
// faster kernels, the widest last; each says whether this processor runs it
// (`supported`). The best is the last that it runs.
template <typename Kernel>
const Kernel& best_kernel(const Kernel* table, int count)
{
    assert(count > 0 && table[0].supported());
    for (int i = count - 1; i > 0; --i) {
        if (table[i].supported())
            return table[i];
    }
    return table[0];
}
