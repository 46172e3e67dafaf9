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

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "replace_file.h"
#include "write_all.h"

namespace {

bool ending_signal_waits(const PadTarget& target)
{
    return held_signal_waits(target.held);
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

// While a hidden file of this run exists, the fault signals remove it first
// (the ending ones are held back all along). The file's name for their
// handler is written only on the main thread, with the fault signals
// blocked and before any generator thread starts or after they have all
// ended.
void catch_fault_signals(PadTarget& target)
{
    catch_signals_to_remove(fault_signal_set(target.saved_mask), target.faults);
}

void put_back_fault_signals(PadTarget& target)
{
    put_back_signals(target.faults);
}

// From the last steps on the fault signals are held back like the others:
// after the exchange the hidden name is the old pad, which their handler
// must not remove.
void hold_fault_signals(PadTarget& target)
{
    const sigset_t faults = fault_signal_set(target.saved_mask);
    pthread_sigmask(SIG_BLOCK, &faults, nullptr);
    for (const int s : fault_signals) {
        if (sigismember(&faults, s) == 1)
            sigaddset(&target.held, s);
    }
    clear_file_to_remove();
}

// The fallback where O_TMPFILE is missing: a new file under a hidden name
// (".pad.txt." and six characters). The fault signals are blocked while it
// comes into being, so that their handler finds either no file of this run
// or its name.
int open_hidden(PadTarget& target)
{
    catch_fault_signals(target);
    const sigset_t faults = fault_signal_set(target.saved_mask);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &faults, &before);
    const int error = create_hidden(AT_FDCWD, pad_file_name, target.name, target.fd);
    if (error == 0)
        set_file_to_remove(AT_FDCWD, target.name.c_str());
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
    // Opening for writing changes nothing. If the name was swapped
    // meanwhile for something else, that is replaced.
    const int fd = open_as_stream(AT_FDCWD, pad_file_name, st);
    if (fd < 0)
        return errno == ELOOP || errno == ENOENT ? 0 : -errno;
    if (!(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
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
    return link_and_close(target.fd, AT_FDCWD, pad_file_name);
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
        if (const int error = link_hidden(target.fd, AT_FDCWD, pad_file_name, target.name); error != 0)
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
    if (const int error = exchange_names(AT_FDCWD, target.name.c_str(), pad_file_name); error != 0) {
        if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP && error != ENOENT)
            return error;
        // No exchange on this file system, or no pad.txt to exchange with:
        // a plain rename is the one step, with the check above the last.
        if (rename(target.name.c_str(), pad_file_name) != 0)
            return errno;
        target.name.clear();
        return 0;
    }

    // The new pad is pad.txt now and the old one has the hidden name. A
    // signal that came meanwhile puts the old one back; once the new pad
    // stays, the signals wait for the end of the run.
    at_step(target, PadStep::exchanged);
    const int undo = ending_signal_waits(target) ? EINTR : 0;
    if (const int error = keep_exchanged(AT_FDCWD, target.name.c_str(), pad_file_name, undo); error != 0)
        return error;
    target.name.clear();
    return 0;
}

}  // namespace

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
        fd = open_unnamed(AT_FDCWD);
    int error = 0;
    if (fd >= 0) {
        target.fd = fd;
        target.unnamed = true;
    } else if (!allow_tmpfile || no_unnamed_files(errno)) {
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
    remove_new_file(target.fd, AT_FDCWD, target.name);
    if (target.replaces) {
        clear_file_to_remove();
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
