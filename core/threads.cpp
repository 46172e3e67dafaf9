// The thread rule: VUX_THREADS when it is a positive integer, else the CPUs
// this process may run on.
#include "threads.h"

#include <algorithm>
#include <sched.h>

int thread_count(const char* setting, int cpus)
{
    if (setting == nullptr || *setting == '\0')
        return cpus;
    long value = 0;
    for (const char* c = setting; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9')
            return cpus;  // a sign, a blank or a letter: not a positive integer
        value = std::min<long>(value * 10 + (*c - '0'), max_threads + 1L);
    }
    if (value < 1)
        return cpus;
    return static_cast<int>(std::min<long>(value, max_threads));
}

int available_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return std::clamp(CPU_COUNT(&set), 1, max_threads);
}
