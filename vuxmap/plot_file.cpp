// The picture's file: which files at its name it writes into, replaces or
// refuses, over the one replacement of a file that padgen's pad also uses.
#include "plot_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The policy's rules: whether --force was given.
constexpr bool forced = true;
constexpr bool not_forced = false;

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

// Whether the regular file `st` at `name` is a picture vuxmap drew, read
// through a descriptor that is still that file.
bool is_a_picture(int dir, const char* name, const struct stat& st)
{
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat now {};
    const bool picture = fd >= 0 && fstat(fd, &now) == 0 && now.st_dev == st.st_dev &&
                         now.st_ino == st.st_ino && holds_a_picture(fd);
    if (fd >= 0)
        close(fd);
    return picture;
}

Judgement refuse(int error, const char* why = nullptr)
{
    return {FoundUse::refuse, error, why};
}

Judgement judge_picture(int dir, const char* name, const struct stat& st, Moment when, const void* rules)
{
    const bool force = *static_cast<const bool*>(rules);
    if (when == Moment::start && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)))
        return {FoundUse::stream_into};
    if (S_ISDIR(st.st_mode))
        return refuse(EISDIR);
    if (S_ISLNK(st.st_mode)) {
        if (force)
            return {};
        return refuse(EEXIST, "it is a symbolic link (--force replaces the link itself, never what it points to)");
    }
    if (!S_ISREG(st.st_mode))
        return refuse(EEXIST, "it is neither a regular file, a FIFO nor a character device");
    if (force || st.st_size == 0 || is_a_picture(dir, name, st))
        return {};
    return refuse(EEXIST, "it exists and is not a picture vuxmap drew (--force replaces it)");
}

std::string reason(const ReplaceResult& result)
{
    return result.why != nullptr ? result.why : std::strerror(result.error);
}

}  // namespace

bool picture_open(PictureFile& file, const char* path, bool force, std::string& why)
{
    ReplacePolicy policy;
    policy.judge = judge_picture;
    policy.rules = force ? &forced : &not_forced;
    policy.signals = WhileWriting::signals_caught;
    const ReplaceResult result = replace_begin(file, path, policy);
    if (!result.ok())
        why = reason(result);
    return result.ok();
}

bool picture_commit(PictureFile& file, std::string& why)
{
    const ReplaceResult result = replace_finish(file);
    if (result.kind == ReplaceResult::refused || result.error == EEXIST)
        why = "a file came at its name while the map was drawn";
    else if (!result.ok())
        why = reason(result);
    return result.ok();
}

void picture_abandon(PictureFile& file)
{
    replace_abandon(file);
}
