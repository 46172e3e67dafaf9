// The replacement of a file as one transaction: the look at the name, the
// new file, the signals held back, and the step into place.
#include "replace_file.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "replace_steps.h"
#include "write_all.h"

namespace {

// How many times a name that changed under the run is looked at again.
constexpr int look_attempts = 3;

ReplaceResult failed(int error)
{
    return {ReplaceResult::failed, error, nullptr};
}

ReplaceResult refused(const Judgement& v)
{
    return {ReplaceResult::refused, v.error, v.why};
}

void at_step(const Replacement& r, ReplaceStep step)
{
    if (r.at_step != nullptr)
        r.at_step(step);
}

bool ending_signal_waits(const Replacement& r)
{
    return r.holding && held_signal_waits(r.held);
}

// Blocks `more` of the signals that end this run, on top of those held.
void hold(Replacement& r, const sigset_t& more)
{
    if (!r.holding) {
        pthread_sigmask(SIG_SETMASK, nullptr, &r.saved_mask);
        sigemptyset(&r.held);
        r.holding = true;
    }
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&more, s) == 1)
            sigaddset(&r.held, s);
    }
    pthread_sigmask(SIG_BLOCK, &r.held, nullptr);
}

// The signals that end this run, given the caller's mask: the ending ones,
// and with `faults` the fault ones too.
sigset_t ending_signals_of(const sigset_t& caller_mask, bool faults)
{
    sigset_t set = ending_signal_set(caller_mask);
    if (faults) {
        const sigset_t more = fault_signal_set(caller_mask);
        for (int s = 1; s < NSIG; ++s) {
            if (sigismember(&more, s) == 1)
                sigaddset(&set, s);
        }
    }
    return set;
}

sigset_t caller_mask(const Replacement& r)
{
    sigset_t mask;
    if (r.holding)
        return r.saved_mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return mask;
}

// Every signal that ends the run, held back from here to the end.
void hold_all(Replacement& r)
{
    hold(r, ending_signals_of(caller_mask(r), true));
}

// A signal held back meanwhile takes effect here.
void release(Replacement& r)
{
    if (!r.holding)
        return;
    r.holding = false;
    sigemptyset(&r.held);
    pthread_sigmask(SIG_SETMASK, &r.saved_mask, nullptr);
}

// A write past the file-size limit fails with EFBIG and also sends SIGXFSZ.
// The failure is reported as such, so the signal, held back, is taken away
// rather than left to end the process when the mask is restored.
void take_file_size_signal(const Replacement& r)
{
    if (!r.holding || sigismember(&r.held, SIGXFSZ) != 1)
        return;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGXFSZ);
    const timespec no_wait{};
    (void)sigtimedwait(&one, nullptr, &no_wait);
}

void close_directory(Replacement& r)
{
    if (r.dir >= 0)
        close(r.dir);
    r.dir = -1;
}

// The directory and the name in it. A name without a slash is taken in the
// current directory, through AT_FDCWD, which holds no descriptor.
int open_directory(Replacement& r, const char* path)
{
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    r.base = slash == std::string_view::npos ? std::string(whole) : std::string(whole.substr(slash + 1));
    if (r.base.empty() || r.base == "." || r.base == "..")
        return EISDIR;
    if (slash == std::string_view::npos) {
        r.dir = AT_FDCWD;
        return 0;
    }
    const std::string dir = slash == 0 ? "/" : std::string(whole.substr(0, slash));
    r.dir = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return r.dir >= 0 ? 0 : errno;
}

// What is at the name now: true with `st`, false with `error` 0 when
// nothing is, or the errno of the look.
bool look(const Replacement& r, struct stat& st, int& error)
{
    error = 0;
    if (fstatat(r.dir, r.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    error = errno == ENOENT ? 0 : errno;
    return false;
}

// The file at the name, held by a descriptor while it is judged and
// exchanged, so that its inode cannot be freed and given to another file
// meanwhile: the file that the exchange moves to the hidden name is the
// judged one exactly when its device and inode are these.
struct HeldOld {
    int fd = -1;
    struct stat st {};
    HeldOld() = default;
    HeldOld(const HeldOld&) = delete;
    HeldOld& operator=(const HeldOld&) = delete;
    ~HeldOld()
    {
        if (fd >= 0)
            close(fd);
    }
    bool is(const struct stat& other) const { return other.st_dev == st.st_dev && other.st_ino == st.st_ino; }
};

// Takes hold of what is at the name: true with `old`, false with `error` 0
// when nothing is, or the errno.
bool hold_old(const Replacement& r, HeldOld& old, int& error)
{
    error = 0;
    old.fd = openat(r.dir, r.base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (old.fd >= 0 && fstat(old.fd, &old.st) == 0)
        return true;
    error = errno == ENOENT ? 0 : errno;
    return false;
}

// The stream found at the name, opened for writing as it is. Returns 0, an
// errno, or nullopt when the name no longer holds the file looked at.
std::optional<int> open_stream(Replacement& r, const struct stat& st)
{
    struct stat now {};
    const int fd = open_as_stream(r.dir, r.base.c_str(), now);
    if (fd < 0)
        return errno == ELOOP || errno == ENOENT ? std::nullopt : std::optional<int>(errno);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        close(fd);
        return std::nullopt;
    }
    r.fd = fd;
    r.stream = true;
    return 0;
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

// The old file is about to be replaced, so its pages in the page cache are
// of no more use. Dropping them before the new file is written lets the new
// file's pages take their room, as they would after a truncation, instead
// of adding a file's size to the cache (bench/padgen_replace.py measures
// it). Only the cache of a regular file is touched, never through a link;
// its bytes stay whole for a run that fails. The cache is dropped only when
// none of it is dirty, because dropping would first write dirty pages out,
// and an old file not yet on the disk is better removed unwritten; where
// the kernel cannot tell, nothing is dropped.
void drop_old_cache(const Replacement& r)
{
    const int fd = openat(r.dir, r.base.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;  // no old file, or none this user may read: nothing to drop
    struct stat st {};
    PageCacheRange whole{0, 0};
    PageCacheState cache{};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        syscall(cachestat_call, fd, &whole, &cache, 0U) == 0 && cache.dirty == 0 && cache.writeback == 0)
        (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Looks at the name and asks the policy about what is there: a stream is
// opened, an old file to be replaced noted. Returns done for a new file to
// be made, or why not.
ReplaceResult judge_at_start(Replacement& r)
{
    for (int attempt = 0; attempt < look_attempts; ++attempt) {
        struct stat st {};
        int error = 0;
        if (!look(r, st, error))
            return error == 0 ? ReplaceResult{} : failed(error);
        const Judgement v = r.policy.judge(r.dir, r.base.c_str(), st, Moment::start, r.policy.rules);
        if (v.use == FoundUse::refuse)
            return refused(v);
        if (v.use == FoundUse::stream_into) {
            const std::optional<int> opened = open_stream(r, st);
            if (!opened)
                continue;  // swapped meanwhile for something else: judged in its turn
            return *opened == 0 ? ReplaceResult{} : failed(*opened);
        }
        // Replacing takes a second name, which an append-only directory
        // would never let go again: refused before anything is written.
        if (directory_is_append_only(r.dir))
            return failed(EPERM);
        r.replaces = true;
        return {};
    }
    return failed(EEXIST);  // the name keeps changing, as at the end
}

// The new file under a hidden name, where the file system has no unnamed
// files. Made only if no file of that name exists (so never through a
// link), with the signals that would leave it behind blocked while it
// comes into being, so that their handler finds either no file of this run
// or its name. The fault signals remove it first, and so do the ending ones
// where they are not held back.
int open_hidden(Replacement& r)
{
    const sigset_t mask = caller_mask(r);
    const sigset_t catching = ending_signals_of(mask, true);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &catching, &before);
    const int error = create_hidden(r.dir, r.base, r.hidden, r.fd);
    if (error == 0) {
        set_file_to_remove(r.dir, r.hidden.c_str());
        sigset_t caught = r.policy.signals == WhileWriting::signals_caught ? catching
                                                                           : fault_signal_set(mask);
        catch_signals_to_remove(caught, r.caught);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return error;
}

int open_new_file(Replacement& r)
{
    if (r.policy.unnamed_files) {
        r.fd = open_unnamed(r.dir);
        if (r.fd >= 0) {
            r.unnamed = true;
            return 0;
        }
        if (!no_unnamed_files(errno))
            return errno;
    }
    // The file system or the kernel has no O_TMPFILE.
    return open_hidden(r);
}

int close_new_file(Replacement& r)
{
    if (r.fd < 0)
        return 0;
    const int closed = close(r.fd);
    r.fd = -1;
    return closed == 0 ? 0 : errno;
}

// The new file takes the name, where none is there. Returns done, or
// nullopt when a file came at the name meanwhile.
std::optional<ReplaceResult> take_free_name(Replacement& r)
{
    if (r.unnamed && r.hidden.empty()) {
        // The unnamed file linked to the name, so that no other name is
        // ever made.
        at_step(r, ReplaceStep::named);
        if (ending_signal_waits(r))
            return failed(EINTR);
        const int error = link_and_close(r.fd, r.dir, r.base.c_str());
        if (error == EEXIST)
            return std::nullopt;
        return error == 0 ? ReplaceResult{} : failed(error);
    }
    if (const int error = close_new_file(r); error != 0)
        return failed(error);
    at_step(r, ReplaceStep::named);
    if (ending_signal_waits(r))
        return failed(EINTR);
    const char* from = r.hidden.c_str();
    if (renameat2(r.dir, from, r.dir, r.base.c_str(), RENAME_NOREPLACE) != 0) {
        // No RENAME_NOREPLACE on this file system: a plain rename is the
        // one step, with the look above the last.
        if (errno == EEXIST)
            return std::nullopt;
        if (errno != EINVAL || renameat2(r.dir, from, r.dir, r.base.c_str(), 0) != 0)
            return failed(errno);
    }
    clear_file_to_remove();
    r.hidden.clear();
    return ReplaceResult{};
}

// The new file exchanged with the judged one at the name, which is then
// removed. Returns done, or nullopt when the name must be looked at again.
std::optional<ReplaceResult> exchange_with_old(Replacement& r, const HeldOld& judged)
{
    if (r.unnamed && r.hidden.empty()) {
        if (const int error = link_hidden(r.fd, r.dir, r.base, r.hidden); error != 0)
            return failed(error);
        set_file_to_remove(r.dir, r.hidden.c_str());
    }
    if (const int error = close_new_file(r); error != 0)
        return failed(error);

    // An interrupted run changes nothing, even at the last moment.
    at_step(r, ReplaceStep::named);
    if (ending_signal_waits(r))
        return failed(EINTR);
    // From here the hidden name may be the old file's, which nothing on
    // the way out must remove.
    clear_file_to_remove();
    const char* hidden = r.hidden.c_str();
    const char* name = r.base.c_str();
    const int error = exchange_names(r.dir, hidden, name);
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // No exchange on this file system: a plain rename is the one step,
        // with the look above the last.
        if (renameat2(r.dir, hidden, r.dir, name, 0) != 0) {
            const int failure = errno;
            set_file_to_remove(r.dir, hidden);
            return failed(failure);
        }
        r.hidden.clear();
        return ReplaceResult{};
    }
    if (error != 0) {
        set_file_to_remove(r.dir, hidden);
        if (error == ENOENT)
            return std::nullopt;  // the old file went meanwhile
        return failed(error);
    }

    // The new file has the name now, the old one the hidden name. It must
    // be the file that was judged, and a signal that came meanwhile puts it
    // back.
    at_step(r, ReplaceStep::exchanged);
    struct stat old {};
    if (fstatat(r.dir, hidden, &old, AT_SYMLINK_NOFOLLOW) != 0 || !judged.is(old)) {
        // Another file took the name after the look. It goes back, to be
        // judged in its turn; where it cannot, it stays under the hidden
        // name rather than be removed as the old file would be.
        if (exchange_names(r.dir, hidden, name) != 0) {
            r.hidden.clear();
            return refused({FoundUse::refuse, EEXIST, nullptr});
        }
        set_file_to_remove(r.dir, hidden);
        return std::nullopt;
    }
    const int undo = ending_signal_waits(r) ? EINTR : 0;
    if (const int kept = keep_exchanged(r.dir, hidden, name, undo); kept != 0)
        return failed(kept);
    r.hidden.clear();
    return ReplaceResult{};
}

// Steps the complete new file into place, with every signal held back.
// Returns done once it is there and the old file gone, or why not, with
// the name as it was and this run's file still to be removed.
ReplaceResult put_in_place(Replacement& r)
{
    for (int attempt = 0; attempt < look_attempts; ++attempt) {
        // What is at the name now is judged, whatever was there at the
        // start: it may have been changed or replaced meanwhile.
        HeldOld old;
        int error = 0;
        const bool exists = hold_old(r, old, error);
        if (error != 0)
            return failed(error);
        if (exists) {
            const Judgement v = r.policy.judge(r.dir, r.base.c_str(), old.st, Moment::end, r.policy.rules);
            if (v.use != FoundUse::replace)
                return refused(v.use == FoundUse::refuse ? v : Judgement{FoundUse::refuse, EEXIST, nullptr});
        }
        const std::optional<ReplaceResult> step = exists ? exchange_with_old(r, old) : take_free_name(r);
        if (step)
            return *step;
    }
    return failed(EEXIST);
}

}  // namespace

ReplaceResult replace_begin(Replacement& r, const char* path, const ReplacePolicy& policy)
{
    void (*const hook)(ReplaceStep) = r.at_step;
    r = Replacement{};
    r.at_step = hook;
    r.policy = policy;
    ReplaceResult result{};
    if (const int error = open_directory(r, path); error != 0)
        result = failed(error);
    if (result.ok())
        result = judge_at_start(r);
    if (result.ok() && !r.stream) {
        if (r.policy.drop_old_cache && r.replaces)
            drop_old_cache(r);
        if (r.policy.signals == WhileWriting::signals_held)
            hold(r, ending_signal_set(caller_mask(r)));
        if (const int error = open_new_file(r); error != 0)
            result = failed(error);
    }
    if (!result.ok()) {
        replace_abandon(r);
        r = Replacement{};
        r.at_step = hook;
    }
    return result;
}

int replace_write(const Replacement& r, const std::uint8_t* bytes, std::size_t n)
{
    const int error = write_all(r.fd, bytes, n);
    if (error == EFBIG)
        take_file_size_signal(r);
    if (error == 0 && !r.stream && ending_signal_waits(r))
        return EINTR;
    return error;
}

ReplaceResult replace_finish(Replacement& r)
{
    if (r.stream) {
        const int error = close_new_file(r);
        close_directory(r);  // opened for a replacement, of no use now
        r.stream = false;
        return error == 0 ? ReplaceResult{} : failed(error);
    }
    hold_all(r);
    const ReplaceResult result = put_in_place(r);
    if (!result.ok()) {
        replace_abandon(r);  // a signal held back meanwhile takes effect here
        return result;
    }
    // In place: a signal that comes now must not end the run as if it were
    // not, so the signals stay held back.
    clear_file_to_remove();
    put_back_signals(r.caught);
    close_directory(r);
    return result;
}

void replace_abandon(Replacement& r)
{
    remove_new_file(r.fd, r.dir, r.hidden);
    clear_file_to_remove();
    put_back_signals(r.caught);
    close_directory(r);
    r.stream = false;
    release(r);
}

void replace_release_signals(Replacement& r)
{
    const timespec no_wait{};
    while (ending_signal_waits(r))
        (void)sigtimedwait(&r.held, nullptr, &no_wait);
    release(r);
}
