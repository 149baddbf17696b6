#ifndef ALSA_DEVICE_CONTEXT_H
#define ALSA_DEVICE_CONTEXT_H

#include <errno.h>
#include <poll.h>
#include <pthread.h>

#include "../fault_log_limiter.h"
#include "../kivsoundbackend.h"
#include "device_base.h"
#include "thread_end.h"

// A streaming device: one PCM, one device thread, and the two pipes through which that
// thread is told to stop and is woken when the DSP lock comes free.
//
// Between start and the join in stop (or finishLeftThread) only the device thread uses m_Pcm;
// start and stop use it only before the thread exists and after it has been joined. The
// device thread may leave it null, when a stop came while a call on it waited for a server.
class DeviceContext : public DeviceBase {
public:
    // Masks of the two layouts without surround.
    static constexpr uint32_t kStereoMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    static constexpr uint32_t kMonoMask = SPEAKER_MONO;
    // How long a device thread's poll waits for its PCM or its stop pipe in one pass.
    static constexpr int kPollTimeoutMs = 20;
    // How long a capture start may keep the host waiting: a server that has not answered by
    // then is not going to soon (its client library gives up after tens of seconds).
    static constexpr int kStartWaitMs = 1000;
    // Beyond the time the queued audio needs to play: how long a stop waits for it, and then
    // for the PCM's release.
    static constexpr int kDrainMarginMs = 50;
    static constexpr int kCloseWaitMs = 200;
    // No stop waits longer for queued audio than this, whatever delay a PCM reports.
    static constexpr int kMaxDrainMs = 500;
    // How long a stop waits for the device thread to end. A thread sees its stop within a poll
    // (kPollTimeoutMs); one still running after this is inside a PCM call that waits for a
    // sound server.
    static constexpr int kThreadEndWaitMs = 500;

    DeviceContext(const std::string& deviceId, uint32_t owner, ALSA* alsa);
    ~DeviceContext() override;

    // The streaming loop; the PCM's descriptors and the stop pipe are in m_PollFds meanwhile.
    virtual void processLoop() = 0;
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
    // A thread that does not end within kThreadEndWaitMs is left to end on its own (with the
    // PCM): the stop returns 0 all the same, and the device can then only be closed.
    int stop();
    // For a thread that stop left running: true once it has ended and been joined (waiting
    // for that first if waitForIt), which the device must be before it is destroyed.
    bool finishLeftThread(bool waitForIt);
    // The thread body, and the thread's entry point that runs it.
    void run();
    static void* deviceThreadMain(void* device);
    // After a failed transfer or a bad state: true when streaming can go on.
    bool recover(int err);
    // A call on the PCM that may wait for a sound server (a recovery's prepare, resume or
    // start), made on a thread of the PCM closer while this thread watches for a stop, which
    // a frozen server would otherwise hold up for the client library's time-out. True: the
    // call ended, *err is its result. False: a stop came first; the PCM went with the call
    // (m_Pcm is null) and the streaming loop must end.
    bool callUnlessStopped(int (*call)(snd_pcm_t*), int* err);

    // Bytes per frame of the granted format.
    unsigned frameBytes() const { return m_BitsPerSample / 8 * m_ChannelCount; }

    // A PCM found not running: recovers from an xrun or a suspend; any other state is logged
    // with invalidStateMessage. False when the streaming loop must end.
    bool recoverFromState(snd_pcm_state_t state, const char* invalidStateMessage);

    // Moves a whole block between memory and the PCM with the access that was granted,
    // recovering from xruns and suspends on the way, so that the rest of a block still goes
    // through after a recovery. A PCM that moves nothing (-EAGAIN, or 0 frames) is waited for,
    // never asked again at once. False when the streaming loop must end, a stop included.
    template <typename Byte, typename Transfer>
    bool transferBlock(Byte* position, snd_pcm_uframes_t frames, Transfer readWrite, Transfer mmap)
    {
        int idleRetries = 0;
        while (frames > 0) {
            const snd_pcm_sframes_t done =
                m_ReadWriteAccess == 1 ? readWrite(m_Pcm, position, frames) : mmap(m_Pcm, position, frames);
            if (done > 0) {
                frames -= static_cast<snd_pcm_uframes_t>(done);
                position += static_cast<size_t>(done) * frameBytes();
                idleRetries = 0;
            } else if (done == 0 || done == -EAGAIN) {
                if (!waitToRetry(++idleRetries))
                    return false;
            } else if (done != -EINTR && (!recover(static_cast<int>(done)) || stopRequestedWithin(0))) {
                // A PCM that fails every transfer would otherwise keep this loop from the
                // poll where a stop is seen.
                return false;
            }
        }
        return true;
    }

    // What one wait in waitForPcm ended with.
    enum class Wake { Stop, Ready, NotReady, TimedOut };
    // One poll of the PCM's descriptors and the stop pipe, at most kPollTimeoutMs. Ready: the
    // PCM itself says so (its revents, not the raw descriptors: several plug-ins keep a
    // descriptor readable with nothing to move). NotReady: a descriptor woke the poll, but
    // the PCM has nothing.
    Wake waitForPcm();
    // Sleeps on the stop pipe alone for ms; true when a stop was requested.
    bool stopRequestedWithin(int ms);
    // Waits until the PCM can move at least a period, or kPollTimeoutMs has passed, and reads
    // snd_pcm_avail_update into *avail (a negative code for the caller to recover from). A
    // PCM that wakes early with less is given the time the missing frames need, so a thread
    // wakes about once a period whatever its PCM's descriptors do. False on a stop.
    bool waitForFrames(snd_pcm_sframes_t* avail);
    // After the retry-th transfer in a row that moved nothing: waits for the PCM, and backs
    // off when it claims to be ready all the same. False on a stop.
    bool waitToRetry(int retry);
    // Logs one successful recovery at warning level, through limiter.
    void logRecovery(FaultLogLimiter& limiter, const char* what);
    // After the thread has ended: the recoveries of that kind its limiter still holds back.
    void logHeldBackRecoveries(FaultLogLimiter& limiter, const char* what);
    // Plays out what is queued on pcm, for at most the time it needs plus kDrainMarginMs,
    // without a drain (which would wait for a server for ever). Its delay reports can still
    // wait for one: it runs on the PCM closer.
    static void playOut(snd_pcm_t* pcm, unsigned sampleRate);

    snd_pcm_uframes_t m_BufferSize;
    snd_pcm_uframes_t m_PeriodSize;
    int32_t m_ReadWriteAccess;
    pthread_t m_Thread;
    int m_StopPipe[2];
    int m_UnlockPipe[2];
    bool m_Running;
    // Set by a stop that could not wait for the thread, until finishLeftThread joins it.
    // Meanwhile the thread owns m_Pcm.
    bool m_ThreadLeftRunning;
    // Marked by the device thread as its last step. Never reset: a device starts one thread
    // at most (start refuses once a stop has released the PCM).
    ThreadEnd m_ThreadEnd;
    // The thread's poll set while it runs: element 0 is the stop pipe, the PCM's descriptors
    // follow. Only the device thread uses them.
    pollfd* m_PollFds;
    int m_PollCount;
    // One line a second at most per kind of recovery, with the count of those held back;
    // used by the device thread only.
    FaultLogLimiter m_XrunLog;
    FaultLogLimiter m_SuspendLog;

protected:
    // openPcm in full mode, recording access and geometry in this object.
    int openStreamPcm(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned requestedChannels,
                      int stream);
};

// poll that survives signals: an interrupted wait is simply resumed with the same timeout.
int pollRetrying(pollfd* fds, nfds_t count, int timeout);

#endif
