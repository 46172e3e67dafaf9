// How many threads a run uses: the rule both analysers share.
#pragma once

// The most threads a run uses, whatever VUX_THREADS asks for: each holds a
// read buffer, and past this many the memory bus is the limit anyway.
inline constexpr int max_threads = 64;

// The threads a run uses: `setting` (the value of VUX_THREADS, or null) when
// it is a positive decimal integer, at most max_threads; otherwise `cpus`.
int thread_count(const char* setting, int cpus);
// The CPUs this process may run on, at most max_threads.
int available_cpus();
