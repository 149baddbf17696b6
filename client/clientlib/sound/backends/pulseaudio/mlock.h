#ifndef PA_MLOCK_H
#define PA_MLOCK_H

#include <pthread.h>

#include "../kiv_assert.h"

// Scoped ownership of a pthread mutex. A mutex that cannot be locked or unlocked means the
// process state is already broken, so both are fatal.
class MLock {
public:
    explicit MLock(pthread_mutex_t* mutex) : m_Mutex(mutex)
    {
        const int res = pthread_mutex_lock(m_Mutex);
        KIV_ASSERT(!res);
    }
    ~MLock()
    {
        const int res = pthread_mutex_unlock(m_Mutex);
        KIV_ASSERT(!res);
    }
    MLock(const MLock&) = delete;
    MLock& operator=(const MLock&) = delete;

private:
    pthread_mutex_t* m_Mutex;
};

#endif
