/* Counts the heap allocations of the process it is preloaded into: malloc,
 * calloc, realloc and the aligned forms (operator new goes through malloc).
 * On SIGUSR2 it writes the count so far, as a decimal line, over the file
 * that MALLOC_COUNT_OUT names; bench/run reads it before and after a number
 * of hits. Built by bench/run: gcc -O2 -shared -fPIC. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);

static atomic_ulong allocations;
static char out_path[4096];

static void count(void) { atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed); }

void *malloc(size_t n) { count(); return __libc_malloc(n); }
void *calloc(size_t k, size_t n) { count(); return __libc_calloc(k, n); }
void *realloc(void *p, size_t n) { count(); return __libc_realloc(p, n); }
void *memalign(size_t a, size_t n) { count(); return __libc_memalign(a, n); }
void *aligned_alloc(size_t a, size_t n) { count(); return __libc_memalign(a, n); }
int posix_memalign(void **p, size_t a, size_t n) {
    count();
    *p = __libc_memalign(a, n);
    return *p ? 0 : 12; /* ENOMEM */
}

static void report(int sig) {
    (void)sig;
    char buf[32], *end = buf + sizeof buf, *at = end;
    unsigned long v = atomic_load_explicit(&allocations, memory_order_relaxed);
    *--at = '\n';
    do *--at = (char)('0' + v % 10); while ((v /= 10) != 0);
    int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, at, (size_t)(end - at));
    (void)ignored;
    close(fd);
}

__attribute__((constructor)) static void start(void) {
    const char *path = getenv("MALLOC_COUNT_OUT");
    if (!path || strlen(path) >= sizeof out_path) return;
    strcpy(out_path, path);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = report;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, NULL);
}
