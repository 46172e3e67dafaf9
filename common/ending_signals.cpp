// The signals that end a run, and the naming of an unnamed file.
#include "ending_signals.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

bool ends_run(int s, const sigset_t& caller_mask)
{
    struct sigaction action {};
    if (sigaction(s, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
        return false;
    return sigismember(&caller_mask, s) == 0;
}

int link_unnamed(int fd, int dir, const char* name)
{
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc_path, dir, name, AT_SYMLINK_FOLLOW) == 0)
        return 0;
    if (errno == EEXIST)
        return EEXIST;
    return linkat(fd, "", dir, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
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

bool directory_is_append_only(int dir)
{
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    const bool append_only = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
    close(fd);
    return append_only;
}
