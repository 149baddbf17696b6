// The echo association between a capture device and a playback device, and the echo reads
// of capture threads.
#include <stdio.h>

#include "../kiv_assert.h"
#include "alsa_impl.h"
#include "alsa_messages.h"
#include "capture_device.h"
#include "echo_buffer.h"
#include "echo_device_test.h"
#include "lock.h"
#include "render_device.h"

namespace {

// The open playback device with this id, or null.
RenderDeviceContext* openPlayback(std::map<std::string, DeviceBase*>& table, const std::string& id)
{
    auto entry = table.find(id);
    if (entry == table.end())
        return nullptr;
    RenderDeviceContext* rdc = dynamic_cast<RenderDeviceContext*>(entry->second);
    KIV_ASSERT(rdc);
    return rdc;
}

} // namespace

int ALSA::associateAECDevice(const char* captureDeviceId, const char* playbackDeviceId, uint32_t owner,
                             int32_t* channels, int32_t* bitsPerSample, int32_t* samplesPerSecond,
                             uint32_t* echoOwner)
{
    if (!channels || !bitsPerSample || !samplesPerSecond)
        return KIVSB_INVALID_PARAM;
    std::map<std::string, DeviceBase*>& captures = m_OpenDevices[DEVICE_TYPE_CAPTURE - 1];
    auto entry = captureDeviceId ? captures.find(captureDeviceId) : captures.end();
    if (entry == captures.end())
        return KIVSB_DEVICE_NOT_OPEN;
    CaptureDeviceContext* capture = static_cast<CaptureDeviceContext*>(entry->second);
    if (static_cast<uint32_t>(capture->m_Owner) != owner)
        return OWNER_MISMATCH;

    if (!playbackDeviceId) {
        capture->clearAECDevice();
        return 0;
    }
    if (RenderDeviceContext* playback = openPlayback(m_OpenDevices[DEVICE_TYPE_PLAYBACK - 1], playbackDeviceId)) {
        *channels = static_cast<int32_t>(playback->m_ChannelCount);
        *bitsPerSample = 16;
        *samplesPerSecond = static_cast<int32_t>(playback->m_SampleRate);
        const std::string previous = capture->aecDeviceId();
        const int result = capture->setAECDevice(playbackDeviceId, echoOwner);
        // A reader left from an earlier association with this device holds a pairing for
        // a capture stream that has since gone on without it.
        if (result == 0 && previous != playbackDeviceId)
            resyncEcho(playbackDeviceId, captureDeviceId, alsa_text::kCauseAssociationChanged);
        return result;
    }
    // Not open: the format it will have when it is, from a probe that opens and closes it.
    int probedChannels = 0;
    int probedBits = 0;
    int probedRate = 0;
    {
        EchoDeviceTest probe(playbackDeviceId, 1, this);
        const int result = probe.probeFormat(&probedChannels, &probedBits, &probedRate);
        if (result != 0)
            return result;
    }
    *channels = probedChannels;
    *bitsPerSample = probedBits;
    *samplesPerSecond = probedRate;
    return capture->setAECDevice(playbackDeviceId, echoOwner);
}

void ALSA::getEchoBuffer(const std::string& playbackDeviceId, const std::string& captureDeviceId,
                         kivsoundbackend_captureParams* echo, double seconds, double captureTime,
                         double paceTime, const kivsoundbackend_captureParams* captured,
                         unsigned capturedChannels)
{
    echo->samples = nullptr;
    echo->sampleCount = 0;
    RenderDeviceContext* playback = openPlayback(m_OpenDevices[DEVICE_TYPE_PLAYBACK - 1], playbackDeviceId);
    if (!playback)
        return;
    EchoBuffer::Pairing pairing;
    {
        Lock guard(&playback->m_EchoLock);
        if (!playback->m_EchoBuffer)
            return;
        // The playback frames that span the captured block, to the nearest frame.
        const unsigned wanted = static_cast<unsigned>(playback->m_SampleRate * seconds + 0.5);
        pairing = playback->m_EchoBuffer->getSamples(captureDeviceId, echo, wanted, captureTime, paceTime,
                                                     captured, capturedChannels);
    }
    if (pairing.realigned) {
        // Once per pairing: a host that sees its canceller reconverge can tell why.
        char message[1024];
        snprintf(message, sizeof message, alsa_text::kEchoAlignedFormat,
                 captureDeviceId.c_str(), playbackDeviceId.c_str(), pairing.cause, pairing.leadMs);
        log(message, LOG_INFO);
    }
}

void ALSA::echoCapOverrun(const std::string& playbackDeviceId, const std::string& captureDeviceId)
{
    resyncEcho(playbackDeviceId, captureDeviceId, alsa_text::kCauseCaptureOverrun);
}

void ALSA::resyncEcho(const std::string& playbackDeviceId, const std::string& captureDeviceId, const char* cause)
{
    RenderDeviceContext* playback = openPlayback(m_OpenDevices[DEVICE_TYPE_PLAYBACK - 1], playbackDeviceId);
    if (!playback)
        return;
    Lock guard(&playback->m_EchoLock);
    if (playback->m_EchoBuffer)
        playback->m_EchoBuffer->resyncCapture(captureDeviceId, cause);
}
