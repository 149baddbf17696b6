#include "alsa_impl.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "../kiv_assert.h"
#include "alsa_messages.h"
#include "lock.h"

ALSA::ALSA(const kivsoundbackend_globalCallbacks* callbacks)
    : m_HostCallbacks(*callbacks),
      m_Callbacks(m_HostCallbacks.record()),
      m_Initialized(false),
      m_WatcherThread(),
      m_WatcherStopRequested(false),
      m_MutexesCreated(0),
      m_SignalCreated(false)
{
    pthread_mutex_t* const mutexes[] = {&m_DSPMutex, &m_UnlockSignalMutex, &m_DeviceListMutex};
    for (pthread_mutex_t* mutex : mutexes) {
        if (pthread_mutex_init(mutex, nullptr) != 0) {
            log(alsa_text::kMutexInitFailed, LOG_ERROR);
            return;
        }
        ++m_MutexesCreated;
    }
    if (pthread_cond_init(&m_DeviceListSignal, nullptr) != 0) {
        log(alsa_text::kCondInitFailed, LOG_ERROR);
        return;
    }
    m_SignalCreated = true;

    // Devices present at start are reported by enumeration only, never as events.
    discoverDevices(m_DeviceLists);

    if (pthread_create(&m_WatcherThread, nullptr, &ALSA::watcherMain, this) != 0) {
        log(alsa_text::kThreadCreateFailed, LOG_ERROR);
        return;
    }
    m_Initialized = true;
}

ALSA::~ALSA()
{
    // Their threads run this library's code and use the PCM closer: they end before either goes.
    releaseStrays(true);
    if (m_Initialized) {
        bool signalled;
        {
            Lock guard(&m_DeviceListMutex);
            m_WatcherStopRequested = true;
            signalled = pthread_cond_signal(&m_DeviceListSignal) == 0;
        }
        if (signalled)
            pthread_join(m_WatcherThread, nullptr);
        else
            log(alsa_text::kCondSignalFailed, LOG_ERROR);
    }
    if (m_SignalCreated)
        pthread_cond_destroy(&m_DeviceListSignal);
    // Destroyed in the order list, DSP, unlock-signal; only those that were created.
    if (m_MutexesCreated >= 3)
        pthread_mutex_destroy(&m_DeviceListMutex);
    if (m_MutexesCreated >= 1)
        pthread_mutex_destroy(&m_DSPMutex);
    if (m_MutexesCreated >= 2)
        pthread_mutex_destroy(&m_UnlockSignalMutex);
}

void ALSA::lock()
{
    const int res = pthread_mutex_lock(&m_DSPMutex);
    KIV_ASSERT(!res);
}

bool ALSA::tryLock()
{
    const int res = pthread_mutex_trylock(&m_DSPMutex);
    if (res == EBUSY)
        return false;
    KIV_ASSERT(!res);
    return true;
}

void ALSA::unlock()
{
    // Released before the wake-up so that the woken thread can take the lock at once, and
    // because the DSP lock is never taken while m_UnlockSignalMutex is held.
    const int res = pthread_mutex_unlock(&m_DSPMutex);
    KIV_ASSERT(!res);
    signalUnlockSignal();
}

void ALSA::addUnlockSignal(int fd)
{
    Lock guard(&m_UnlockSignalMutex);
    m_UnlockSignals.push_front(fd);
}

void ALSA::removeUnlockSignal(int fd)
{
    Lock guard(&m_UnlockSignalMutex);
    m_UnlockSignals.remove(fd);
}

void ALSA::signalUnlockSignal()
{
    Lock guard(&m_UnlockSignalMutex);
    const char wakeUp = 0;
    // One byte to the newest waiter whose pipe takes it: one unlock wakes exactly one thread.
    for (int fd : m_UnlockSignals) {
        if (write(fd, &wakeUp, 1) == 1)
            break;
    }
}

void ALSA::log(const char* message, int level)
{
    if (m_Callbacks.logCallback)
        m_Callbacks.logCallback(m_Callbacks.userContext, nullptr, message, level);
}

void ALSA::reportError(int err, const char* operation, int level)
{
    char message[1024];
    snprintf(message, sizeof message, alsa_text::kReportFormat, operation, snd_strerror(err));
    log(message, level);
}
