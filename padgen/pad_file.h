// Where the pad goes: a new file that replaces pad.txt whole once it is
// complete, or, when pad.txt is itself a FIFO or a character device, that
// stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "replace_file.h"

inline constexpr const char* pad_file_name = "pad.txt";

// The moments of the last steps at which a test may act, and the
// replacement itself (replace_file.h), of which pad.txt is one policy.
using PadStep = ReplaceStep;
using PadTarget = Replacement;

// Makes a target for the pad in the current directory. For a new file the
// signals that end a run are held back until finish_pad_target or
// abandon_pad_target, so that an interrupted run can remove what it made
// first; call it before starting any thread. Returns 0 or an errno.
int open_pad_target(PadTarget& target, bool allow_tmpfile = true);

// Writes all of `bytes`. Returns 0 or an errno; EINTR when a signal that
// ends the run is waiting.
int write_pad_bytes(const PadTarget& target, const std::uint8_t* bytes, std::size_t n);

// Closes the target; a new file then takes the place of pad.txt. Returns 0 or
// an errno, and after a failure nothing of this run is left and a signal held
// back meanwhile takes effect. After success the signals stay held back: a
// signal that comes once pad.txt is replaced must not end the run as if it
// had not been (see release_pad_signals).
int finish_pad_target(PadTarget& target);

// After a failed write: removes this run's new file and leaves pad.txt as it
// was. A signal held back meanwhile then takes effect.
void abandon_pad_target(PadTarget& target);

// For a caller that goes on after finish_pad_target succeeded: drops the
// signals that came too late to stop the run and restores the signal mask.
void release_pad_signals(PadTarget& target);

