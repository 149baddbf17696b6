#include "device_context.h"

#include <errno.h>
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

// poll that survives signals: an interrupted wait is simply resumed.
int pollRetrying(pollfd* fds, nfds_t count, int timeout)
{
    int res;
    do {
        res = poll(fds, count, timeout);
    } while (res < 0 && errno == EINTR);
    return res;
}

} // namespace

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
