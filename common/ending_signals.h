// What padgen and vuxmap share when a new file is to take the place of an
// old one: the signals that end a run, so that an interrupted run can remove
// what it made first, and the one step that gives an unnamed file its name.
#pragma once

#include <csignal>

// The signals that end a process by default and that someone may send to
// stop a run, and SIGXFSZ, which the file-size limit sends. Left out are
// SIGKILL and SIGSTOP, which cannot be caught or held back, and the fault
// signals below, which must end the program at once.
inline constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM,
                                         SIGUSR1, SIGUSR2, SIGPIPE, SIGXFSZ, SIGXCPU,
                                         SIGPOLL, SIGPROF, SIGVTALRM, SIGPWR, SIGSTKFLT};

// The signals of a fault in the program, which end it at once and are never
// held back while it writes; sent with kill they still remove a hidden file.
inline constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
inline constexpr int fault_signal_count = sizeof fault_signals / sizeof fault_signals[0];

// Whether the caller left signal s to end the process: neither ignored (an
// ignored signal still waits while it is blocked, and must not stop a run
// that would otherwise have gone on) nor blocked already (the caller has put
// it off itself, perhaps with one waiting from before).
bool ends_run(int s, const sigset_t& caller_mask);

// Links the unnamed file `fd` (opened with O_TMPFILE) as `name` in the
// directory `dir` (a descriptor, or AT_FDCWD): through /proc, which needs no
// privilege, or else by the descriptor itself. Returns 0, EEXIST when the
// name is taken, or another errno.
int link_unnamed(int fd, int dir, const char* name);

// Of the ending signals (real-time ones included) and of the fault signals,
// those that end this run, given the signal mask the caller left.
sigset_t ending_signal_set(const sigset_t& caller_mask);
sigset_t fault_signal_set(const sigset_t& caller_mask);

// Whether the directory `dir` (a descriptor, or AT_FDCWD for the current
// one) admits new names but lets none be removed (chattr +a). There a hidden
// name could never be taken away again, so none is made.
bool directory_is_append_only(int dir);
