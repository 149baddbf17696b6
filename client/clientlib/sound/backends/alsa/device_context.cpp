#include "device_context.h"

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "../kiv_assert.h"
#include "alsa_impl.h"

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
      m_Running(false)
{
    if (pipe(m_StopPipe) != 0) {
        m_StopPipe[0] = m_StopPipe[1] = -1;
        alsa->log("pipe failed", LOG_ERROR);
        return;
    }
    if (pipe(m_UnlockPipe) != 0) {
        m_UnlockPipe[0] = m_UnlockPipe[1] = -1;
        alsa->log("pipe failed", LOG_ERROR);
    }
}

DeviceContext::~DeviceContext()
{
    // The PCM was opened after the pipes, so it goes first. It is still open only for a
    // device that was never started: stop has released it otherwise.
    closePcm();
    closePipe(m_StopPipe);
    closePipe(m_UnlockPipe);
}

bool DeviceContext::getGlobalLock()
{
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
                m_Alsa->log("poll on fd 0 received invalid event", LOG_ERROR);
            m_Alsa->removeUnlockSignal(m_UnlockPipe[1]);
            return false;
        }
        if (fds[1].revents) {
            if (fds[1].revents != POLLIN) {
                m_Alsa->log("poll on fd 1 received invalid event", LOG_ERROR);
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
                m_Alsa->log("poll on fd 0 received invalid event", LOG_ERROR);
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
    return openPcm(channels, bitsPerSample, samplesPerSecond, requestedChannels, stream, false, &geometry);
}

int DeviceContext::start()
{
    // A second thread on the same PCM, or a thread on the PCM that stop has closed, would be
    // use of a stream that is not ours any more: the host's contract forbids both, and
    // refusing keeps a host that breaks it safe.
    if (m_Running || !m_Pcm)
        return KIVSB_ALREADY_STARTED;
    const int result = startStream();
    if (result != 0)
        return result;
    if (pthread_create(&m_Thread, nullptr, &DeviceContext::deviceThreadMain, this) != 0) {
        snd_pcm_drop(m_Pcm);
        closePcm();
        m_Alsa->log("pthread_create", LOG_ERROR);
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
    if (pthread_join(m_Thread, nullptr) != 0) {
        m_Alsa->log("pthread_join", LOG_ERROR);
        return KIVSB_STOP;
    }
    m_Running = false;
    // Playback plays out what it queued. Capture drops: a drain of a running capture PCM
    // never returns on the pulse plug-in, and the frames it would keep are never delivered
    // after a stop anyway.
    if (snd_pcm_stream(m_Pcm) == SND_PCM_STREAM_CAPTURE) {
        const int err = snd_pcm_drop(m_Pcm);
        if (err < 0)
            logError("snd_pcm_drop", snd_strerror(err), LOG_ERROR);
    } else {
        const int err = snd_pcm_drain(m_Pcm);
        if (err < 0)
            logError("snd_pcm_drain", snd_strerror(err), LOG_ERROR);
    }
    closePcm();
    return 0;
}

void* DeviceContext::deviceThreadMain(void* device)
{
    static_cast<DeviceContext*>(device)->run();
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
        m_Alsa->log("Invalid poll descriptors count", LOG_ERROR);
        return;
    }
    pollfd* fds = static_cast<pollfd*>(calloc(pcmFds + 1, sizeof(pollfd)));
    if (!fds) {
        m_Alsa->log("malloc failed", LOG_ERROR);
        return;
    }
    const int err = snd_pcm_poll_descriptors(m_Pcm, fds + 1, pcmFds);
    if (err < 0) {
        logError("Unable to obtain poll descriptors for playback:", snd_strerror(err), LOG_ERROR);
    } else {
        fds[0].fd = m_StopPipe[0];
        fds[0].events = POLLIN;
        processLoop(pcmFds + 1, fds);
    }
    free(fds);
}

bool DeviceContext::recover(int err)
{
    if (err == -EPIPE) {
        const int res = snd_pcm_prepare(m_Pcm);
        if (res < 0) {
            logError("Can't recovery from underrun, prepare failed", snd_strerror(res), LOG_ERROR);
            return false;
        }
        return afterRecovery(-EPIPE);
    }
    if (err == -ESTRPIPE) {
        pollfd stop = {m_StopPipe[0], POLLIN, 0};
        int res;
        while ((res = snd_pcm_resume(m_Pcm)) == -EAGAIN) {
            // The stop byte is never read, so once it is there this sees it at once.
            if (pollRetrying(&stop, 1, 20) == 1)
                return false;
        }
        if (res >= 0)
            return afterRecovery(-ESTRPIPE);
        res = snd_pcm_prepare(m_Pcm);
        if (res < 0) {
            logError("Can't recovery from suspend, prepare failed", snd_strerror(res), LOG_ERROR);
            return false;
        }
        // The device could not resume but is prepared again, exactly as after an xrun; so it
        // goes on as after one (a capture PCM must then be started anew).
        return afterRecovery(-EPIPE);
    }
    logError("unrecoverable error", snd_strerror(err), LOG_ERROR);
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
