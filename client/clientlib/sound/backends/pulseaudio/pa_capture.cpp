#include <string>

#include "../kiv_assert.h"
#include "pa_default_ids.h"
#include "pa_device_context.h"
#include "pa_impl.h"

CaptureDeviceContext::CaptureDeviceContext(const std::string& deviceId, int32_t owner, PA* pa)
    : DeviceContext(deviceId, owner, pa), m_EchoStream(nullptr)
{
}

CaptureDeviceContext::~CaptureDeviceContext() = default;

void CaptureDeviceContext::closeStream()
{
    closeEchoStream();
    DeviceContext::closeStream();
}

int CaptureDeviceContext::initialize(int32_t* channels, uint32_t* channelMask)
{
    const std::string name = streamName("capture");
    *channels = 1;
    *channelMask = SPEAKER_MONO;
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 48000;
    spec.channels = 1;
    pa_channel_map map;
    pa_channel_map_init_mono(&map);
    m_Stream = pa_stream_new(m_PA->m_Context, name.c_str(), &spec, &map);
    KIV_ASSERT(m_Stream);
    pa_stream_set_state_callback(m_Stream, &DeviceContext::streamStateCallback, this);
    pa_stream_set_read_callback(m_Stream, &CaptureDeviceContext::readCallback, this);
    pa_stream_set_overflow_callback(m_Stream, &CaptureDeviceContext::overflowCallback, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = 2880;  // 30 ms of mono samples
    const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    const bool isDefault = m_DeviceId == kCaptureDefaultId;
    if (pa_stream_connect_record(m_Stream, isDefault ? nullptr : m_DeviceId.c_str(), &attr, flags) != 0) {
        m_PA->reportError(pa_context_errno(m_PA->m_Context), "initialize", LOG_ERROR);
        return KIVSB_DEVICE_INITIALIZE;
    }
    return waitForReady(isDefault ? nullptr : m_DeviceId.c_str()) ? 0 : KIVSB_DEVICE_INITIALIZE;
}

void CaptureDeviceContext::readCallback(pa_stream* stream, size_t nbytes, void* userData)
{
    serveOrDefer(DeferredRequest::Capture, stream, nbytes, static_cast<CaptureDeviceContext*>(userData),
                 &CaptureDeviceContext::lockedCallback);
}

void CaptureDeviceContext::lockedCallback(pa_stream* stream, size_t nbytes, void* userData)
{
    CaptureDeviceContext* dc = static_cast<CaptureDeviceContext*>(userData);
    KIV_ASSERT(nbytes % (2*1) == 0);
    if (!dc->m_Started || dc->m_Stopped)
        return;
    const void* data = nullptr;
    size_t length = 0;
    if (pa_stream_peek(stream, &data, &length) != 0) {
        dc->m_PA->reportError(pa_context_errno(dc->m_PA->m_Context), "lockedCallback/pa_stream_peek", LOG_ERROR);
        return;
    }
    if (!data) {
        if (length == 0)
            return;
        // A hole in the record stream: libpulse hands the same hole back until it is dropped,
        // so keeping it would stall the stream for good. There are no samples to store.
        if (pa_stream_drop(stream) != 0)
            dc->m_PA->reportError(pa_context_errno(dc->m_PA->m_Context), "lockedCallback/pa_stream_drop", LOG_ERROR);
        return;
    }
    dc->storeNewSamples(data, length);
    dc->deliverStoredSamples();
    dc->trackRingFill();
    if (pa_stream_drop(stream) != 0)
        dc->m_PA->reportError(pa_context_errno(dc->m_PA->m_Context), "lockedCallback/pa_stream_drop", LOG_ERROR);
}

void CaptureDeviceContext::deliverToHost(const int16_t* samples, int32_t count,
                                         const kivsoundbackend_captureParams* echo)
{
    kivsoundbackend_captureParams captured;
    captured.owner = m_Owner;
    captured.samples = const_cast<int16_t*>(samples);
    captured.sampleCount = count;
    const kivsoundbackend_globalCallbacks& host = m_PA->m_Callbacks;
    host.captureCallback(host.userContext, m_DeviceId.c_str(), &captured, echo);
}

void CaptureDeviceContext::overflowCallback(pa_stream*, void* userData)
{
    CaptureDeviceContext* dc = static_cast<CaptureDeviceContext*>(userData);
    dc->m_PA->log(("Overflow occurred on device " + dc->m_DeviceId).c_str(), LOG_INFO);
}
