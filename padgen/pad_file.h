// Where the pad goes: a new file that replaces pad.txt whole once it is
// complete, or, when pad.txt is a FIFO or a character device, that stream.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr const char* pad_file_name = "pad.txt";

struct PadTarget {
    int fd = -1;
    bool replaces = false;  // a new file, renamed over pad.txt at the end
    std::string name;       // the new file's hidden name, once it has one
    sigset_t saved_mask{};  // the signal mask before a new file was begun
    sigset_t held{};        // the signals held back while it is written
};

// Makes a target for the pad in the current directory. For a new file the
// signals that end a run are held back until finish_pad_target or
// abandon_pad_target, so that an interrupted run can remove what it made
// first; call it before starting any thread. Returns 0 or an errno.
int open_pad_target(PadTarget& target, bool allow_tmpfile = true);

// Writes all of `bytes`. Returns 0 or an errno; EINTR when a signal that
// ends the run is waiting.
int write_pad_bytes(const PadTarget& target, const std::uint8_t* bytes, std::size_t n);

// Closes the target; a new file then takes the place of pad.txt. Returns 0 or
// an errno, and after a failure nothing of this run is left.
int finish_pad_target(PadTarget& target);

// After a failed write: removes this run's new file and leaves pad.txt as it
// was. A signal held back meanwhile then takes effect.
void abandon_pad_target(PadTarget& target);

// Writes all of the bytes to a file descriptor. Returns 0 or an errno.
int write_all(int fd, const std::uint8_t* bytes, std::size_t n);
