#ifndef ALSA_DEVICE_CONTEXT_H
#define ALSA_DEVICE_CONTEXT_H

#include <poll.h>
#include <pthread.h>

#include "device_base.h"

// A streaming device: one PCM, one device thread, and the two pipes through which that
// thread is told to stop and is woken when the DSP lock comes free.
class DeviceContext : public DeviceBase {
public:
    DeviceContext(const std::string& deviceId, uint32_t owner, ALSA* alsa);
    ~DeviceContext() override;

    virtual void processLoop(int count, pollfd* fds) = 0;
    virtual int startStream() = 0;
    virtual bool afterRecovery(int err) = 0;
    virtual int initialize(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned* channelMask) = 0;

    // Called by the device's own thread only. True: the thread holds the DSP lock and must
    // release it with ALSA::unlock(). False: a stop was requested or the wait broke down.
    bool getGlobalLock();

    // Both pipes exist; without them neither a stop nor a wait for the DSP lock can work.
    bool pipesReady() const { return m_StopPipe[0] >= 0 && m_UnlockPipe[0] >= 0; }

    snd_pcm_uframes_t m_BufferSize;
    snd_pcm_uframes_t m_PeriodSize;
    int32_t m_ReadWriteAccess;
    pthread_t m_Thread;
    int m_StopPipe[2];
    int m_UnlockPipe[2];
    bool m_Running;
};

#endif
