// Preloaded into padgen by its end-to-end tests (LD_PRELOAD) to give it the
// answers that some systems give, where they would otherwise be out of reach:
//   PADGEN_SHIM_TMPFILE=refuse   opening with O_TMPFILE fails with EOPNOTSUPP,
//                                as on a file system without unnamed files;
//   PADGEN_SHIM_EXCHANGE=refuse  renameat2 with RENAME_EXCHANGE fails with
//                                EINVAL, as on one without the exchange;
//   PADGEN_SHIM_THREADS=k        only the first k threads start, then
//                                pthread_create fails with EAGAIN, as under a
//                                process limit;
//   PADGEN_SHIM_SIGNAL=s         the first rename or renameat2 that succeeds
//                                sends signal s to the process at once, as if
//                                it had come while the kernel renamed;
//   PADGEN_SHIM_RACE=what        another process's change to the file at the
//                                name PADGEN_SHIM_RACE_NAME, once, just before
//                                the step into place: "plant" makes a file
//                                there before the link or rename to a free
//                                name, "remove" removes the old file and
//                                "swap" puts another file in its place before
//                                the exchange. A planted file holds "came\n";
//   PADGEN_SHIM_TICKS=ms         the boot-time clock, padgen's tick count,
//                                reads ms milliseconds, so that a run's seed
//                                and so its bytes are known beforehand;
//   PADGEN_SHIM_RENAME=terminate every rename or renameat2 ends the program
//                                through std::terminate with no exception, as
//                                the C++ library does where it cannot make
//                                the exception of a failed allocation; =throw
//                                it throws an exception that no one catches;
//   PADGEN_SHIM_THREAD=terminate the same at every pthread_create (=throw).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

namespace {

bool refused(const char* variable)
{
    const char* value = std::getenv(variable);
    return value != nullptr && std::strcmp(value, "refuse") == 0;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// O_TMPFILE includes O_DIRECTORY; only both bits together ask for it.
bool refuse_tmpfile(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE && refused("PADGEN_SHIM_TMPFILE");
}

mode_t mode_of(int flags, va_list args)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

// A small number from the environment, or -1 when there is none.
long setting_of(const char* variable)
{
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0')
        return -1;
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    return *end == '\0' ? number : -1;
}

std::atomic<bool> signal_sent{false};

// The end of the program that `variable` asks for, if it asks for one.
// Throws on purpose, as an uncaught exception would: the functions that
// call it are let throw.
void end_if_asked(const char* variable)
{
    const char* how = std::getenv(variable);
    if (how == nullptr)
        return;
    if (std::strcmp(how, "terminate") == 0)
        std::terminate();
    if (std::strcmp(how, "throw") == 0)
        throw 42;  // NOLINT(hicpp-exception-baseclass): of no kind anyone catches
}

void after_rename(int result)
{
    const long s = setting_of("PADGEN_SHIM_SIGNAL");
    if (result == 0 && s > 0 && !signal_sent.exchange(true))
        kill(getpid(), static_cast<int>(s));
}

std::atomic<int> threads_started{0};

std::atomic<bool> race_run{false};

// Whether `path` names the file PADGEN_SHIM_RACE_NAME and the race `what`
// is asked for and has not been run yet.
bool race_now(const char* what, const char* path)
{
    const char* race = std::getenv("PADGEN_SHIM_RACE");
    const char* name = std::getenv("PADGEN_SHIM_RACE_NAME");
    if (race == nullptr || name == nullptr || std::strcmp(race, what) != 0)
        return false;
    const char* slash = std::strrchr(path, '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : path, name) != 0)
        return false;
    return !race_run.exchange(true);
}

void plant_at(int dir, const char* path)
{
    const int fd = next<int (*)(int, const char*, int, ...)>("openat")(dir, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, "came\n", 5);
        close(fd);
    }
}

// Before a step into place that takes `path` in `dir`: the race asked for.
void race_before(int dir, const char* path, unsigned int flags)
{
    if ((flags & RENAME_EXCHANGE) != 0) {
        if (race_now("remove", path)) {
            unlinkat(dir, path, 0);
        } else if (race_now("swap", path)) {
            unlinkat(dir, path, 0);
            plant_at(dir, path);
        }
    } else if (race_now("plant", path)) {
        plant_at(dir, path);
    }
}

}  // namespace

// The library declares these functions with reserved parameter names, which
// a definition here cannot take: hence the NOLINTs.
extern "C" {

int open(const char* path, int flags, ...)  // NOLINT(readability-inconsistent-declaration-parameter-name)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (refuse_tmpfile(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next<int (*)(const char*, int, ...)>("open")(path, flags, mode);
}

int open64(const char* path, int flags, ...)  // NOLINT(readability-inconsistent-declaration-parameter-name)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (refuse_tmpfile(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...)  // NOLINT(readability-inconsistent-declaration-parameter-name)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (refuse_tmpfile(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return next<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned int flags)  // NOLINT(readability-inconsistent-declaration-parameter-name,bugprone-exception-escape)
{
    if ((flags & RENAME_EXCHANGE) != 0 && refused("PADGEN_SHIM_EXCHANGE")) {
        errno = EINVAL;
        return -1;
    }
    end_if_asked("PADGEN_SHIM_RENAME");
    race_before(new_dir, new_path, flags);
    const int result = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(
        old_dir, old_path, new_dir, new_path, flags);
    after_rename(result);
    return result;
}

int rename(const char* old_path, const char* new_path)  // NOLINT(readability-inconsistent-declaration-parameter-name,bugprone-exception-escape)
{
    end_if_asked("PADGEN_SHIM_RENAME");
    race_before(AT_FDCWD, new_path, 0);
    const int result = next<int (*)(const char*, const char*)>("rename")(old_path, new_path);
    after_rename(result);
    return result;
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags)  // NOLINT(readability-inconsistent-declaration-parameter-name)
{
    race_before(new_dir, new_path, 0);
    return next<int (*)(int, const char*, int, const char*, int)>("linkat")(old_dir, old_path, new_dir, new_path,
                                                                          flags);
}

int clock_gettime(clockid_t clock, struct timespec* now)  // NOLINT(readability-inconsistent-declaration-parameter-name)
{
    const long ticks = setting_of("PADGEN_SHIM_TICKS");
    if (clock == CLOCK_BOOTTIME && ticks >= 0) {
        now->tv_sec = ticks / 1000;
        now->tv_nsec = ticks % 1000 * 1000000;
        return 0;
    }
    return next<int (*)(clockid_t, struct timespec*)>("clock_gettime")(clock, now);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)  // NOLINT(readability-inconsistent-declaration-parameter-name,bugprone-exception-escape)
{
    end_if_asked("PADGEN_SHIM_THREAD");
    const long allowed = setting_of("PADGEN_SHIM_THREADS");
    if (allowed >= 0 && threads_started.fetch_add(1) >= allowed)
        return EAGAIN;
    return next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create")(
        thread, attr, start, arg);
}

}  // extern "C"
