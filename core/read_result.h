// How a reading of an input ended: a value of its own, never an int that
// could be an errno or something else.
#pragma once

#include <cerrno>

// How a reading or a skip ended. The kind says what happened; an errno
// comes beside it, only with `failed`, so that no errno can pass for
// another kind (EPERM is 1, as a fanotify denial gives it).
struct ReadResult {
    enum class Kind {
        done,               // the input was read to its end, or to the limit
        failed,             // a call failed: `error` is its errno
        changed,            // a regular file ended before the size it had at the start
        offset_in_message,  // a skip would end inside a message of a socket of messages
    };
    Kind kind = Kind::done;
    int error = 0;  // with failed, never 0; otherwise 0

    static ReadResult failure(int errno_value)
    {
        // A call that failed without an errno still failed.
        return ReadResult{Kind::failed, errno_value != 0 ? errno_value : EIO};
    }
    static ReadResult of(Kind kind) { return ReadResult{kind, 0}; }
    bool ok() const { return kind == Kind::done; }
    bool operator==(const ReadResult&) const = default;
};
