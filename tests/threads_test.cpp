// The CPUs a run may use are the ones its affinity mask allows: set a mask
// of k CPUs and the count is k.
#include <gtest/gtest.h>

#include <algorithm>
#include <sched.h>
#include <vector>

#include "threads.h"

namespace {

TEST(ThreadCount, AvailableCpusFollowsTheAffinityMask)
{
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &original))
            allowed.push_back(cpu);
    }
    const int all = static_cast<int>(allowed.size());
    for (const int k : {1, 2, 3, all}) {
        if (k > all)
            continue;
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int i = 0; i < k; ++i)
            CPU_SET(allowed[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        EXPECT_EQ(available_cpus(), std::min(k, max_threads)) << k << " CPUs in the mask";
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
}

}  // namespace
