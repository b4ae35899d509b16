/* Put before the program with LD_PRELOAD: pthread_create starts the first
 * DDL_TEST_THREADS threads (a number; all when unset) and refuses every
 * later one with EAGAIN, as a limit on processes or a pids cgroup does. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>

typedef int create_fn(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

__attribute__((visibility("default"))) int pthread_create(pthread_t *t, const pthread_attr_t *a,
                                                          void *(*fn)(void *), void *arg) {
    static int left = -2;
    static create_fn *next;
    if (!next)
        next = (create_fn *)dlsym(RTLD_NEXT, "pthread_create");
    if (left == -2) {
        const char *n = getenv("DDL_TEST_THREADS");
        left = n ? atoi(n) : -1;
    }
    if (left == 0)
        return EAGAIN;
    if (left > 0)
        __atomic_sub_fetch(&left, 1, __ATOMIC_SEQ_CST);
    return next(t, a, fn, arg);
}
