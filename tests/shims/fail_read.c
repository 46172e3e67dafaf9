/* Preloaded into a program under test, to make one read of its input fail
 * or come back short at a chosen place, with no race to win:
 * - FAIL_READ_INPUT=DEV:INO names the input by its fstat: a regular file,
 *   a pipe or a socket; nothing else the process reads is touched;
 * - FAIL_READ_AT=P picks the first read, pread or recvmsg of that input
 *   whose bytes would include byte P of it: for a regular file P is an
 *   offset in the file, for a stream a count of the bytes delivered so far;
 * - FAIL_READ_ERRNO=E makes that call fail with errno E and read nothing;
 *   FAIL_READ_SHORT=1 instead makes it deliver only the bytes before P (one
 *   byte at least), as a read that is interrupted part-way does;
 * - FAIL_READ_ROUND=K: a new value arms the fault again, for a process
 *   (a Python test) that reads one input after another.
 * Only one call is changed per round, whatever the threads. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static ssize_t (*real_pread64)(int, void*, size_t, off_t);
static ssize_t (*real_recvmsg)(int, struct msghdr*, int);

__attribute__((constructor)) static void find_real_functions(void)
{
    *(void**)&real_read = dlsym(RTLD_NEXT, "read");
    *(void**)&real_pread = dlsym(RTLD_NEXT, "pread");
    *(void**)&real_pread64 = dlsym(RTLD_NEXT, "pread64");
    *(void**)&real_recvmsg = dlsym(RTLD_NEXT, "recvmsg");
}

/* The round whose fault has fired, and the bytes of a stream delivered in
 * the current round. */
static atomic_long fired_round = -1;
static atomic_long counted_round = -1;
static atomic_ullong delivered;

struct fault {
    long round;
    unsigned long long at;
    int error;  /* 0 with short */
    int cut;    /* deliver only what lies before `at` */
};

/* Whether `fd` is the input named, and the fault asked for. */
static int fault_for(int fd, struct fault* f)
{
    const char* input = getenv("FAIL_READ_INPUT");
    const char* at = getenv("FAIL_READ_AT");
    if (input == NULL || at == NULL)
        return 0;
    unsigned long long dev = 0, ino = 0;
    if (sscanf(input, "%llu:%llu", &dev, &ino) != 2)
        return 0;
    const int saved = errno;
    struct stat st;
    const int known = fstat(fd, &st) == 0;
    errno = saved;
    if (!known || (unsigned long long)st.st_dev != dev || (unsigned long long)st.st_ino != ino)
        return 0;
    const char* round = getenv("FAIL_READ_ROUND");
    const char* error = getenv("FAIL_READ_ERRNO");
    const char* cut = getenv("FAIL_READ_SHORT");
    f->round = round != NULL ? strtol(round, NULL, 10) : 0;
    f->at = strtoull(at, NULL, 10);
    f->error = error != NULL ? (int)strtol(error, NULL, 10) : 0;
    f->cut = cut != NULL && strcmp(cut, "1") == 0;
    long seen = atomic_load(&counted_round);
    if (seen != f->round && atomic_compare_exchange_strong(&counted_round, &seen, f->round))
        atomic_store(&delivered, 0);
    return f->error != 0 || f->cut;
}

/* Whether the call over [from, from + size) is the one to change: the first
 * of the round to reach the fault's byte. */
static int takes_fault(const struct fault* f, unsigned long long from, size_t size)
{
    if (size == 0 || f->at < from || f->at - from >= size)
        return 0;
    long seen = atomic_load(&fired_round);
    return seen != f->round && atomic_compare_exchange_strong(&fired_round, &seen, f->round);
}

/* The size a changed call is cut to, or -1 with errno for a failure. */
static ssize_t changed_size(const struct fault* f, unsigned long long from)
{
    if (f->error != 0) {
        errno = f->error;
        return -1;
    }
    return f->at > from ? (ssize_t)(f->at - from) : 1;
}

static ssize_t faulty_pread(ssize_t (*real)(int, void*, size_t, off_t), int fd, void* buffer,
                            size_t size, off_t offset)
{
    struct fault f;
    if (fault_for(fd, &f) && takes_fault(&f, (unsigned long long)offset, size)) {
        const ssize_t cut = changed_size(&f, (unsigned long long)offset);
        if (cut < 0)
            return cut;
        size = (size_t)cut;
    }
    return real(fd, buffer, size, offset);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset)
{
    if (real_pread == NULL)
        find_real_functions();
    return faulty_pread(real_pread, fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset)
{
    if (real_pread64 == NULL)
        find_real_functions();
    return faulty_pread(real_pread64, fd, buffer, size, offset);
}

ssize_t read(int fd, void* buffer, size_t size)
{
    if (real_read == NULL)
        find_real_functions();
    struct fault f;
    if (!fault_for(fd, &f))
        return real_read(fd, buffer, size);
    /* A regular file is placed by its offset, a stream by what it gave. */
    const off_t offset = lseek(fd, 0, SEEK_CUR);
    const int stream = offset < 0;
    const unsigned long long from = stream ? atomic_load(&delivered) : (unsigned long long)offset;
    if (takes_fault(&f, from, size)) {
        const ssize_t cut = changed_size(&f, from);
        if (cut < 0)
            return cut;
        size = (size_t)cut;
    }
    const ssize_t n = real_read(fd, buffer, size);
    if (n > 0 && stream)
        atomic_fetch_add(&delivered, (unsigned long long)n);
    return n;
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags)
{
    if (real_recvmsg == NULL)
        find_real_functions();
    struct fault f;
    if (!fault_for(fd, &f))
        return real_recvmsg(fd, message, flags);
    size_t room = 0;
    for (size_t k = 0; k < message->msg_iovlen; ++k)
        room += message->msg_iov[k].iov_len;
    /* A message cannot be delivered in part: only a failure is made. */
    const unsigned long long from = atomic_load(&delivered);
    if (f.error != 0 && takes_fault(&f, from, room)) {
        errno = f.error;
        return -1;
    }
    const ssize_t n = real_recvmsg(fd, message, flags);
    if (n > 0 && (flags & MSG_PEEK) == 0)
        atomic_fetch_add(&delivered, (unsigned long long)n);
    return n;
}
