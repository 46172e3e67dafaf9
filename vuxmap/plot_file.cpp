// The picture's file: checked before the reading, written as a stream or
// into a new file, and put in place whole or not at all.
#include "plot_file.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "ending_signals.h"
#include "plot.h"

namespace {

// The hidden file that the handler of an ending signal removes before the
// signal ends the process. A signal handler reaches nothing but module-wide
// state: this is the one piece of it, written on the main thread with the
// signals blocked, before the reading starts and after it has ended.
char hidden_file[NAME_MAX + 1];
volatile std::sig_atomic_t hidden_dir = -1;
volatile std::sig_atomic_t hidden_file_set = 0;
struct sigaction saved_actions[NSIG];
sigset_t caught;  // the signals whose handler is remove_hidden_and_end

void remove_hidden_and_end(int s)
{
    if (hidden_file_set != 0)
        unlinkat(hidden_dir, hidden_file, 0);
    // SA_RESETHAND has put back the default action; the signal raised here
    // waits until this handler returns and then ends the process, and a
    // real fault comes again at the same instruction.
    raise(s);
}

void catch_ending_signals(const sigset_t& signals)
{
    struct sigaction action {};
    action.sa_handler = remove_hidden_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigemptyset(&caught);
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&signals, s) == 1 && sigaction(s, &action, &saved_actions[s]) == 0)
            sigaddset(&caught, s);
    }
}

void put_back_signal_actions()
{
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&caught, s) == 1)
            sigaction(s, &saved_actions[s], nullptr);
    }
    sigemptyset(&caught);
}

// The signals that end this run, ending and fault ones, held back from here
// until the mask is put back.
void hold_signals(PictureFile& file)
{
    if (file.holding)
        return;
    pthread_sigmask(SIG_SETMASK, nullptr, &file.saved_mask);
    file.held = ending_signal_set(file.saved_mask);
    const sigset_t faults = fault_signal_set(file.saved_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&faults, s) == 1)
            sigaddset(&file.held, s);
    }
    pthread_sigmask(SIG_BLOCK, &file.held, nullptr);
    file.holding = true;
}

// A signal held back meanwhile takes effect here.
void release_signals(PictureFile& file)
{
    if (!file.holding)
        return;
    file.holding = false;
    pthread_sigmask(SIG_SETMASK, &file.saved_mask, nullptr);
}

bool ending_signal_waits(const PictureFile& file)
{
    sigset_t pending;
    if (!file.holding || sigpending(&pending) != 0)
        return false;
    for (int s = 1; s < NSIG; ++s) {
        if (sigismember(&file.held, s) == 1 && sigismember(&pending, s) == 1)
            return true;
    }
    return false;
}

void set_hidden(PictureFile& file, std::string name)
{
    file.hidden = std::move(name);
    assert(file.hidden.size() < sizeof hidden_file);
    std::memcpy(hidden_file, file.hidden.c_str(), file.hidden.size() + 1);
    hidden_dir = file.dir;
    hidden_file_set = 1;
}

void clear_hidden(PictureFile& file)
{
    hidden_file_set = 0;
    file.hidden.clear();
}

long name_max_of(int dir)
{
    const long most = fpathconf(dir, _PC_NAME_MAX);
    return most > 0 && most <= NAME_MAX ? most : NAME_MAX;
}

constexpr int name_attempts = 100;

// Gives this run's file the first hidden name on which `make` succeeds.
// `make` returns 0, an errno, or EEXIST when that name is taken.
template <typename Make>
int take_hidden_name(PictureFile& file, Make make)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long name_max = name_max_of(file.dir);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        const unsigned long salt = static_cast<unsigned long>(getpid()) * 1000003UL ^
                                   static_cast<unsigned long>(now.tv_nsec) ^
                                   static_cast<unsigned long>(attempt) * 0x9e3779b9UL;
        std::string name = hidden_name_for(file.base, name_max, salt);
        const int error = make(name.c_str());
        if (error == 0) {
            set_hidden(file, std::move(name));
            return 0;
        }
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

// Whether the regular file `fd` holds a picture vuxmap drew: its head.
bool holds_a_picture(int fd)
{
    char head[1024];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    const std::string_view text(head, got);
    return text.starts_with(plot_head_start) && text.find(plot_title_line) != std::string_view::npos;
}

// What is at the picture's name now; false when nothing is.
bool look(const PictureFile& file, struct stat& st, int& error)
{
    error = 0;
    if (fstatat(file.dir, file.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    error = errno == ENOENT ? 0 : errno;
    return false;
}

// Whether the file `st` at the name may be replaced; fills `why` if not.
bool may_replace(const PictureFile& file, const struct stat& st, bool force, std::string& why)
{
    if (S_ISDIR(st.st_mode)) {
        why = std::strerror(EISDIR);
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        if (force)
            return true;
        why = "it is a symbolic link (--force replaces the link itself, never what it points to)";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "it is neither a regular file, a FIFO nor a character device";
        return false;
    }
    if (force || st.st_size == 0)
        return true;
    const int fd = openat(file.dir, file.base.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat now {};
    const bool picture = fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == st.st_dev &&
                         now.st_ino == st.st_ino && holds_a_picture(fd);
    if (fd >= 0)
        close(fd);
    if (!picture)
        why = "it exists and is not a picture vuxmap drew (--force replaces it)";
    return picture;
}

// An existing FIFO or character device, opened for writing: no O_CREAT, no
// O_TRUNC, no link followed. Returns 0, or an errno.
int open_stream(PictureFile& file, const struct stat& st)
{
    const int fd = openat(file.dir, file.base.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat now {};
    if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        close(fd);
        return EAGAIN;  // swapped for something else meanwhile
    }
    file.fd = fd;
    file.stream = true;
    return 0;
}

// The new file under a hidden name, where the file system has no unnamed
// files. Made only if no file of that name exists (so never through a
// link), with the signals blocked while it comes into being, so that their
// handler finds either no file of this run or its name.
int open_hidden(PictureFile& file)
{
    if (directory_is_append_only(file.dir))
        return EPERM;
    hold_signals(file);
    const int error = take_hidden_name(file, [&file](const char* name) {
        const int fd = openat(file.dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (fd < 0)
            return errno;
        file.fd = fd;
        return 0;
    });
    if (error == 0)
        catch_ending_signals(file.held);
    release_signals(file);
    return error;
}

int exchange(const PictureFile& file)
{
    return renameat2(file.dir, file.hidden.c_str(), file.dir, file.base.c_str(), RENAME_EXCHANGE) == 0
               ? 0
               : errno;
}

// Puts the complete new file in the place of the old one, with the signals
// held back. Returns 0 once it is there and the old one gone, or an errno
// (EINTR for a signal that came meanwhile) with the old one as it was.
int put_in_place(PictureFile& file)
{
    struct stat st {};
    int error = 0;
    const bool exists = look(file, st, error);
    if (error != 0)
        return error;
    if (exists && (!file.replaces || st.st_dev != file.old_device || st.st_ino != file.old_inode)) {
        // Something came at the name while the map was drawn: it is
        // judged as what was there before would have been.
        std::string why;
        if (!may_replace(file, st, file.force, why))
            return EEXIST;
        file.replaces = true;
        file.old_device = st.st_dev;
        file.old_inode = st.st_ino;
    }
    if (file.unnamed && !exists) {
        if (ending_signal_waits(file))
            return EINTR;
        error = link_unnamed(file.fd, file.dir, file.base.c_str());
        if (error == 0) {
            const int closed = close(file.fd);
            file.fd = -1;
            if (closed != 0) {
                error = errno;
                unlinkat(file.dir, file.base.c_str(), 0);  // the name this run made
            }
            return error;
        }
        if (error != EEXIST)
            return error;
        return EEXIST;  // came meanwhile: the run fails rather than judge it blind
    }
    if (file.unnamed) {
        if (directory_is_append_only(file.dir))
            return EPERM;
        error = take_hidden_name(file, [&file](const char* name) {
            return link_unnamed(file.fd, file.dir, name);
        });
        if (error != 0)
            return error;
    }
    const int closed = close(file.fd);
    file.fd = -1;
    if (closed != 0)
        return errno;

    if (ending_signal_waits(file))
        return EINTR;
    if (!exists) {
        if (renameat2(file.dir, file.hidden.c_str(), file.dir, file.base.c_str(), RENAME_NOREPLACE) == 0 ||
            (errno == EINVAL &&
             renameat2(file.dir, file.hidden.c_str(), file.dir, file.base.c_str(), 0) == 0)) {
            clear_hidden(file);
            return 0;
        }
        return errno;
    }
    error = exchange(file);
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
        // No exchange on this file system: a plain rename is the one step,
        // with the check above the last.
        if (renameat2(file.dir, file.hidden.c_str(), file.dir, file.base.c_str(), 0) != 0)
            return errno;
        clear_hidden(file);
        return 0;
    }
    if (error != 0)
        return error;

    // The new picture has the name now and the old file the hidden one. It
    // must be the file that was checked, and a signal that came meanwhile
    // puts it back.
    struct stat old {};
    const bool same = fstatat(file.dir, file.hidden.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
                      old.st_dev == file.old_device && old.st_ino == file.old_inode;
    if ((!same || ending_signal_waits(file)) && exchange(file) == 0)
        return same ? EINTR : EEXIST;
    // From here on the new picture stays. A directory put in the old one's
    // place meanwhile cannot be removed, and then the old one goes back.
    if (unlinkat(file.dir, file.hidden.c_str(), 0) != 0) {
        error = errno;
        if (exchange(file) == 0)
            return error;
    }
    clear_hidden(file);
    return 0;
}

void close_directory(PictureFile& file)
{
    if (file.dir >= 0)
        close(file.dir);
    file.dir = -1;
}

}  // namespace

std::string hidden_name_for(const std::string& base, long name_max, unsigned long salt)
{
    constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    constexpr std::size_t suffix = 7;  // "." and six characters
    // Every file system takes names of 14 bytes (POSIX's least NAME_MAX).
    const std::size_t room = static_cast<std::size_t>(std::max(name_max, 14L)) - 1 - suffix;
    std::string name = ".";
    name.append(base, 0, room);
    name += '.';
    for (std::size_t k = 0; k + 1 < suffix; ++k) {
        name += digits[salt % 36];
        salt /= 36;
    }
    return name;
}

bool picture_open(PictureFile& file, const char* path, bool force, std::string& why)
{
    const std::string_view whole(path);
    const std::size_t slash = whole.rfind('/');
    const std::string dir = slash == std::string_view::npos ? "."
                            : slash == 0                    ? "/"
                                                            : std::string(whole.substr(0, slash));
    file.base = slash == std::string_view::npos ? std::string(whole) : std::string(whole.substr(slash + 1));
    if (file.base.empty() || file.base == "." || file.base == "..") {
        why = std::strerror(EISDIR);
        return false;
    }
    file.force = force;
    file.dir = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (file.dir < 0) {
        why = std::strerror(errno);
        return false;
    }
    const auto fail = [&](std::string reason) {
        why = std::move(reason);
        picture_abandon(file);
        return false;
    };
    struct stat st {};
    int error = 0;
    if (look(file, st, error)) {
        if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            error = open_stream(file, st);
            return error == 0 ? true : fail(std::strerror(error));
        }
        if (!may_replace(file, st, force, why))
            return fail(why);
        // Replacing takes a second name, which an append-only directory
        // would never let go again: refused before anything is read.
        if (directory_is_append_only(file.dir))
            return fail(std::strerror(EPERM));
        file.replaces = true;
        file.old_device = st.st_dev;
        file.old_inode = st.st_ino;
    } else if (error != 0) {
        return fail(std::strerror(error));
    }

    // O_TMPFILE applies the umask to 0666, as for any new file.
    file.fd = openat(file.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (file.fd >= 0) {
        file.unnamed = true;
        return true;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fail(std::strerror(errno));
    // The file system or the kernel has no O_TMPFILE.
    error = open_hidden(file);
    return error == 0 ? true : fail(std::strerror(error));
}

bool picture_commit(PictureFile& file, std::string& why)
{
    if (file.stream) {
        const int closed = close(file.fd);
        const int error = errno;
        file.fd = -1;
        close_directory(file);  // opened for a replacement, of no use now
        if (closed != 0) {
            why = std::strerror(error);
            return false;
        }
        return true;
    }
    hold_signals(file);
    const int error = put_in_place(file);
    if (error != 0) {
        why = error == EEXIST ? "a file came at its name while the map was drawn" : std::strerror(error);
        picture_abandon(file);  // a signal held back meanwhile takes effect here
        return false;
    }
    // The picture is in place: a signal that comes now must not end the run
    // as if it had not been, so the signals stay held back to the end.
    put_back_signal_actions();
    close_directory(file);
    return true;
}

void picture_abandon(PictureFile& file)
{
    if (file.fd >= 0)
        close(file.fd);  // an unnamed file goes with its last descriptor
    file.fd = -1;
    if (!file.hidden.empty()) {
        unlinkat(file.dir, file.hidden.c_str(), 0);
        clear_hidden(file);
    }
    put_back_signal_actions();
    close_directory(file);
    release_signals(file);
}
