// The new file beside the old one, its names, and the exchange that puts it
// in the old one's place.
#include "replace_steps.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

long name_max_of(int dir)
{
    const long most = dir == AT_FDCWD ? pathconf(".", _PC_NAME_MAX) : fpathconf(dir, _PC_NAME_MAX);
    return most > 0 && most <= NAME_MAX ? most : NAME_MAX;
}

constexpr int name_attempts = 100;

// Gives this run's file the first hidden name on which `make` succeeds.
// `make` returns 0, an errno, or EEXIST when that name is taken.
template <typename Make>
int take_hidden_name(int dir, const std::string& base, std::string& name, Make make)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long name_max = name_max_of(dir);
    for (int attempt = 0; attempt < name_attempts; ++attempt) {
        const unsigned long salt = static_cast<unsigned long>(getpid()) * 1000003UL ^
                                   static_cast<unsigned long>(now.tv_nsec) ^
                                   static_cast<unsigned long>(attempt) * 0x9e3779b9UL;
        std::string candidate = hidden_name_for(base, name_max, salt);
        const int error = make(candidate.c_str());
        if (error == 0) {
            name = std::move(candidate);
            return 0;
        }
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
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

int open_as_stream(int dir, const char* name, struct stat& now)
{
    const int fd = openat(dir, name, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && fstat(fd, &now) != 0)
        now = {};
    return fd;
}

int open_unnamed(int dir)
{
    return openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

bool no_unnamed_files(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

int create_hidden(int dir, const std::string& base, std::string& name, int& fd)
{
    if (directory_is_append_only(dir))
        return EPERM;
    return take_hidden_name(dir, base, name, [dir, &fd](const char* candidate) {
        const int made = openat(dir, candidate, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
        if (made < 0)
            return errno;
        fd = made;
        return 0;
    });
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

int link_and_close(int& fd, int dir, const char* name)
{
    if (const int error = link_unnamed(fd, dir, name); error != 0)
        return error;
    const int closed = close(fd);
    fd = -1;
    if (closed != 0) {
        const int error = errno;
        unlinkat(dir, name, 0);  // the name this run made, as there was none
        return error;
    }
    return 0;
}

int link_hidden(int fd, int dir, const std::string& base, std::string& name)
{
    if (directory_is_append_only(dir))
        return EPERM;
    return take_hidden_name(dir, base, name,
                            [fd, dir](const char* candidate) { return link_unnamed(fd, dir, candidate); });
}

int exchange_names(int dir, const char* a, const char* b)
{
    return renameat2(dir, a, dir, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int keep_exchanged(int dir, const char* hidden, const char* name, int undo)
{
    if (undo != 0 && exchange_names(dir, hidden, name) == 0)
        return undo;
    // From here on the new file stays. The old one's removal may take a
    // while for a large one; a directory put in its place meanwhile cannot
    // be removed, and then the old one goes back.
    if (unlinkat(dir, hidden, 0) != 0) {
        const int error = errno;
        if (exchange_names(dir, hidden, name) == 0)
            return error;
    }
    return 0;
}

void remove_new_file(int& fd, int dir, std::string& hidden)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
    if (!hidden.empty())
        unlinkat(dir, hidden.c_str(), 0);
    hidden.clear();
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
