/*
 * Lets a thread announce its end and others wait for it, with or without a limit. The mark sets a
 * flag under the mutex and broadcasts; waiters sleep until that flag or a monotonic deadline.
 */
#include "thread_end.h"

#include <errno.h>

#include "../kiv_assert.h"
#include "lock.h"

void initMonotonicCondition(pthread_cond_t* condition)
{
    pthread_condattr_t attr;
    int res = pthread_condattr_init(&attr);
    KIV_ASSERT(!res);
    res = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    KIV_ASSERT(!res);
    res = pthread_cond_init(condition, &attr);
    KIV_ASSERT(!res);
    pthread_condattr_destroy(&attr);
}

timespec monotonicDeadlineAfter(int ms)
{
    timespec at;
    clock_gettime(CLOCK_MONOTONIC, &at);
    at.tv_sec += ms / 1000;
    at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // pthread_cond_timedwait rejects a tv_nsec of 1000000000 or more: 1500 ms after 10.7 s gives
    // 11 s plus 1200000000 ns, carried to 12.2 s.
    if (at.tv_nsec >= 1000000000L) {
        at.tv_nsec -= 1000000000L;
        ++at.tv_sec;
    }
    return at;
}

ThreadEnd::ThreadEnd() : m_Ended(false)
{
    const int res = pthread_mutex_init(&m_Mutex, nullptr);
    KIV_ASSERT(!res);
    initMonotonicCondition(&m_Marked);
}

ThreadEnd::~ThreadEnd()
{
    pthread_cond_destroy(&m_Marked);
    pthread_mutex_destroy(&m_Mutex);
}

void ThreadEnd::mark()
{
    Lock guard(&m_Mutex);
    m_Ended = true;
    pthread_cond_broadcast(&m_Marked);
}

bool ThreadEnd::waitFor(int ms)
{
    // One absolute deadline for the whole loop, so spurious wakeups don't lengthen the wait.
    const timespec deadline = monotonicDeadlineAfter(ms < 0 ? 0 : ms);
    Lock guard(&m_Mutex);
    while (!m_Ended) {
        const int res = ms < 0 ? pthread_cond_wait(&m_Marked, &m_Mutex)
                               : pthread_cond_timedwait(&m_Marked, &m_Mutex, &deadline);
        if (res == ETIMEDOUT)
            break;
        KIV_ASSERT(res == 0 || res == EINTR);
    }
    // Read under the mutex even after a timeout, so a mark made just then still counts.
    return m_Ended;
}
