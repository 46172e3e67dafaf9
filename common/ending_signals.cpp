// The signals that end a run, and the handler that removes this run's new
// file before one of them ends it.
#include "ending_signals.h"

#include <cassert>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

char file_to_remove[NAME_MAX + 1];
volatile std::sig_atomic_t dir_of_file_to_remove = AT_FDCWD;
volatile std::sig_atomic_t file_to_remove_set = 0;

void remove_file_and_end(int s)
{
    remove_file_to_remove();
    // SA_RESETHAND has put back the default action; the signal raised here
    // waits until this handler returns and then ends the process, and a
    // real fault comes again at the same instruction.
    raise(s);
}

}  // namespace

bool ends_run(int s, const sigset_t& caller_mask)
{
    struct sigaction action {};
    if (sigaction(s, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
        return false;
    return sigismember(&caller_mask, s) == 0;
}

sigset_t ending_signal_set(const sigset_t& caller_mask)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : ending_signals) {
        if (ends_run(s, caller_mask))
            sigaddset(&set, s);
    }
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) {
        if (ends_run(s, caller_mask))
            sigaddset(&set, s);
    }
    return set;
}

sigset_t fault_signal_set(const sigset_t& caller_mask)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : fault_signals) {
        if (ends_run(s, caller_mask))
            sigaddset(&set, s);
    }
    return set;
}

bool held_signal_waits(const sigset_t& held)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&held, s) == 1 && sigismember(&pending, s) == 1)
            return true;
    }
    return false;
}

void catch_signals_to_remove(const sigset_t& signals, CaughtSignals& caught)
{
    struct sigaction action {};
    action.sa_handler = remove_file_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&signals, s) == 1 && sigaction(s, &action, &caught.saved[s]) == 0)
            caught.caught[s] = true;
    }
}

void put_back_signals(CaughtSignals& caught)
{
    for (int s = 1; s < NSIG; ++s) {
        if (caught.caught[s])
            sigaction(s, &caught.saved[s], nullptr);
        caught.caught[s] = false;
    }
}

void set_file_to_remove(int dir, const char* name)
{
    const std::size_t length = std::strlen(name);
    assert(length < sizeof file_to_remove);
    std::memcpy(file_to_remove, name, length + 1);
    dir_of_file_to_remove = dir;
    file_to_remove_set = 1;
}

void clear_file_to_remove()
{
    file_to_remove_set = 0;
}

void remove_file_to_remove()
{
    if (file_to_remove_set != 0)
        unlinkat(dir_of_file_to_remove, file_to_remove, 0);
}
