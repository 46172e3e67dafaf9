/* Preloaded into a program under test, to make a regular file change under
 * its reading with no race to win:
 * - FAKE_SIZE_EXTRA=N: the first fstat of a regular file reports it N bytes
 *   longer than it is, later ones tell the truth, just as if the file had
 *   shrunk right after the reading began;
 * - SHRINK_AFTER_READS=K with SHRINK_TO=N: just before the K-th read or
 *   pread of the process, the file being read is cut to N bytes;
 * - and with SHRINK_RESTORE=1 as well: right after that read the bytes cut
 *   off are written back, so that the file ends as long as it began and
 *   only that read (and any that ran meanwhile) found it short. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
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

/* The real functions, found once as the shim is loaded, before any thread
 * of the program can call them; a call from a library's own start-up, before
 * that, finds them itself. */
static int (*real_fstat)(int, struct stat*);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_pread64)(int, void*, size_t, off_t);

__attribute__((constructor)) static void find_real_functions(void)
{
    *(void**)&real_fstat = dlsym(RTLD_NEXT, "fstat");
    *(void**)&real_read = dlsym(RTLD_NEXT, "read");
    *(void**)&real_pread = dlsym(RTLD_NEXT, "pread");
    *(void**)&real_pread64 = dlsym(RTLD_NEXT, "pread64");
}

int fstat(int fd, struct stat* st)
{
    static atomic_int inflated;
    if (real_fstat == NULL)
        find_real_functions();
    const int result = real_fstat(fd, st);
    const long extra = setting("FAKE_SIZE_EXTRA");
    if (result == 0 && S_ISREG(st->st_mode) && extra > 0 && !atomic_exchange(&inflated, 1))
        st->st_size += extra;
    return result;
}

/* The bytes cut off, to be written back, and where they go. */
struct Cut {
    int fd; /* -1: nothing to restore */
    char* tail;
    off_t at;
    off_t length;
};

/* Counts the reads of the process and cuts the file at the chosen one. */
static struct Cut before_read(int fd)
{
    static atomic_long reads;
    struct Cut cut = {-1, NULL, 0, 0};
    const long after = setting("SHRINK_AFTER_READS");
    if (after < 0 || atomic_fetch_add(&reads, 1) + 1 != after)
        return cut;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const off_t to = setting("SHRINK_TO");
    if (setting("SHRINK_RESTORE") == 1) {
        struct stat st;
        cut.fd = open(path, O_RDWR | O_CLOEXEC);
        if (cut.fd < 0 || real_fstat(cut.fd, &st) != 0 || st.st_size < to) {
            perror("shim: open to restore");
            return cut;
        }
        cut.at = to;
        cut.length = st.st_size - to;
        cut.tail = malloc((size_t)cut.length + 1);
        if (cut.tail == NULL || real_pread(cut.fd, cut.tail, (size_t)cut.length, to) != cut.length)
            perror("shim: keep the tail");
    }
    if (truncate(path, to) != 0)
        perror("shim: truncate");
    return cut;
}

static void after_read(struct Cut cut)
{
    if (cut.fd < 0)
        return;
    if (cut.tail == NULL || pwrite(cut.fd, cut.tail, (size_t)cut.length, cut.at) != cut.length)
        perror("shim: restore");
    free(cut.tail);
    close(cut.fd);
}

ssize_t read(int fd, void* buffer, size_t size)
{
    if (real_read == NULL)
        find_real_functions();
    const struct Cut cut = before_read(fd);
    const ssize_t n = real_read(fd, buffer, size);
    after_read(cut);
    return n;
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    if (real_pread == NULL)
        find_real_functions();
    const struct Cut cut = before_read(fd);
    const ssize_t n = real_pread(fd, buffer, size, offset);
    after_read(cut);
    return n;
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset)
{
    if (real_pread64 == NULL)
        find_real_functions();
    const struct Cut cut = before_read(fd);
    const ssize_t n = real_pread64(fd, buffer, size, offset);
    after_read(cut);
    return n;
}
