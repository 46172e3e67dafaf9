// The picture's file: checked before the reading, written as a stream or
// into a new file, and put in place whole or not at all.
#include "plot_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "plot.h"

namespace {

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
    return file.holding && held_signal_waits(file.held);
}

// The hidden name is written for the signals' handler on the main thread
// with the signals held back, before the reading starts and after it has
// ended.
void set_hidden(PictureFile& file)
{
    set_file_to_remove(file.dir, file.hidden.c_str());
}

void clear_hidden(PictureFile& file)
{
    clear_file_to_remove();
    file.hidden.clear();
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
    struct stat now {};
    const int fd = open_as_stream(file.dir, file.base.c_str(), now);
    if (fd < 0)
        return errno;
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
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
    hold_signals(file);
    const int error = create_hidden(file.dir, file.base, file.hidden, file.fd);
    if (error == 0) {
        set_hidden(file);
        catch_signals_to_remove(file.held, file.caught);
    }
    release_signals(file);
    return error;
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
        // EEXIST: a file came meanwhile, and the run fails rather than
        // judge it blind.
        return link_and_close(file.fd, file.dir, file.base.c_str());
    }
    if (file.unnamed) {
        error = link_hidden(file.fd, file.dir, file.base, file.hidden);
        if (error != 0)
            return error;
        set_hidden(file);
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
    error = exchange_names(file.dir, file.hidden.c_str(), file.base.c_str());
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
    if (!same) {
        // Another file took the name after the check. It goes back; where
        // it cannot, it stays under the hidden name rather than be removed
        // as an old picture would be.
        if (exchange_names(file.dir, file.hidden.c_str(), file.base.c_str()) != 0)
            clear_hidden(file);
        return EEXIST;
    }
    error = keep_exchanged(file.dir, file.hidden.c_str(), file.base.c_str(),
                           ending_signal_waits(file) ? EINTR : 0);
    if (error != 0)
        return error;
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

    file.fd = open_unnamed(file.dir);
    if (file.fd >= 0) {
        file.unnamed = true;
        return true;
    }
    if (!no_unnamed_files(errno))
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
    put_back_signals(file.caught);
    close_directory(file);
    return true;
}

void picture_abandon(PictureFile& file)
{
    remove_new_file(file.fd, file.dir, file.hidden);
    clear_file_to_remove();
    put_back_signals(file.caught);
    close_directory(file);
    release_signals(file);
}
