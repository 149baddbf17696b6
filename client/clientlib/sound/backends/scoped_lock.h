#ifndef KIV_SCOPED_LOCK_H
#define KIV_SCOPED_LOCK_H

#include <pthread.h>

#include "kiv_assert.h"

// Scoped ownership of a pthread mutex, shared by both plug-ins (ALSA calls it Lock, PulseAudio
// MLock). A mutex that cannot be locked or unlocked means the process state is already broken,
// so both are fatal.
class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t* mutex) : m_Mutex(mutex)
    {
        const int res = pthread_mutex_lock(m_Mutex);
        KIV_ASSERT(!res);
    }
    ~ScopedLock()
    {
        const int res = pthread_mutex_unlock(m_Mutex);
        KIV_ASSERT(!res);
    }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    pthread_mutex_t* m_Mutex;
};

#endif
