// Replacing pad.txt without ever leaving it partly written. The new pad is
// written to a file of its own in the same directory, an unnamed O_TMPFILE
// where the file system has them and a hidden name where it has not; only
// when every byte is written and the file is closed does rename put it in
// place of pad.txt, in one step. A reader therefore sees the whole old pad
// or the whole new one, a failing or interrupted run leaves pad.txt as it
// was, and a pad.txt that is a symbolic link is itself replaced, its target
// never opened.
//
// The new file is not synced before the rename. Syncing would make every run
// wait for the disk (a gigabyte takes seconds, against the fraction of a
// second it takes to hand it to the page cache), and it protects only
// against a crash of the whole system, not of padgen: written data survives
// the process in the page cache whatever happens to it. The pad is test data
// that can be made again; whoever needs it on the disk runs sync.
#include "pad_file.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The signals that end a run by default and that someone sends to stop one,
// and SIGXFSZ, which the file-size limit sends.
sigset_t ending_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGXFSZ})
        sigaddset(&set, s);
    return set;
}

bool ending_signal_waits()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    const sigset_t ending = ending_signals();
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&ending, s) == 1 && sigismember(&pending, s) == 1)
            return true;
    }
    return false;
}

// A name in the directory that no other file has yet: ".pad.txt." and a
// number from the process id, the clock and the attempt.
std::string hidden_name(int attempt)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char name[64];
    std::snprintf(name, sizeof name, ".%s.%d.%lx%02d", pad_file_name, static_cast<int>(getpid()),
                  static_cast<unsigned long>(now.tv_nsec), attempt);
    return name;
}

constexpr int name_attempts = 100;

// The fallback where O_TMPFILE is missing: a new file under a hidden name,
// created only if no file of that name exists (so never through a link).
int open_hidden(PadTarget& target)
{
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::string name = hidden_name(attempt);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            target.fd = fd;
            target.name = std::move(name);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// Gives the unnamed file a hidden name: through /proc, which needs no
// privilege, or else by the descriptor itself.
int link_tmpfile(PadTarget& target)
{
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", target.fd);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::string name = hidden_name(attempt);
        int done = linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (done != 0 && errno != EEXIST)
            done = linkat(target.fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (done == 0) {
            target.name = std::move(name);
            return 0;
        }
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

// An existing FIFO or character device (also behind a link, as /dev/null)
// is written as the stream it is. Returns 1 when the target is such a
// stream, 0 when a new file is to be made, or -errno.
int open_stream(PadTarget& target)
{
    struct stat st {};
    if (stat(pad_file_name, &st) != 0)
        return 0;  // nothing there, or a dangling or looping link: replaced
    if (S_ISDIR(st.st_mode))
        return -EISDIR;
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
        return 0;
    // Opening for writing changes nothing: no O_CREAT, no O_TRUNC. If the
    // name was swapped meanwhile for something else, that is replaced.
    const int fd = open(pad_file_name, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -errno;
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        return 0;
    }
    target.fd = fd;
    target.replaces = false;
    return 1;
}

void restore_signals(const PadTarget& target)
{
    pthread_sigmask(SIG_SETMASK, &target.saved_mask, nullptr);
}

}  // namespace

int write_all(int fd, const std::uint8_t* bytes, std::size_t n)
{
    while (n > 0) {
        const ssize_t wrote = write(fd, bytes, n);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return errno;
        if (wrote == 0)
            return EIO;
        bytes += wrote;
        n -= static_cast<std::size_t>(wrote);
    }
    return 0;
}

int open_pad_target(PadTarget& target, bool allow_tmpfile)
{
    target = PadTarget{};
    if (const int stream = open_stream(target); stream != 0)
        return stream > 0 ? 0 : -stream;

    target.replaces = true;
    const sigset_t ending = ending_signals();
    pthread_sigmask(SIG_BLOCK, &ending, &target.saved_mask);
    int fd = -1;
    if (allow_tmpfile)
        fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    int error = 0;
    if (fd >= 0) {
        target.fd = fd;
    } else if (!allow_tmpfile || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        // The file system or the kernel has no O_TMPFILE.
        error = open_hidden(target);
    } else {
        error = errno;
    }
    if (error != 0) {
        restore_signals(target);
        target = PadTarget{};
    }
    return error;
}

int write_pad_bytes(const PadTarget& target, const std::uint8_t* bytes, std::size_t n)
{
    const int error = write_all(target.fd, bytes, n);
    if (error == 0 && target.replaces && ending_signal_waits())
        return EINTR;
    return error;
}

int finish_pad_target(PadTarget& target)
{
    if (!target.replaces) {
        const int closed = close(target.fd);
        target.fd = -1;
        return closed == 0 ? 0 : errno;
    }
    int error = 0;
    if (target.name.empty())
        error = link_tmpfile(target);
    if (error == 0) {
        const int closed = close(target.fd);
        target.fd = -1;
        if (closed != 0)
            error = errno;
    }
    // An interrupted run changes nothing, even at the last moment.
    if (error == 0 && ending_signal_waits())
        error = EINTR;
    if (error == 0 && rename(target.name.c_str(), pad_file_name) != 0)
        error = errno;
    if (error != 0) {
        abandon_pad_target(target);
        return error;
    }
    target.name.clear();
    restore_signals(target);
    return 0;
}

void abandon_pad_target(PadTarget& target)
{
    if (target.fd >= 0)
        close(target.fd);  // an unnamed file goes with its last descriptor
    target.fd = -1;
    if (!target.name.empty())
        unlink(target.name.c_str());
    target.name.clear();
    if (target.replaces)
        restore_signals(target);
    target.replaces = false;
}
