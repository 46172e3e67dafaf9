// The progress line: on standard error, rewritten in place, once a run has
// gone on for more than a second; by default only when standard error is a
// terminal and standard output is not (the map goes to a file or a pipe),
// never into a pipe or a file. It says how far the reading is,
// how fast it goes and, where the length is known, what share is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "options.h"

struct ProgressLine {
    bool enabled = false;
    bool shown = false;  // something is on the line, to be cleared at the end
    std::string name;    // for a person
    std::uint64_t total = 0;  // 0: not known
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point last;
    std::uint64_t checked = 0;  // bytes when the clock was last read
};

// Whether a run with this setting shows progress on the error stream.
bool progress_wanted(Progress setting);

// Starts the line for an input of `total` bytes (0 when not known).
void progress_begin(ProgressLine& p, bool enabled, const std::string& name, std::uint64_t total);
// The reading has come `bytes` far; cheap when nothing is to be shown.
inline void progress_update(ProgressLine& p, std::uint64_t bytes);
void progress_show(ProgressLine& p, std::uint64_t bytes);
// Clears the line, if anything was shown, so that a message or the next
// input starts on a clean line.
void progress_end(ProgressLine& p);
// Whether the line goes to the terminal that standard output writes to,
// where each write of the records must clear it first (progress_clear).
bool progress_shares_terminal();
// Clears the line before a write of the records; the next update draws it
// again. For Output::before_write, with the ProgressLine as its context.
void progress_clear(void* line);

// The clock is read once a mebibyte at most: its cost stays out of a map
// of small blocks.
inline constexpr std::uint64_t progress_check_bytes = std::uint64_t{1} << 20;

inline void progress_update(ProgressLine& p, std::uint64_t bytes)
{
    if (!p.enabled || bytes - p.checked < progress_check_bytes)
        return;
    p.checked = bytes;
    progress_show(p, bytes);
}
