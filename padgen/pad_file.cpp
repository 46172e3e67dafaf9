// Replacing pad.txt without ever leaving it partly written. The new pad is
// written to a file of its own in the same directory, an unnamed O_TMPFILE
// where the file system has them and a hidden name where it has not. Only
// when every byte is written and the file is closed does it take the place
// of pad.txt, in one step: linked as pad.txt where there was none, or else
// exchanged with the old pad (renameat2 with RENAME_EXCHANGE), which is then
// removed. A reader therefore sees the whole old pad or the whole new one, a
// failing or interrupted run leaves pad.txt as it was, and a pad.txt that is
// a symbolic link is itself replaced, its target never opened.
//
// The exit status agrees with pad.txt. The signals that would end the run are
// held back from the first byte to the last step; a signal that came before
// the new pad is in place ends the run with the old one kept, and one that
// comes after it cannot end the run any more: it stays held back until the
// process ends with the message written. The exchange is what keeps that
// window short and cheap: it is undone by a second exchange, while a rename
// over the old pad could not be, and on ext4 such a rename also waits for
// the new file's blocks to be allocated, which the exchange does not.
// Where the file system has no exchange, a plain rename is the one step.
//
// The new file is not synced. Syncing would make every run wait for the disk
// (a gigabyte takes seconds, against the fraction of a second it takes to
// hand it to the page cache), and it protects only against a crash of the
// whole system, not of padgen: written data survives the process in the
// page cache whatever happens to it. After such a crash pad.txt may be empty
// or shorter than it was written, or still the old pad; the pad is test data
// that can be made again, and whoever needs it on the disk runs sync.
#include "pad_file.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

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

// The hidden file that a fault signal's handler removes before the signal
// ends the process. A signal handler reaches nothing but module-wide state:
// this is the one piece of it. It is written only on the main thread, with
// the fault signals blocked and before any generator thread starts or after
// they have all ended.
constexpr std::size_t fault_file_room = 64;
char fault_file[fault_file_room];
volatile std::sig_atomic_t fault_file_set = 0;

void remove_fault_file_and_end(int s)
{
    if (fault_file_set != 0)
        unlink(fault_file);
    // SA_RESETHAND has put back the default action; the signal raised here
    // waits until this handler returns and then ends the process, and a
    // real fault comes again at the same instruction.
    raise(s);
}

// While a hidden file of this run exists, the fault signals remove it first.
void catch_fault_signals(PadTarget& target)
{
    const sigset_t faults = fault_signal_set(target.saved_mask);
    struct sigaction action {};
    action.sa_handler = remove_fault_file_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < pad_fault_signal_count; ++i) {
        if (sigismember(&faults, pad_fault_signals[i]) == 1)
            sigaction(pad_fault_signals[i], &action, &target.saved_faults[i]);
        else
            sigaction(pad_fault_signals[i], nullptr, &target.saved_faults[i]);
    }
    target.faults_caught = true;
}

void put_back_fault_signals(PadTarget& target)
{
    if (!target.faults_caught)
        return;
    for (int i = 0; i < pad_fault_signal_count; ++i)
        sigaction(pad_fault_signals[i], &target.saved_faults[i], nullptr);
    target.faults_caught = false;
}

// From the last steps on the fault signals are held back like the others:
// after the exchange the hidden name is the old pad, which their handler
// must not remove.
void hold_fault_signals(PadTarget& target)
{
    const sigset_t faults = fault_signal_set(target.saved_mask);
    pthread_sigmask(SIG_BLOCK, &faults, nullptr);
    for (const int s : pad_fault_signals) {
        if (sigismember(&faults, s) == 1)
            sigaddset(&target.held, s);
    }
    fault_file_set = 0;
}

// A name in the directory that no other file has yet: ".pad.txt." and a
// number from the process id, the clock and the attempt.
std::string hidden_name(int attempt)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char name[fault_file_room];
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
// The fault signals are blocked while it comes into being, so that their
// handler finds either no file of this run or its name.
int open_hidden(PadTarget& target)
{
    if (directory_is_append_only(AT_FDCWD))
        return EPERM;
    catch_fault_signals(target);
    const sigset_t faults = fault_signal_set(target.saved_mask);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &faults, &before);
    const int error = take_hidden_name(target, [&target](const char* name) {
        const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd < 0)
            return errno;
        target.fd = fd;
        return 0;
    });
    if (error == 0) {
        static_assert(fault_file_room >= 2);
        assert(target.name.size() < fault_file_room);
        std::memcpy(fault_file, target.name.c_str(), target.name.size() + 1);
        fault_file_set = 1;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0)
        put_back_fault_signals(target);
    return error;
}

// An existing FIFO or character device that is itself pad.txt is written as
// the stream it is. Anything else but a directory, a symbolic link included
// whatever it points at, is replaced. Returns 1 when the target is such a
// stream, 0 when a new file is to be made, or -errno.
int open_stream(PadTarget& target)
{
    struct stat st {};
    if (lstat(pad_file_name, &st) != 0)
        return 0;  // nothing there: a new file
    if (S_ISDIR(st.st_mode))
        return -EISDIR;
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode))
        return 0;
    // Opening for writing changes nothing: no O_CREAT, no O_TRUNC, and no
    // link followed. If the name was swapped meanwhile for something else,
    // that is replaced.
    const int fd = open(pad_file_name, O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0)
        return errno == ELOOP || errno == ENOENT ? 0 : -errno;
    if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
        close(fd);
        return 0;
    }
    target.fd = fd;
    target.replaces = false;
    return 1;
}

// What the page cache holds of a file (Linux 6.5 on), declared here as the
// C library's headers may predate it.
struct PageCacheRange {
    std::uint64_t offset;
    std::uint64_t length;  // 0: to the end of the file
};
struct PageCacheState {
    std::uint64_t cached;
    std::uint64_t dirty;
    std::uint64_t writeback;
    std::uint64_t evicted;
    std::uint64_t recently_evicted;
};
#ifdef __NR_cachestat
constexpr long cachestat_call = __NR_cachestat;
#else
constexpr long cachestat_call = 451;  // its number on x86-64 and most others
#endif

// The old pad is about to be replaced, so its pages in the page cache are of
// no more use. Dropping them before the new pad is written lets the new pad's
// pages take their room, as they would after a truncation, instead of adding
// a pad's size to the cache: on the development machine writing a gigabyte
// beside a cached old gigabyte took three times as long. Only the cache of a
// regular file is touched, never through a link; its bytes stay whole for a
// run that fails. The cache is dropped only when none of it is dirty, because
// dropping would first write dirty pages out, and an old pad not yet on the
// disk (the previous run's) is better removed unwritten; where the kernel
// cannot tell, nothing is dropped.
void drop_old_pad_cache()
{
    const int fd = open(pad_file_name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;  // no old pad, or none this user may read: nothing to drop
    struct stat st {};
    PageCacheRange whole{0, 0};
    PageCacheState cache{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        syscall(cachestat_call, fd, &whole, &cache, 0U) == 0 && cache.dirty == 0 && cache.writeback == 0)
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

void restore_signals(const PadTarget& target)
{
    pthread_sigmask(SIG_SETMASK, &target.saved_mask, nullptr);
}

void at_step(const PadTarget& target, PadStep step)
{
    if (target.at_step != nullptr)
        target.at_step(step);
}

// Where there is no pad.txt: the unnamed file linked as pad.txt, so that no
// other name is ever made. Returns 0 once it is there, EEXIST when a pad.txt
// came meanwhile, or another errno.
int link_as_pad(PadTarget& target)
{
    at_step(target, PadStep::named);
    if (ending_signal_waits(target))
        return EINTR;
    if (const int error = link_unnamed(target.fd, AT_FDCWD, pad_file_name); error != 0)
        return error;
    const int closed = close(target.fd);
    target.fd = -1;
    if (closed != 0) {
        const int error = errno;
        unlink(pad_file_name);  // the pad.txt this run made, as there was none
        return error;
    }
    return 0;
}

int exchange_with_pad(const PadTarget& target)
{
    return renameat2(AT_FDCWD, target.name.c_str(), AT_FDCWD, pad_file_name, RENAME_EXCHANGE);
}

// Puts the complete new file in the place of pad.txt. Returns 0 once it is
// there and the old pad is gone, or an errno with pad.txt as it was and this
// run's file still to be removed.
int put_in_place(PadTarget& target)
{
    struct stat st {};
    const bool pad_exists = lstat(pad_file_name, &st) == 0;
    if (pad_exists && S_ISDIR(st.st_mode))
        return EISDIR;
    if (target.unnamed && !pad_exists) {
        const int error = link_as_pad(target);
        if (error != EEXIST)
            return error;
        // A pad.txt came meanwhile: it is replaced like any other.
    }
    if (target.unnamed) {
        if (directory_is_append_only(AT_FDCWD))
            return EPERM;
        if (const int error = take_hidden_name(target, [&target](const char* name) {
                return link_unnamed(target.fd, AT_FDCWD, name);
            });
            error != 0)
            return error;
    }
    const int closed = close(target.fd);
    target.fd = -1;
    if (closed != 0)
        return errno;

    // An interrupted run changes nothing, even at the last moment.
    at_step(target, PadStep::named);
    if (ending_signal_waits(target))
        return EINTR;
    if (exchange_with_pad(target) != 0) {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOENT)
            return errno;
        // No exchange on this file system, or no pad.txt to exchange with:
        // a plain rename is the one step, with the check above the last.
        if (rename(target.name.c_str(), pad_file_name) != 0)
            return errno;
        target.name.clear();
        return 0;
    }

    // The new pad is pad.txt now and the old one has the hidden name. A
    // signal that came meanwhile puts the old one back.
    at_step(target, PadStep::exchanged);
    if (ending_signal_waits(target) && exchange_with_pad(target) == 0)
        return EINTR;
    // From here on the new pad stays, and the signals wait for the end of
    // the run. The old pad's removal may take a while for a large one; a
    // directory put in its place meanwhile cannot be removed, and then the
    // old pad goes back.
    if (unlink(target.name.c_str()) != 0) {
        const int error = errno;
        if (exchange_with_pad(target) == 0)
            return error;
    }
    target.name.clear();
    return 0;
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
    void (*const hook)(PadStep) = target.at_step;
    target = PadTarget{};
    target.at_step = hook;
    if (const int stream = open_stream(target); stream != 0)
        return stream > 0 ? 0 : -stream;

    target.replaces = true;
    drop_old_pad_cache();
    pthread_sigmask(SIG_SETMASK, nullptr, &target.saved_mask);
    target.held = ending_signal_set(target.saved_mask);
    pthread_sigmask(SIG_BLOCK, &target.held, nullptr);
    int fd = -1;
    if (allow_tmpfile)
        fd = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    int error = 0;
    if (fd >= 0) {
        target.fd = fd;
        target.unnamed = true;
    } else if (!allow_tmpfile || errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        // The file system or the kernel has no O_TMPFILE.
        error = open_hidden(target);
    } else {
        error = errno;
    }
    if (error != 0) {
        restore_signals(target);
        target = PadTarget{};
        target.at_step = hook;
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
    hold_fault_signals(target);
    if (const int error = put_in_place(target); error != 0) {
        abandon_pad_target(target);
        return error;
    }
    put_back_fault_signals(target);
    target.replaces = false;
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
    if (target.replaces) {
        fault_file_set = 0;
        put_back_fault_signals(target);
        restore_signals(target);
    }
    target.replaces = false;
}

void release_pad_signals(PadTarget& target)
{
    const timespec no_wait{};
    while (ending_signal_waits(target))
        (void)sigtimedwait(&target.held, nullptr, &no_wait);
    restore_signals(target);
    sigemptyset(&target.held);
}
