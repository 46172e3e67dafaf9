/* Preloaded into a program under test: fstat reports every regular file as
 * FAKE_SIZE_EXTRA bytes longer than it is. A reader then meets the end of
 * the file before the size it was given, just as if the file had shrunk
 * after the reading began, on every path and with no race to win. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

int fstat(int fd, struct stat* st)
{
    static int (*real)(int, struct stat*);
    if (real == NULL)
        *(void**)&real = dlsym(RTLD_NEXT, "fstat");
    const int result = real(fd, st);
    const char* extra = getenv("FAKE_SIZE_EXTRA");
    if (result == 0 && S_ISREG(st->st_mode) && extra != NULL)
        st->st_size += atol(extra);
    return result;
}
