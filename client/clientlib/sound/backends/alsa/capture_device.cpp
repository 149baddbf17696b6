#include "capture_device.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "alsa_impl.h"
#include "alsa_messages.h"
#include "echo_buffer.h"
#include "echo_clock.h"
#include "lock.h"

namespace {

// The owner value of every echo record of this backend.
const uint32_t kEchoOwner = 1;

} // namespace

CaptureDeviceContext::CaptureDeviceContext(const std::string& deviceId, uint32_t owner, ALSA* alsa)
    : DeviceContext(deviceId, owner, alsa), m_AecLockCreated(false)
{
    if (pthread_mutex_init(&m_AecLock, nullptr) != 0)
        alsa->log(alsa_text::kMutexInitFailed, LOG_ERROR);
    else
        m_AecLockCreated = true;
}

CaptureDeviceContext::~CaptureDeviceContext()
{
    if (m_AecLockCreated && pthread_mutex_destroy(&m_AecLock) != 0)
        m_Alsa->log(alsa_text::kMutexDestroyFailed, LOG_ERROR);
}

int CaptureDeviceContext::initialize(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned* channelMask)
{
    // Without its pipes the thread could neither be stopped nor wait for the DSP lock, and
    // without the AEC lock the association could not be shared: such a device is refused.
    if (!pipesReady() || !m_AecLockCreated)
        return KIVSB_OS_ERROR;

    // One channel is asked for; a device that grants more delivers them all.
    const int result = openStreamPcm(channels, bitsPerSample, samplesPerSecond, 1, SND_PCM_STREAM_CAPTURE);
    *channelMask = m_ChannelCount == 2 ? kStereoMask : kMonoMask;
    return result;
}

int CaptureDeviceContext::setAECDevice(const char* playbackDeviceId, uint32_t* echoOwner)
{
    if (!echoOwner)
        return KIVSB_INVALID_PARAM;
    Lock guard(&m_AecLock);
    m_AecDeviceId = playbackDeviceId;
    *echoOwner = kEchoOwner;
    return 0;
}

void CaptureDeviceContext::clearAECDevice()
{
    Lock guard(&m_AecLock);
    m_AecDeviceId.clear();
}

std::string CaptureDeviceContext::aecDeviceId()
{
    Lock guard(&m_AecLock);
    return m_AecDeviceId;
}

double CaptureDeviceContext::captureTimeOf(snd_pcm_sframes_t frames, double* paceTime)
{
    // The delay counts the frames captured and not read yet: the block's first frame came
    // in that many frames plus the block before now.
    *paceTime = EchoBuffer::kNoTime;
    snd_pcm_sframes_t delay = 0;
    if (!pcmRunningDelay(m_Pcm, &delay))
        return EchoBuffer::kNoTime;
    const double now = EchoClock::now();
    *paceTime = now - static_cast<double>(frames) / static_cast<double>(m_SampleRate);
    return now - static_cast<double>(delay + frames) / static_cast<double>(m_SampleRate);
}

int CaptureDeviceContext::startStream()
{
    // A capture start waits for the server's answer; the host holds its DSP lock meanwhile.
    int err = 0;
    if (!m_Alsa->m_PcmCloser.start(m_Pcm, kStartWaitMs, &err)) {
        // The PCM went with the call that is still waiting: the device has none now, and can
        // only be closed (and opened again once the server answers).
        m_Pcm = nullptr;
        logError(alsa_text::kSndPcmStart, snd_strerror(-ETIMEDOUT), LOG_ERROR);
        return KIVSB_ALSA;
    }
    if (err < 0) {
        logError(alsa_text::kSndPcmStart, snd_strerror(err), LOG_ERROR);
        return KIVSB_ALSA;
    }
    return 0;
}

bool CaptureDeviceContext::afterRecovery(int err)
{
    if (!getGlobalLock())
        return false;
    std::string playbackId;
    {
        Lock guard(&m_AecLock);
        playbackId = m_AecDeviceId;
    }
    // The frames lost in the overrun must not shift the echo against the capture.
    m_Alsa->echoCapOverrun(playbackId, m_DeviceId);
    m_Alsa->unlock();

    // A prepared capture PCM stays idle until it is started again.
    if (err == -EPIPE) {
        int res;
        if (!callUnlessStopped(&snd_pcm_start, &res))
            return false;
        if (res < 0) {
            logError(alsa_text::kSndPcmStart, snd_strerror(res), LOG_ERROR);
            return false;
        }
    }
    return true;
}

bool CaptureDeviceContext::readBlock(int16_t* block, snd_pcm_uframes_t frames)
{
    return transferBlock(reinterpret_cast<uint8_t*>(block), frames, &snd_pcm_readi, &snd_pcm_mmap_readi);
}

bool CaptureDeviceContext::deliver(int16_t* block, snd_pcm_sframes_t frames)
{
    kivsoundbackend_captureParams captured;
    captured.owner = m_Owner;
    captured.samples = block;
    captured.sampleCount = static_cast<int32_t>(frames);
    // Stamped before the wait for the DSP lock, which may be long; only a capture with an echo
    // device pays for the PCM's status report (the echo clock warms up again on association).
    bool associated;
    {
        Lock guard(&m_AecLock);
        associated = !m_AecDeviceId.empty();
    }
    double paceTime = EchoBuffer::kNoTime;
    const double captureTime = associated ? captureTimeOf(frames, &paceTime) : EchoBuffer::kNoTime;
    if (!getGlobalLock())
        return false;

    kivsoundbackend_captureParams echo;
    echo.owner = static_cast<int32_t>(kEchoOwner);
    {
        Lock guard(&m_AecLock);
        if (!m_AecDeviceId.empty()) {
            const double seconds = static_cast<double>(frames) / static_cast<double>(m_SampleRate);
            m_Alsa->getEchoBuffer(m_AecDeviceId, m_DeviceId, &echo, seconds, captureTime, paceTime, &captured,
                                  m_ChannelCount);
        } else {
            echo.samples = nullptr;
            echo.sampleCount = 0;
        }
    }
    const kivsoundbackend_globalCallbacks& host = m_Alsa->m_Callbacks;
    if (echo.sampleCount <= 0) {
        host.captureCallback(host.userContext, m_DeviceId.c_str(), &captured, nullptr);
    } else {
        host.captureCallback(host.userContext, m_DeviceId.c_str(), &captured, &echo);
        free(echo.samples);
    }
    m_Alsa->unlock();
    return true;
}

void CaptureDeviceContext::processLoop()
{
    int16_t* block = nullptr;
    size_t capacity = 0;
    for (;;) {
        // Returns with a period's worth (or after a poll time with less): reading every few
        // frames that trickle in would wake the thread many times a period for nothing.
        snd_pcm_sframes_t avail = 0;
        if (!waitForFrames(&avail))
            break;
        const snd_pcm_state_t state = snd_pcm_state(m_Pcm);
        if (state == SND_PCM_STATE_PREPARED || state == SND_PCM_STATE_RUNNING) {
            if (avail < 0) {
                if (!recover(static_cast<int>(avail)))
                    break;
                continue;
            }
            if (avail == 0)
                continue;
            const size_t bytes = static_cast<size_t>(avail) * frameBytes();
            if (bytes > capacity) {
                int16_t* grown = static_cast<int16_t*>(realloc(block, bytes));
                if (!grown) {
                    char message[1024];
                    snprintf(message, sizeof message,
                             alsa_text::kCaptureReallocFatalFormat,
                             static_cast<int>(m_ChannelCount), static_cast<int>(m_BitsPerSample),
                             static_cast<long>(avail));
                    m_Alsa->log(message, LOG_CRITICAL);
                    // Without a block there is nothing to read into; the thread ends (and
                    // says why) rather than retry every 20 ms under memory pressure.
                    break;
                }
                block = grown;
                capacity = bytes;
            }
            if (!readBlock(block, static_cast<snd_pcm_uframes_t>(avail)))
                break;
            if (!deliver(block, avail))
                break;
        } else if (!recoverFromState(state, alsa_text::kCaptureInvalidState)) {
            break;
        }
    }
    free(block);
}
