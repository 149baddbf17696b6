#ifndef ALSA_LOCK_H
#define ALSA_LOCK_H

#include <pthread.h>

#include "../kiv_assert.h"

// Scoped ownership of a pthread mutex. A mutex that cannot be locked or unlocked means the
// process state is already broken, so both are fatal.
class Lock {
public:
    explicit Lock(pthread_mutex_t* mutex) : m_Mutex(mutex)
    {
        const int res = pthread_mutex_lock(m_Mutex);
        KIV_ASSERT(!res);
    }
    ~Lock()
    {
        const int res = pthread_mutex_unlock(m_Mutex);
        KIV_ASSERT(!res);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pthread_mutex_t* m_Mutex;
};

#endif
