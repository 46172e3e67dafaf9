// The signals that end a run, shared by padgen and vuxmap: which they are,
// how they are held back while a new file is made to take the place of an
// old one, and the handler that removes that new file first and then lets
// the signal end the process, so that an interrupted run leaves nothing.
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

// Whether the caller left signal s to end the process: neither ignored (an
// ignored signal still waits while it is blocked, and must not stop a run
// that would otherwise have gone on) nor blocked already (the caller has put
// it off itself, perhaps with one waiting from before).
bool ends_run(int s, const sigset_t& caller_mask);

// Of the ending signals (real-time ones included) and of the fault signals,
// those that end this run, given the signal mask the caller left.
sigset_t ending_signal_set(const sigset_t& caller_mask);
sigset_t fault_signal_set(const sigset_t& caller_mask);

// Whether one of the signals `held` (blocked by the caller) is waiting.
bool held_signal_waits(const sigset_t& held);

// The actions that catch_signals_to_remove replaced, to be put back.
struct CaughtSignals {
    bool caught[NSIG]{};
    struct sigaction saved[NSIG]{};
};

// Gives each of `signals` a handler that removes the file named with
// set_file_to_remove, if one is, and then ends the process by the signal as
// its default action would; the actions it had are kept in `caught`.
void catch_signals_to_remove(const sigset_t& signals, CaughtSignals& caught);
// Puts back the actions that catch_signals_to_remove replaced.
void put_back_signals(CaughtSignals& caught);

// The file, `name` in the directory `dir` (a descriptor, or AT_FDCWD), that
// the handler removes. A signal handler reaches nothing but module-wide
// state: this is the one piece of it, in a process that makes one new file
// at a time. Call these on the main thread with the caught signals blocked,
// so that the handler finds either no name or a whole one.
void set_file_to_remove(int dir, const char* name);
void clear_file_to_remove();
// Removes that file now, if one is named: from a handler, or on the way
// out by any path that skips the run's own clearing up.
void remove_file_to_remove();
