// Putting a new file in the place of an old one whole or not at all, as one
// transaction that owns everything it takes: the directory, the name, the
// new file (unnamed, or under a hidden name where the file system has no
// unnamed files), the signals held back, and the one step into place.
// padgen's pad and vuxmap's picture are policies over it: which files found
// at the name may be replaced, which are streams written as they are, and
// what is refused.
//
// The life of a replacement:
//   replace_begin   looks at the name and asks the policy what it holds: a
//                   stream is opened and written as it is, a refusal comes
//                   before anything is written, and otherwise the new file
//                   is made beside the old one.
//   the writes      into `fd`; replace_write for a writer that wants to hear
//                   of a signal held back.
//   replace_finish  closes a stream, or steps the complete new file into
//                   place with every ending signal held back: linked where
//                   the name is free, exchanged with the old file
//                   (RENAME_EXCHANGE) where it is not, the old file then
//                   removed. What is at the name then is judged again, as
//                   it may have changed meanwhile, and held by a
//                   descriptor through the exchange, so that only the file
//                   judged is ever removed.
//   replace_abandon after a failure: nothing of this run is left, the old
//                   file stays as it was.
//
// The three places where a file can come or go between the look and the
// step are decided once for every policy:
//   - the name is taken when the unnamed file is linked to it (EEXIST):
//     what came is judged, and replaced only if the policy would replace it;
//   - the old file is gone when the exchange comes (ENOENT): the name is
//     looked at again, and the new file takes a free name only with
//     RENAME_NOREPLACE, so that nothing that came meanwhile is overwritten
//     unjudged;
//   - after the exchange the file now under the hidden name must be the one
//     judged; any other goes back to the name and is judged in its turn,
//     and where it cannot go back it stays under the hidden name, never
//     removed.
// Each of these looks again at most a few times, then the run fails with
// EEXIST rather than chase a name that keeps changing.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "ending_signals.h"

// The moments of the last steps at which a test may act, say by raising a
// signal or putting a file at the name: the complete file closed and named
// (or about to be linked to the name), and the exchange done.
enum class ReplaceStep { named, exchanged };

// When a policy is asked about the file at the name: before anything is
// written, or when the complete new file is to take its place (where a
// stream can no longer be written into).
enum class Moment { start, end };

// What a policy makes of a file found at the name.
enum class FoundUse { replace, stream_into, refuse };
struct Judgement {
    FoundUse use = FoundUse::replace;
    int error = 0;              // refuse: the errno that names the refusal
    const char* why = nullptr;  // refuse: the policy's own words, if it has them
};

// How the ending signals are kept from leaving a file behind while the new
// file is written. Held: they are blocked from the start and the writer
// asks whether one waits (replace_write), for a run that ends its own
// writes. Caught: they act as the caller left them, and while the new file
// has a hidden name their handler removes it first, for a run that may
// read for ever. Either way they are held back at the last steps, and the
// fault signals remove a hidden file first.
enum class WhileWriting { signals_held, signals_caught };

struct ReplacePolicy {
    // Judges the file `found` (lstat, no link followed) at `name` in `dir`.
    Judgement (*judge)(int dir, const char* name, const struct stat& found, Moment when, const void* rules) =
        nullptr;
    const void* rules = nullptr;  // the policy's own, handed to judge
    WhileWriting signals = WhileWriting::signals_held;
    bool drop_old_cache = false;  // the old file's clean pages dropped before the new one is written
    bool unnamed_files = true;    // false: the hidden name even where O_TMPFILE works (for tests)
};

// How a step of the replacement ended.
struct ReplaceResult {
    enum Kind { done, failed, refused };
    Kind kind = done;
    int error = 0;              // failed: the errno; refused: the errno that names the refusal
    const char* why = nullptr;  // refused: the policy's own words, if it has them
    bool ok() const { return kind == done; }
};

struct Replacement {
    ReplacePolicy policy{};
    int dir = -1;           // the name's directory: AT_FDCWD, or an O_PATH descriptor of its own
    std::string base;       // the name in it
    int fd = -1;            // where the bytes are written
    bool stream = false;    // an existing stream, written as it is
    bool unnamed = false;   // an O_TMPFILE, with no name until the end
    std::string hidden;     // this run's hidden name, while it has one
    bool replaces = false;  // a file was at the name at the start, to be replaced
    bool holding = false;   // `held` is blocked, and `saved_mask` is the caller's
    sigset_t saved_mask{};
    sigset_t held{};
    CaughtSignals caught{};  // the actions replaced while a hidden name is caught
    void (*at_step)(ReplaceStep) = nullptr;  // for tests: called at each of the last steps
};

// Begins the replacement of `path` under `policy`, keeping only at_step of
// what `r` held. A name without a directory is taken in the current one,
// which then needs no descriptor. With signals held, call it before any
// thread starts. On failure nothing is made and `r` holds nothing.
ReplaceResult replace_begin(Replacement& r, const char* path, const ReplacePolicy& policy);

// Writes all of `bytes` to `fd`. Returns 0 or an errno; with signals held,
// EINTR once an ending signal waits, and a write past the file-size limit
// is EFBIG alone, its SIGXFSZ taken away.
int replace_write(const Replacement& r, const std::uint8_t* bytes, std::size_t n);

// Closes the stream, or puts the complete new file in the place of the old
// one. After a failure nothing of this run is left (replace_abandon), and a
// signal held back meanwhile takes effect. After success the signals stay
// held back: one that comes once the file is in place must not end the run
// as if it were not (see replace_release_signals).
ReplaceResult replace_finish(Replacement& r);

// Removes this run's new file, if any, and lets a signal held back
// meanwhile take effect; the old file stays as it was.
void replace_abandon(Replacement& r);

// For a caller that goes on after replace_finish succeeded: drops the
// signals that came too late to stop the run and restores the signal mask.
void replace_release_signals(Replacement& r);
