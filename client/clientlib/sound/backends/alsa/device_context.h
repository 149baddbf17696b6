#ifndef ALSA_DEVICE_CONTEXT_H
#define ALSA_DEVICE_CONTEXT_H

#include <errno.h>
#include <poll.h>
#include <pthread.h>

#include "../kivsoundbackend.h"
#include "device_base.h"

// A streaming device: one PCM, one device thread, and the two pipes through which that
// thread is told to stop and is woken when the DSP lock comes free.
//
// Between start and the join in stop only the device thread uses m_Pcm; start and stop use
// it only before the thread exists and after it has been joined.
class DeviceContext : public DeviceBase {
public:
    // Masks of the two layouts without surround.
    static constexpr uint32_t kStereoMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    static constexpr uint32_t kMonoMask = SPEAKER_MONO;
    // How long a device thread's poll waits for its PCM or its stop pipe in one pass.
    static constexpr int kPollTimeoutMs = 20;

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

    // Starts the device thread: 0, the error of startStream, KIVSB_START, or
    // KIVSB_ALREADY_STARTED for a device whose thread runs or that was stopped already.
    int start();
    // Ends and joins the thread, then releases the PCM. 0 for a device that never started.
    int stop();
    // The thread body, and the thread's entry point that runs it.
    void run();
    static void* deviceThreadMain(void* device);
    // After a failed transfer or a bad state: true when streaming can go on.
    bool recover(int err);

    // Bytes per frame of the granted format.
    unsigned frameBytes() const { return m_BitsPerSample / 8 * m_ChannelCount; }

    // A PCM found not running: recovers from an xrun or a suspend; any other state is logged
    // with invalidStateMessage. False when the streaming loop must end.
    bool recoverFromState(snd_pcm_state_t state, const char* invalidStateMessage);

    // Moves a whole block between memory and the PCM with the access that was granted,
    // recovering from xruns and suspends on the way, so that the rest of a block still goes
    // through after a recovery. False when the streaming loop must end.
    template <typename Byte, typename Transfer>
    bool transferBlock(Byte* position, snd_pcm_uframes_t frames, Transfer readWrite, Transfer mmap)
    {
        while (frames > 0) {
            const snd_pcm_sframes_t done =
                m_ReadWriteAccess == 1 ? readWrite(m_Pcm, position, frames) : mmap(m_Pcm, position, frames);
            if (done >= 0) {
                frames -= static_cast<snd_pcm_uframes_t>(done);
                position += static_cast<size_t>(done) * frameBytes();
            } else if (done != -EAGAIN && done != -EINTR && !recover(static_cast<int>(done))) {
                return false;
            }
        }
        return true;
    }

    snd_pcm_uframes_t m_BufferSize;
    snd_pcm_uframes_t m_PeriodSize;
    int32_t m_ReadWriteAccess;
    pthread_t m_Thread;
    int m_StopPipe[2];
    int m_UnlockPipe[2];
    bool m_Running;

protected:
    // openPcm in full mode, recording access and geometry in this object.
    int openStreamPcm(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned requestedChannels,
                      int stream);
};

// poll that survives signals: an interrupted wait is simply resumed with the same timeout.
int pollRetrying(pollfd* fds, nfds_t count, int timeout);

#endif
