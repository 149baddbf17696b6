#include <pulse/rtclock.h>
#include <stdio.h>

#include <string>

#include "../kiv_assert.h"
#include "pa_default_ids.h"
#include "pa_device_context.h"
#include "pa_impl.h"
#include "pa_messages.h"

namespace {

// The delay the server reports for a record stream, in frames: how long before now the next
// frame to be read was recorded (for a monitor: played; negative when it is still to come).
bool recordDelayFrames(pa_stream* stream, double* frames)
{
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream, &usec, &negative) != 0)
        return false;  // no timing information yet
    *frames = (negative ? -1.0 : 1.0) * static_cast<double>(usec) * 48000.0 / 1e6;
    return true;
}

} // namespace

int64_t nowInFrames()
{
    return static_cast<int64_t>(pa_rtclock_now() * 48 / 1000);
}

CaptureDeviceContext::CaptureDeviceContext(const std::string& deviceId, int32_t owner, PA* pa)
    : DeviceContext(deviceId, owner, pa),
      m_EchoStream(nullptr),
      m_CaptureTimingUsed(0),
      m_EchoTimingUsed(0),
      m_TimingAskedAt(-1)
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
    // Timing updates: the echo pairing is set from the delay the server reports for this stream.
    const pa_stream_flags_t flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    const bool isDefault = m_DeviceId == kCaptureDefaultId;
    if (pa_stream_connect_record(m_Stream, isDefault ? nullptr : m_DeviceId.c_str(), &attr, flags) != 0) {
        m_PA->reportError(pa_context_errno(m_PA->m_Context), pa_text::kOpInitialize, LOG_ERROR);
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
        dc->m_PA->reportError(pa_context_errno(dc->m_PA->m_Context), pa_text::kOpCapturePeek, LOG_ERROR);
        return;
    }
    if (!data && length == 0)
        return;
    // A hole in the record stream (no data) is silence of its length: the echo beside it keeps
    // its place. libpulse hands the same hole back until it is dropped.
    dc->storeNewSamples(data, length);
    dc->captureArrived(nowInFrames());
    dc->deliverStoredSamples();
    dc->trackRingFill();
    if (pa_stream_drop(stream) != 0)
        dc->m_PA->reportError(pa_context_errno(dc->m_PA->m_Context), pa_text::kOpCaptureDrop, LOG_ERROR);
    dc->observeEchoDelays();
}

void CaptureDeviceContext::observeEchoDelays()
{
    if (!m_EchoStream || !m_EchoActive || pa_stream_get_state(m_EchoStream) != PA_STREAM_READY)
        return;
    const pa_timing_info* captureTiming = pa_stream_get_timing_info(m_Stream);
    const pa_timing_info* echoTiming = pa_stream_get_timing_info(m_EchoStream);
    if (!captureTiming || !echoTiming)
        return;
    const uint64_t captureStamp = pa_timeval_load(&captureTiming->timestamp);
    const uint64_t echoStamp = pa_timeval_load(&echoTiming->timestamp);
    // Only delays interpolated from updates newer than the last estimate's: an update a second
    // old, carried forward by the clock, misses what happened since (a stall above all).
    double captureDelay = 0, echoDelay = 0;
    if (captureStamp != m_CaptureTimingUsed && echoStamp != m_EchoTimingUsed &&
        recordDelayFrames(m_Stream, &captureDelay) && recordDelayFrames(m_EchoStream, &echoDelay)) {
        m_CaptureTimingUsed = captureStamp;
        m_EchoTimingUsed = echoStamp;
        // Both streams have been read up to their counts just now. The next captured frame
        // was recorded captureDelay ago, the next echo frame played echoDelay ago; the echo
        // frame played at the same moment as a captured frame lies this many frames on.
        observeEchoOffset(static_cast<double>(m_EchoIndex - m_CaptureIndex) + echoDelay - captureDelay);
    }
    if (m_TimingAskedAt >= 0 && m_CaptureIndex - m_TimingAskedAt < estimateSpacing())
        return;
    m_TimingAskedAt = m_CaptureIndex;
    // No callback: the answers are picked up by the estimate above, so nothing has to reach
    // this context after it is gone.
    for (pa_stream* stream : {m_Stream, m_EchoStream}) {
        pa_operation* op = pa_stream_update_timing_info(stream, nullptr, nullptr);
        if (op)
            pa_operation_unref(op);
    }
}

void CaptureDeviceContext::startConfirmed()
{
    // The capture stream was corked: its frame count says nothing about the time in between.
    restartCaptureArrivals();
    requestRealignment(pa_text::kReasonCaptureStarted);
}

void CaptureDeviceContext::pairingChanged(const char* why, int64_t slipFrames, double leadMs)
{
    char line[1024];  // room for the longest sink names PipeWire allows
    if (slipFrames)
        snprintf(line, sizeof line, pa_text::kEchoSlippingFormat,
                 m_DeviceId.c_str(), why, static_cast<long long>(slipFrames), leadMs);
    else
        snprintf(line, sizeof line, pa_text::kEchoAlignedFormat,
                 m_DeviceId.c_str(), why, leadMs, static_cast<long long>(m_EchoOffset));
    m_PA->log(line, LOG_INFO);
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
    dc->noteStreamFault(Overflow);
    // The server dropped captured audio: the capture's frame count no longer matches its time.
    dc->requestRealignment(pa_text::kReasonCaptureOverflow);
}
