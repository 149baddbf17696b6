#ifndef ALSA_THREAD_END_H
#define ALSA_THREAD_END_H

#include <pthread.h>
#include <time.h>

// A condition variable on the monotonic clock, so that a clock step neither cuts a timed wait
// short nor stretches it; and the deadline ms from now on that clock.
void initMonotonicCondition(pthread_cond_t* condition);
timespec monotonicDeadlineAfter(int ms);

// Marked by a thread once it has done everything it will do with the object it works for;
// waited for, within a bound, by whoever must not go on before that.
class ThreadEnd {
public:
    ThreadEnd();
    ~ThreadEnd();

    // The thread's last step.
    void mark();
    // Waits at most ms (for ever if ms < 0); true once the thread has ended.
    bool waitFor(int ms);

    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;

private:
    pthread_mutex_t m_Mutex;
    pthread_cond_t m_Marked;
    bool m_Ended;  // guarded by m_Mutex
};

#endif
