/* Preloaded into a program under test, to make a regular file change under
 * its reading with no race to win:
 * - FAKE_SIZE_EXTRA=N: the first fstat of a regular file reports it N bytes
 *   longer than it is, later ones tell the truth, just as if the file had
 *   shrunk right after the reading began;
 * - SHRINK_AFTER_READS=K with SHRINK_TO=N: just before the K-th read or
 *   pread of the process, the file being read is cut to N bytes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static long setting(const char* name)
{
    const char* text = getenv(name);
    return text != NULL ? strtol(text, NULL, 10) : -1;
}

int fstat(int fd, struct stat* st)
{
    static int (*real)(int, struct stat*);
    static int inflated;
    if (real == NULL)
        *(void**)&real = dlsym(RTLD_NEXT, "fstat");
    const int result = real(fd, st);
    const long extra = setting("FAKE_SIZE_EXTRA");
    if (result == 0 && S_ISREG(st->st_mode) && extra > 0 && !inflated) {
        inflated = 1;
        st->st_size += extra;
    }
    return result;
}

/* Counts the reads of the process and cuts the file at the chosen one. */
static void before_read(int fd)
{
    static atomic_long reads;
    const long after = setting("SHRINK_AFTER_READS");
    if (after < 0 || atomic_fetch_add(&reads, 1) + 1 != after)
        return;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (truncate(path, setting("SHRINK_TO")) != 0)
        perror("shim: truncate");
}

ssize_t read(int fd, void* buffer, size_t size)
{
    static ssize_t (*real)(int, void*, size_t);
    if (real == NULL)
        *(void**)&real = dlsym(RTLD_NEXT, "read");
    before_read(fd);
    return real(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (real == NULL)
        *(void**)&real = dlsym(RTLD_NEXT, "pread");
    before_read(fd);
    return real(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset)
{
    static ssize_t (*real)(int, void*, size_t, off_t);
    if (real == NULL)
        *(void**)&real = dlsym(RTLD_NEXT, "pread64");
    before_read(fd);
    return real(fd, buffer, size, offset);
}
