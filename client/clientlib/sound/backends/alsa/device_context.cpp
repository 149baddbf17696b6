#include "device_context.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "../kiv_assert.h"
#include "alsa_impl.h"
#include "alsa_messages.h"

namespace {

void closePipe(int fds[2])
{
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0)
            close(fds[i]);
        fds[i] = -1;
    }
}

// Exactly one wake-up byte must be there when poll said so; anything else means the pipe
// protocol is broken.
void readWakeUpByte(int fd)
{
    char byte;
    ssize_t got;
    do {
        got = read(fd, &byte, 1);
    } while (got < 0 && errno == EINTR);
    KIV_ASSERT(got == 1);
}

} // namespace

int pollRetrying(pollfd* fds, nfds_t count, int timeout)
{
    int res;
    do {
        res = poll(fds, count, timeout);
    } while (res < 0 && errno == EINTR);
    return res;
}

DeviceContext::DeviceContext(const std::string& deviceId, uint32_t owner, ALSA* alsa)
    : DeviceBase(deviceId, owner, alsa),
      m_BufferSize(0),
      m_PeriodSize(0),
      m_ReadWriteAccess(0),
      m_Thread(),
      m_StopPipe{-1, -1},
      m_UnlockPipe{-1, -1},
      m_Running(false),
      m_ThreadLeftRunning(false),
      m_PollFds(nullptr),
      m_PollCount(0)
{
    if (pipe(m_StopPipe) != 0) {
        m_StopPipe[0] = m_StopPipe[1] = -1;
        alsa->log(alsa_text::kPipeFailed, LOG_ERROR);
        return;
    }
    if (pipe(m_UnlockPipe) != 0) {
        m_UnlockPipe[0] = m_UnlockPipe[1] = -1;
        alsa->log(alsa_text::kPipeFailed, LOG_ERROR);
    }
}

DeviceContext::~DeviceContext()
{
    // Freed under a running thread, the device would be used after its end.
    KIV_ASSERT(!m_ThreadLeftRunning);
    // The PCM was opened after the pipes, so it goes first. It is still open only for a
    // device that was never started (stop has released it otherwise); its close drops it,
    // which can wait for a server, so it is bounded like a stop's.
    m_Alsa->m_PcmCloser.close(m_Pcm, kCloseWaitMs);
    m_Pcm = nullptr;
    closePipe(m_StopPipe);
    closePipe(m_UnlockPipe);
}

bool DeviceContext::getGlobalLock()
{
    // A thread that a stop could not wait for (see stop) comes here once its call returns,
    // maybe long after the stop: it must not call the host again.
    if (stopRequestedWithin(0))
        return false;
    if (m_Alsa->tryLock())
        return true;

    pollfd fds[2] = {{m_StopPipe[0], POLLIN, 0}, {m_UnlockPipe[0], POLLIN, 0}};
    // Registered before the next attempt: an unlock after the failed attempt then writes into
    // our pipe, so the poll below cannot miss it.
    m_Alsa->addUnlockSignal(m_UnlockPipe[1]);
    for (;;) {
        if (m_Alsa->tryLock())
            break;
        // A poll failure other than a signal is not expected from two valid pipes; treating it
        // as a broken wait ends the streaming loop instead of spinning on it.
        if (pollRetrying(fds, 2, -1) < 0) {
            m_Alsa->removeUnlockSignal(m_UnlockPipe[1]);
            return false;
        }
        if (fds[0].revents) {
            if (fds[0].revents != POLLIN)
                m_Alsa->log(alsa_text::kPollFd0InvalidEvent, LOG_ERROR);
            m_Alsa->removeUnlockSignal(m_UnlockPipe[1]);
            return false;
        }
        if (fds[1].revents) {
            if (fds[1].revents != POLLIN) {
                m_Alsa->log(alsa_text::kPollFd1InvalidEvent, LOG_ERROR);
                m_Alsa->removeUnlockSignal(m_UnlockPipe[1]);
                return false;
            }
            readWakeUpByte(m_UnlockPipe[0]);
        }
    }

    m_Alsa->removeUnlockSignal(m_UnlockPipe[1]);
    // Drain wake-up bytes that came after our last read, so they do not wake us later for
    // nothing. The stop pipe is only looked at, never read: a stop stays visible.
    for (;;) {
        if (pollRetrying(fds, 2, 0) <= 0)
            return true;
        if (fds[0].revents) {
            if (fds[0].revents != POLLIN)
                m_Alsa->log(alsa_text::kPollFd0InvalidEvent, LOG_ERROR);
            m_Alsa->unlock();
            return false;
        }
        if (fds[1].revents) {
            KIV_ASSERT(fds[1].revents == POLLIN);
            readWakeUpByte(m_UnlockPipe[0]);
        }
    }
}

int DeviceContext::openStreamPcm(int* channels, int* bitsPerSample, int* samplesPerSecond,
                                 unsigned requestedChannels, int stream)
{
    PcmGeometry geometry{m_ReadWriteAccess, m_BufferSize, m_PeriodSize};
    const int result = openPcm(channels, bitsPerSample, samplesPerSecond, requestedChannels, stream, false, &geometry);
    // Non-blocking: a transfer that would wait returns -EAGAIN instead, and the device thread
    // waits in its own poll, where a stop reaches it. In blocking mode a full buffer in front
    // of a frozen server would hold the thread inside the library, and its stop with it.
    if (result == 0) {
        const int err = snd_pcm_nonblock(m_Pcm, 1);
        if (err < 0) {
            logError(alsa_text::kSndPcmNonblock, snd_strerror(err), LOG_ERROR);
            closePcm();
            return KIVSB_ALSA;
        }
    }
    return result;
}

int DeviceContext::start()
{
    // A second thread on the same PCM, or a thread on the PCM that stop has closed, would be
    // use of a stream that is not ours any more: the host's contract forbids both, and
    // refusing keeps a host that breaks it safe.
    if (m_Running || !m_Pcm || m_ThreadLeftRunning)
        return KIVSB_ALREADY_STARTED;
    const int result = startStream();
    if (result != 0)
        return result;
    if (pthread_create(&m_Thread, nullptr, &DeviceContext::deviceThreadMain, this) != 0) {
        snd_pcm_drop(m_Pcm);
        closePcm();
        m_Alsa->log(alsa_text::kPthreadCreate, LOG_ERROR);
        return KIVSB_START;
    }
    m_Running = true;
    return 0;
}

int DeviceContext::stop()
{
    if (!m_Running)
        return 0;
    const char stopByte = 0;
    ssize_t res;
    do {
        res = write(m_StopPipe[1], &stopByte, 1);
    } while (res < 0 && errno == EINTR);
    KIV_ASSERT(res==1);
    if (!m_ThreadEnd.waitFor(kThreadEndWaitMs)) {
        // The thread is inside a PCM call that waits for a sound server: a pulse PCM's delay
        // report waits for timing the server has not sent, and a frozen server sends none until
        // the client library gives up (30 s). It sees the stop when the call returns, before
        // it could call the host again; until then the PCM is its own, and the device can only
        // be closed (the backend keeps it until the thread has ended).
        m_Running = false;
        m_ThreadLeftRunning = true;
        m_Alsa->log((alsa_text::kStopLeftThread + m_DeviceId).c_str(), LOG_WARNING);
        return 0;
    }
    if (pthread_join(m_Thread, nullptr) != 0) {
        m_Alsa->log(alsa_text::kPthreadJoin, LOG_ERROR);
        return KIVSB_STOP;
    }
    m_Running = false;
    logHeldBackRecoveries(m_XrunLog, alsa_text::kRecoveryXrun);
    logHeldBackRecoveries(m_SuspendLog, alsa_text::kRecoverySuspend);
    // Playback plays out what it queued, within a bound; capture keeps nothing: the frames a
    // drain would keep are never delivered after a stop. The close then drops the rest. The
    // play-out asks the PCM for its delay, which can wait for a server as the close can, so
    // both run on the closer, and the host waits for them as long as a play-out may take.
    if (m_Pcm && snd_pcm_stream(m_Pcm) == SND_PCM_STREAM_PLAYBACK) {
        const unsigned rate = m_SampleRate;
        m_Alsa->m_PcmCloser.close(m_Pcm, kMaxDrainMs + kDrainMarginMs + kCloseWaitMs,
                                  [rate](snd_pcm_t* pcm) { playOut(pcm, rate); });
    } else {
        m_Alsa->m_PcmCloser.close(m_Pcm, kCloseWaitMs);
    }
    m_Pcm = nullptr;
    return 0;
}

bool DeviceContext::finishLeftThread(bool waitForIt)
{
    if (!m_ThreadLeftRunning)
        return true;
    if (!m_ThreadEnd.waitFor(waitForIt ? -1 : 0))
        return false;
    pthread_join(m_Thread, nullptr);
    m_ThreadLeftRunning = false;
    return true;
}

void DeviceContext::playOut(snd_pcm_t* pcm, unsigned sampleRate)
{
    // snd_pcm_drain would wait for the server as long as it takes (for ever, if it is
    // frozen); the queue's own delay says how long playing it out should take.
    if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING)
        return;
    snd_pcm_sframes_t delay = 0;
    if (snd_pcm_delay(pcm, &delay) < 0 || delay <= 0)
        return;
    const int64_t needMs = static_cast<int64_t>(delay) * 1000 / std::max<unsigned>(sampleRate, 1);
    const int64_t budgetNs = (std::min<int64_t>(needMs, kMaxDrainMs) + kDrainMarginMs) * 1000000;
    const int64_t deadline = FaultLogLimiter::monotonicNowNs() + budgetNs;
    for (;;) {
        const int64_t left = deadline - FaultLogLimiter::monotonicNowNs();
        if (left <= 0)
            return;
        // Short steps: the queue's end is seen within a few milliseconds.
        const timespec step = {0, static_cast<long>(std::min<int64_t>(left, 5000000))};
        nanosleep(&step, nullptr);
        if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING)
            return;
        if (snd_pcm_delay(pcm, &delay) < 0 || delay <= 0)
            return;
    }
}

void* DeviceContext::deviceThreadMain(void* device)
{
    DeviceContext* self = static_cast<DeviceContext*>(device);
    self->run();
    self->m_ThreadEnd.mark();
    return nullptr;
}

void DeviceContext::run()
{
    // A write to a pipe whose reader is gone must fail with EPIPE, not kill the host.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    // Without the privilege the request is refused and the thread keeps normal scheduling.
    sched_param priority = {};
    priority.sched_priority = sched_get_priority_max(SCHED_RR);
    pthread_setschedparam(pthread_self(), SCHED_RR, &priority);

    const int pcmFds = snd_pcm_poll_descriptors_count(m_Pcm);
    if (pcmFds <= 0) {
        m_Alsa->log(alsa_text::kInvalidPollDescriptorsCount, LOG_ERROR);
        return;
    }
    pollfd* fds = static_cast<pollfd*>(calloc(pcmFds + 1, sizeof(pollfd)));
    if (!fds) {
        m_Alsa->log(alsa_text::kMallocFailed, LOG_ERROR);
        return;
    }
    const int err = snd_pcm_poll_descriptors(m_Pcm, fds + 1, pcmFds);
    if (err < 0) {
        logError(alsa_text::kNoPollDescriptors, snd_strerror(err), LOG_ERROR);
    } else {
        fds[0].fd = m_StopPipe[0];
        fds[0].events = POLLIN;
        m_PollFds = fds;
        m_PollCount = pcmFds + 1;
        processLoop();
        m_PollFds = nullptr;
        m_PollCount = 0;
    }
    free(fds);
}

DeviceContext::Wake DeviceContext::waitForPcm()
{
    const int res = pollRetrying(m_PollFds, static_cast<nfds_t>(m_PollCount), kPollTimeoutMs);
    if (res < 0) {
        // Not expected from valid descriptors; sleeping the poll's time keeps a broken poll
        // from turning into a spin, and the loop's state check decides what comes next.
        return stopRequestedWithin(kPollTimeoutMs) ? Wake::Stop : Wake::TimedOut;
    }
    if (res == 0)
        return Wake::TimedOut;
    if (m_PollFds[0].revents)
        return Wake::Stop;
    unsigned short revents = 0;
    if (snd_pcm_poll_descriptors_revents(m_Pcm, m_PollFds + 1, static_cast<unsigned>(m_PollCount - 1), &revents) < 0)
        return Wake::Ready;  // the state check and avail tell what is wrong
    if (revents & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL))
        return Wake::Ready;
    return Wake::NotReady;
}

bool DeviceContext::stopRequestedWithin(int ms)
{
    // The stop byte is never read, so once it is there this sees it at once.
    pollfd stop = {m_StopPipe[0], POLLIN, 0};
    return pollRetrying(&stop, 1, ms) == 1;
}

bool DeviceContext::waitForFrames(snd_pcm_sframes_t* avail)
{
    const snd_pcm_sframes_t period = static_cast<snd_pcm_sframes_t>(std::max<snd_pcm_uframes_t>(m_PeriodSize, 1));
    const unsigned rate = std::max<uint32_t>(m_SampleRate, 1);
    int waitedMs = 0;
    for (;;) {
        // NotReady is no reason to poll again at once: PipeWire's PCM keeps its descriptor
        // readable for a while after the frames were taken.
        const Wake wake = waitForPcm();
        if (wake == Wake::Stop)
            return false;
        *avail = snd_pcm_avail_update(m_Pcm);
        // A short block is still moved once a whole poll time has gone by: a PCM whose
        // pointer moves in small steps is not kept waiting for ever.
        if (*avail < 0 || *avail >= period || wake == Wake::TimedOut || waitedMs >= kPollTimeoutMs)
            return true;
        // Woken early with less than a period: sleep until the rest should be there, and a
        // millisecond more: a server whose cycle is a little longer than the period (PipeWire's
        // 512 frames against 480) has delivered by then, where a thread woken just before it
        // would sleep again at once (measured: 0.9 instead of 1.9 wake-ups a period). Never
        // under a millisecond, so that a descriptor that stays readable cannot make this spin.
        const int missingMs = static_cast<int>((period - *avail) * 1000 / rate) + 1;
        const int pauseMs = std::min(missingMs, kPollTimeoutMs);
        if (stopRequestedWithin(pauseMs))
            return false;
        waitedMs += pauseMs;
    }
}

bool DeviceContext::waitToRetry(int retry)
{
    const Wake wake = waitForPcm();
    if (wake == Wake::Stop)
        return false;
    if (wake == Wake::TimedOut)
        return true;
    // The PCM says it can move frames and yet moved none: doubling pauses up to one poll time
    // keep a PCM that keeps answering so from burning a core.
    const int pauseMs = std::min(1 << std::min(retry - 1, 5), kPollTimeoutMs);
    return !stopRequestedWithin(pauseMs);
}

void DeviceContext::logRecovery(FaultLogLimiter& limiter, const char* what)
{
    unsigned suppressed = 0;
    if (!limiter.allow(&suppressed))
        return;
    std::string message = std::string(alsa_text::kRecoveredFrom) + what + alsa_text::kRecoveredOn + m_DeviceId;
    if (suppressed > 0)
        message += alsa_text::kSuppressedOpen + std::to_string(suppressed) + alsa_text::kSuppressedClose;
    m_Alsa->log(message.c_str(), LOG_WARNING);
}

void DeviceContext::logHeldBackRecoveries(FaultLogLimiter& limiter, const char* what)
{
    const unsigned heldBack = limiter.takeSuppressed();
    if (heldBack == 0)
        return;
    char message[400];
    snprintf(message, sizeof message, alsa_text::kHeldBackAtStopFormat, heldBack, what, m_DeviceId.c_str());
    m_Alsa->log(message, LOG_WARNING);
}

bool DeviceContext::callUnlessStopped(int (*call)(snd_pcm_t*), int* err)
{
    if (m_Alsa->m_PcmCloser.callWhile(call, m_Pcm, kPollTimeoutMs, [this] { return !stopRequestedWithin(0); }, err))
        return true;
    m_Pcm = nullptr;
    return false;
}

bool DeviceContext::recover(int err)
{
    if (err == -EPIPE) {
        int res;
        if (!callUnlessStopped(&snd_pcm_prepare, &res))
            return false;
        if (res < 0) {
            logError(alsa_text::kUnderrunPrepareFailed, snd_strerror(res), LOG_ERROR);
            return false;
        }
        if (!afterRecovery(-EPIPE))
            return false;
        logRecovery(m_XrunLog, alsa_text::kRecoveryXrun);
        return true;
    }
    if (err == -ESTRPIPE) {
        int res;
        for (;;) {
            if (!callUnlessStopped(&snd_pcm_resume, &res))
                return false;
            if (res != -EAGAIN)
                break;
            if (stopRequestedWithin(kPollTimeoutMs))
                return false;
        }
        bool recovered;
        if (res >= 0) {
            recovered = afterRecovery(-ESTRPIPE);
        } else {
            if (!callUnlessStopped(&snd_pcm_prepare, &res))
                return false;
            if (res < 0) {
                logError(alsa_text::kSuspendPrepareFailed, snd_strerror(res), LOG_ERROR);
                return false;
            }
            // The device could not resume but is prepared again, exactly as after an xrun; so
            // it goes on as after one (a capture PCM must then be started anew).
            recovered = afterRecovery(-EPIPE);
        }
        if (recovered)
            logRecovery(m_SuspendLog, alsa_text::kRecoverySuspend);
        return recovered;
    }
    logError(alsa_text::kUnrecoverableError, snd_strerror(err), LOG_ERROR);
    return false;
}

bool DeviceContext::recoverFromState(snd_pcm_state_t state, const char* invalidStateMessage)
{
    if (state == SND_PCM_STATE_XRUN)
        return recover(-EPIPE);
    if (state == SND_PCM_STATE_PAUSED || state == SND_PCM_STATE_SUSPENDED)
        return recover(-ESTRPIPE);
    m_Alsa->log(invalidStateMessage, LOG_ERROR);
    return false;
}
