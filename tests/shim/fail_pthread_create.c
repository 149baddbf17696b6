/* Interposes pthread_create so that a test can make the next thread creation fail. Linked
 * into the test binary (exported), it also binds the calls made by a dlopened plug-in. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>

static atomic_int failures_requested;

void kivshim_fail_pthread_create(int count)
{
    atomic_store(&failures_requested, count);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
{
    typedef int (*real_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static real_fn real;
    if (!real)
        real = (real_fn)dlsym(RTLD_NEXT, "pthread_create");
    int pending = atomic_load(&failures_requested);
    while (pending > 0) {
        if (atomic_compare_exchange_weak(&failures_requested, &pending, pending - 1))
            return EAGAIN;
    }
    return real(thread, attr, start, arg);
}
