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

// The signals that end a process by default and that someone may send to
// stop a run, and SIGXFSZ, which the file-size limit sends. Left out are
// SIGKILL and SIGSTOP, which cannot be held back, and the signals of a fault
// in the program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS,
// SIGABRT), which must end it at once.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGALRM,   SIGUSR1, SIGUSR2,
                                  SIGPIPE, SIGXFSZ, SIGXCPU,   SIGPOLL, SIGPROF,   SIGVTALRM,
                                  SIGPWR,  SIGSTKFLT};

// Whether the caller left signal s to end the process: neither ignored (an
// ignored signal still waits while it is blocked, and must not stop a run
// that would otherwise have gone on) nor blocked already (the caller has put
// it off itself, perhaps with one waiting from before).
bool ends_run(int s, const sigset_t& caller_mask)
{
    struct sigaction action {};
    if (sigaction(s, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
        return false;
    return sigismember(&caller_mask, s) == 0;
}

// The signals this run holds back while it writes a new file.
sigset_t signals_to_hold(const sigset_t& caller_mask)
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

bool ending_signal_waits(const PadTarget& target)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&target.held, s) == 1 && sigismember(&pending, s) == 1)
            return true;
    }
    return false;
}

// A write past the file-size limit fails with EFBIG and also sends SIGXFSZ.
// The failure is reported as such, so the signal, held back, is taken away
// rather than left to end the process when the mask is restored.
void take_file_size_signal(const PadTarget& target)
{
    if (sigismember(&target.held, SIGXFSZ) != 1)
        return;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGXFSZ);
    const timespec no_wait{};
    (void)sigtimedwait(&one, nullptr, &no_wait);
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

// Gives this run's file the first hidden name on which `make` succeeds.
// `make` returns 0, an errno, or EEXIST when a file of that name is there
// already and the next name is to be tried.
template <typename Make>
int take_hidden_name(PadTarget& target, Make make)
{
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        std::string name = hidden_name(attempt);
        const int error = make(name.c_str());
        if (error == 0) {
            target.name = std::move(name);
            return 0;
        }
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

// The fallback where O_TMPFILE is missing: a new file under a hidden name,
// created only if no file of that name exists (so never through a link).
int open_hidden(PadTarget& target)
{
    return take_hidden_name(target, [&target](const char* name) {
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0)
            return errno;
        target.fd = fd;
        return 0;
    });
}

// Gives the unnamed file a hidden name: through /proc, which needs no
// privilege, or else by the descriptor itself.
int link_tmpfile(PadTarget& target)
{
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", target.fd);
    return take_hidden_name(target, [&target, &proc_path](const char* name) {
        if (linkat(AT_FDCWD, proc_path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno == EEXIST)
            return EEXIST;
        return linkat(target.fd, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
    });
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
    pthread_sigmask(SIG_SETMASK, nullptr, &target.saved_mask);
    target.held = signals_to_hold(target.saved_mask);
    pthread_sigmask(SIG_BLOCK, &target.held, nullptr);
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
    if (target.replaces && error == EFBIG)
        take_file_size_signal(target);
    if (error == 0 && target.replaces && ending_signal_waits(target))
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
    if (error == 0 && ending_signal_waits(target))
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
