#include "render_device.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "../kiv_assert.h"
#include "alsa_impl.h"
#include "alsa_messages.h"
#include "echo_buffer.h"
#include "echo_clock.h"
#include "lock.h"

RenderDeviceContext::RenderDeviceContext(const std::string& deviceId, uint32_t owner, ALSA* alsa)
    : DeviceContext(deviceId, owner, alsa), m_EchoBuffer(nullptr), m_Reorder(nullptr), m_EchoLockCreated(false)
{
    if (pthread_mutex_init(&m_EchoLock, nullptr) != 0)
        alsa->log(alsa_text::kMutexInitFailed, LOG_ERROR);
    else
        m_EchoLockCreated = true;
}

RenderDeviceContext::~RenderDeviceContext()
{
    delete m_EchoBuffer;
    if (m_EchoLockCreated && pthread_mutex_destroy(&m_EchoLock) != 0)
        m_Alsa->log(alsa_text::kMutexDestroyFailed, LOG_ERROR);
}

int RenderDeviceContext::initialize(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned* channelMask)
{
    // Without its pipes the thread could neither be stopped nor wait for the DSP lock, and
    // without the echo lock the echo buffer could not be shared: such a device is refused.
    if (!pipesReady() || !m_EchoLockCreated)
        return KIVSB_OS_ERROR;

    const int result =
        openStreamPcm(channels, bitsPerSample, samplesPerSecond, requestedChannels(m_Layout), SND_PCM_STREAM_PLAYBACK);
    m_Reorder = nullptr;
    if (result != 0)
        return result;
    if (m_ChannelCount == 2) {
        *channelMask = kStereoMask;
    } else if (m_ChannelCount == 1) {
        *channelMask = kMonoMask;
    } else if (m_Layout == kNoSurroundLayout) {
        m_Alsa->log(alsa_text::kInvalidChannelCount, LOG_ERROR);
        closePcm();
        return KIVSB_ALSA;
    } else {
        // openPcm refused any other count for a layout, so this is the layout's own.
        *channelMask = surroundLayout(m_Layout).channelMask;
        m_Reorder = surroundLayout(m_Layout).reorder;
    }
    return 0;
}

int RenderDeviceContext::startStream()
{
    Lock guard(&m_EchoLock);
    if (!m_EchoBuffer)
        m_EchoBuffer = new EchoBuffer(static_cast<unsigned>(m_BufferSize), frameBytes(), m_SampleRate);
    return 0;
}

bool RenderDeviceContext::afterRecovery(int err)
{
    {
        // What was buffered no longer matches what the device will play.
        Lock guard(&m_EchoLock);
        if (m_EchoBuffer)
            m_EchoBuffer->reset();
    }
    // A stream suspended before it started comes back prepared, its buffer already full: no
    // later write can reach the start threshold, so it would stay silent until the stop.
    if (err == -ESTRPIPE && snd_pcm_state(m_Pcm) == SND_PCM_STATE_PREPARED) {
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(m_Pcm);
        if (avail >= 0 && static_cast<snd_pcm_uframes_t>(avail) < m_BufferSize) {
            int res;
            if (!callUnlessStopped(&snd_pcm_start, &res))
                return false;
            if (res < 0) {
                logError(alsa_text::kSndPcmStart, snd_strerror(res), LOG_ERROR);
                return false;
            }
        }
    }
    return true;
}

void RenderDeviceContext::storeEcho(const kivsoundbackend_playbackParams* params)
{
    // The frames queued ahead of this block play first; a PCM that is not running yet (the
    // first block) cannot say when it will start, and the stamps of later blocks will. A
    // running playback with nothing queued is about to underrun, which no stamp should teach
    // the echo clock; pulse PCMs report exactly that for their first ~100 ms, before the
    // server's first timing update, which would put the clock 10-20 ms off, and for 2-3 s
    // after a stall of PipeWire's pulse server while they play on. The hand-over of a running
    // PCM still tells its pace.
    double playTime = EchoBuffer::kNoTime;
    double paceTime = EchoBuffer::kNoTime;
    snd_pcm_sframes_t delay = 0;
    if (pcmRunningDelay(m_Pcm, &delay)) {
        paceTime = EchoClock::now();
        if (delay > 0)
            playTime = paceTime + static_cast<double>(delay) / static_cast<double>(m_SampleRate);
    }
    Lock guard(&m_EchoLock);
    m_EchoBuffer->storeNewSamples(params, playTime, paceTime);
}

bool RenderDeviceContext::writeBlock(const int16_t* block, snd_pcm_uframes_t frames)
{
    return transferBlock(reinterpret_cast<const uint8_t*>(block), frames, &snd_pcm_writei, &snd_pcm_mmap_writei);
}

void RenderDeviceContext::processLoop()
{
    int16_t* sampleBuffer = nullptr;
    size_t capacity = 0;
    // The first request fills the whole buffer, so that the stream reaches its start
    // threshold at once.
    snd_pcm_sframes_t frames = static_cast<snd_pcm_sframes_t>(m_BufferSize);
    for (;;) {
        const snd_pcm_state_t state = snd_pcm_state(m_Pcm);
        if (state == SND_PCM_STATE_PREPARED || state == SND_PCM_STATE_RUNNING) {
            if (frames < 0) {
                if (!recover(static_cast<int>(frames)))
                    break;
            } else if (frames > 0) {
                const size_t bytes = static_cast<size_t>(frames) * frameBytes();
                if (bytes > capacity) {
                    sampleBuffer = static_cast<int16_t*>(realloc(sampleBuffer, bytes));
                    KIV_ASSERT(sampleBuffer);
                    capacity = bytes;
                }
                kivsoundbackend_playbackParams params;
                params.owner = m_Owner;
                params.starting = 0;
                params.samples = sampleBuffer;
                params.sampleCount = static_cast<int32_t>(frames);
                if (!getGlobalLock())
                    break;
                const int32_t samplesFilled =
                    m_Alsa->m_Callbacks.playbackCallback(m_Alsa->m_Callbacks.userContext, m_DeviceId.c_str(), &params);
                m_Alsa->unlock();
                const snd_pcm_sframes_t framesAvail = frames;
                KIV_ASSERT(samplesFilled >= 0 && samplesFilled <= framesAvail);

                if (m_Reorder)
                    m_Reorder(sampleBuffer, static_cast<unsigned>(samplesFilled));
                if (samplesFilled < frames)
                    memset(reinterpret_cast<uint8_t*>(sampleBuffer) + static_cast<size_t>(samplesFilled) * frameBytes(),
                           0, static_cast<size_t>(frames - samplesFilled) * frameBytes());
                // The record still counts the whole block: the echo holds what was played,
                // silence included, in the device's channel order.
                storeEcho(&params);
                if (!writeBlock(sampleBuffer, static_cast<snd_pcm_uframes_t>(frames)))
                    break;
            }
        } else if (!recoverFromState(state, alsa_text::kPlaybackInvalidState)) {
            break;
        }
        // Without room this has waited (for the PCM, or for the time a period needs), so a
        // full PCM costs no spin and no fixed sleep.
        if (!waitForFrames(&frames))
            break;
        // Past an underrun that the PCM has not reported yet, avail can exceed the buffer;
        // no block may be larger than the buffer (the echo ring is sized for it).
        if (frames > static_cast<snd_pcm_sframes_t>(m_BufferSize))
            frames = static_cast<snd_pcm_sframes_t>(m_BufferSize);
    }
    free(sampleBuffer);
}
