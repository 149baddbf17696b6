// The echo reference of a capture device: a record stream on the associated sink's monitor,
// whose frames wait in the capture context's echo ring until a capture delivery takes them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "../kiv_assert.h"
#include "pa_default_ids.h"
#include "pa_device_context.h"
#include "pa_device_list.h"
#include "pa_impl.h"
#include "pa_messages.h"

namespace {

// 100 ms of 16-bit samples at 48 kHz, per channel.
const int32_t kEchoBytesPerChannel = 9600;
// 30 ms of 16-bit samples at 48 kHz, per channel.
const uint32_t kEchoFragmentBytesPerChannel = 2880;

// The server dropped echo the plug-in did not read in time: the echo stream's frame count no
// longer matches the time it covers, so the pairing must be set anew.
void echoOverflowCallback(pa_stream* stream, void* userData)
{
    PA* pa = static_cast<PA*>(userData);
    const auto entry = pa->m_EchoStreams.find(pa_stream_get_index(stream));
    if (entry == pa->m_EchoStreams.end() || entry->second->m_EchoStream != stream)
        return;
    entry->second->requestRealignment(pa_text::kReasonEchoOverflow);
}

}  // namespace

void CaptureRings::resizeEchoRing(int32_t channels)
{
    m_EchoBufferSize = channels * kEchoBytesPerChannel;
    m_EchoBuffer = static_cast<uint8_t*>(realloc(m_EchoBuffer, m_EchoBufferSize));
    KIV_ASSERT(m_EchoBuffer);
    // Made here, not per block: an echo block must never come short for want of memory.
    m_EchoScratch = static_cast<uint8_t*>(realloc(m_EchoScratch, m_EchoBufferSize));
    KIV_ASSERT(m_EchoScratch);
}

void CaptureRings::storeEchoSamples(const void* data, size_t len)
{
    const size_t frameBytes = 2 * static_cast<size_t>(m_EchoChannelCount);
    if (frameBytes == 0 || !m_EchoBuffer)
        return;
    const size_t frames = len / frameBytes;
    if (frames == 0)
        return;
    // Frames the pairing has passed already came too late: their captured frames went out
    // with silence. After dropping those older still, the ring is empty whenever any are late,
    // so what is kept follows on what is held.
    dropUnpaired();
    const int64_t firstIndex = m_EchoIndex;
    size_t skip = 0;
    if (m_Paired && echoCursor() > firstIndex)
        skip = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(frames), echoCursor() - firstIndex));
    // Of more than a ring's worth only the newest stay, the rest is lost like any overflow.
    const size_t capacity = static_cast<size_t>(echoCapacityFrames());
    if (frames - skip > capacity) {
        skip = frames - capacity;
        if (m_Paired)
            m_CaptureSkipUntil = std::max(m_CaptureSkipUntil, firstIndex + static_cast<int64_t>(skip) - m_EchoOffset);
    }
    m_EchoHistory.store(static_cast<uint64_t>(m_EchoIndex), static_cast<const int16_t*>(data),
                        static_cast<unsigned>(frames), static_cast<unsigned>(m_EchoChannelCount));
    const size_t kept = frames - skip;
    const uint8_t* from = data ? static_cast<const uint8_t*>(data) + skip * frameBytes : nullptr;
    appendFrames(m_EchoBuffer, static_cast<size_t>(m_EchoBufferSize), frameBytes, m_EchoReadPos, m_EchoFrames, from,
                 kept * frameBytes, [this](int32_t count) {
                     // Pushed out before their captured frames came: those go unheard too.
                     if (m_Paired)
                         m_CaptureSkipUntil = std::max(m_CaptureSkipUntil, echoOldest() + count - m_EchoOffset);
                     dropEchoFrames(count);
                 });
    m_EchoFrames += static_cast<int32_t>(kept);
    m_EchoIndex += static_cast<int64_t>(frames);
}

void CaptureRings::skipEchoFrames(size_t len)
{
    const size_t frameBytes = 2 * static_cast<size_t>(m_EchoChannelCount);
    if (frameBytes == 0)
        return;
    // The ring must stay one unbroken span of the stream: what it held is of no use now.
    m_EchoFrames = 0;
    m_EchoIndex += static_cast<int64_t>(len / frameBytes);
}

int CaptureDeviceContext::setAECDevice(std::string sinkName, int32_t* channels, uint32_t* echoOwner)
{
    closeEchoStream();

    // The address of the host's variable tells two associations of one device apart on the
    // server's side.
    char address[32];
    snprintf(address, sizeof address, "%p", static_cast<void*>(echoOwner));
    const std::string name = streamName("monitor") + "." + address;
    m_PA->log((pa_text::kOpeningEchoStream + sinkName).c_str(), LOG_INFO);

    pa_channel_map map = m_PA->m_DeviceList->getChannelMap(
        DEVICE_TYPE_PLAYBACK, m_PA->sinkOf(sinkName));
    if (map.channels == 0)
        pa_channel_map_init_mono(&map);
    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 48000;
    spec.channels = map.channels;
    m_EchoChannelCount = map.channels;
    *channels = map.channels;

    const std::string monitor = sinkName + ".monitor";
    resizeEchoRing(m_EchoChannelCount);
    setGraphServer(m_PA->m_GraphServer);

    m_EchoStream = pa_stream_new(m_PA->m_Context, name.c_str(), &spec, &map);
    KIV_ASSERT(m_EchoStream);
    pa_stream_set_state_callback(m_EchoStream, &PA::echoStateCallback, m_PA);
    pa_stream_set_read_callback(m_EchoStream, &PA::echoReadCallback, m_PA);
    pa_stream_set_overflow_callback(m_EchoStream, &echoOverflowCallback, m_PA);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = m_EchoChannelCount * kEchoFragmentBytesPerChannel;
    // Not corked: the echo runs from the moment it is ready, whatever the capture stream does.
    // Not movable: when the sink goes, the server would move the stream to the default source,
    // a microphone, and the host would cancel its own speaker's voice against itself; failing
    // instead, the echo goes quiet and capture stops waiting for it.
    // Timing updates: the pairing is set from the delay the server reports for this stream.
    const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                                   PA_STREAM_INTERPOLATE_TIMING |
                                                                   PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_record(m_EchoStream, monitor.c_str(), &attr, flags) != 0) {
        m_PA->reportError(pa_context_errno(m_PA->m_Context), pa_text::kOpSetAecDevice, LOG_ERROR);
        return KIVSB_DEVICE_INITIALIZE;
    }
    m_EchoSinkId = sinkName;
    *echoOwner = static_cast<uint32_t>(++m_EchoAssociation);
    return 0;
}

int CaptureDeviceContext::closeEchoStream()
{
    if (!m_EchoStream)
        return 0;
    for (auto it = m_PA->m_EchoStreams.begin(); it != m_PA->m_EchoStreams.end(); ++it) {
        if (it->second == this) {
            m_PA->m_EchoStreams.erase(it);
            break;
        }
    }
    pa_stream_set_read_callback(m_EchoStream, nullptr, nullptr);
    pa_stream_set_overflow_callback(m_EchoStream, nullptr, nullptr);
    m_PA->releaseStream(m_EchoStream);
    m_EchoStream = nullptr;
    m_EchoSinkId.clear();
    m_EchoActive = false;
    // The captured samples held back for their echo would now go out against another
    // device's echo, or none: they go too.
    m_RingFrames = 0;
    m_RingReadPos = 0;
    m_EchoFrames = 0;
    // A new echo stream counts its frames from zero.
    m_EchoIndex = 0;
    resetPairing();
    return 0;
}

void PA::noteEchoFeedUnderflow(const std::string& playbackId)
{
    const std::string& sink = sinkOf(playbackId);
    const int64_t now = nowInFrames();
    for (auto& entry : m_OpenDevices[DEVICE_TYPE_CAPTURE - 1]) {
        CaptureDeviceContext* cdc = static_cast<CaptureDeviceContext*>(entry.second);
        if (cdc->m_EchoStream && sinkOf(cdc->m_EchoSinkId) == sink)
            cdc->echoFeedUnderflowed(now);
    }
}

void PA::echoStateCallback(pa_stream* stream, void* userData)
{
    PA* pa = static_cast<PA*>(userData);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_READY && state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
        return;
    for (auto& entry : pa->m_OpenDevices[DEVICE_TYPE_CAPTURE - 1]) {
        CaptureDeviceContext* cdc = static_cast<CaptureDeviceContext*>(entry.second);
        if (cdc->m_EchoStream != stream)
            continue;
        // A failed echo stream brings no more reference: the host gets a null echo again
        // rather than silence it might take for a quiet far end.
        cdc->resetPairing();
        if (state != PA_STREAM_READY)
            return;
        pa->m_EchoStreams[pa_stream_get_index(stream)] = cdc;
        cdc->m_EchoPacingOff = false;
        cdc->m_CapturesWithoutEcho = 0;
        return;
    }
}

void PA::releaseStream(pa_stream* stream)
{
    if (pa_stream_get_state(stream) == PA_STREAM_CREATING) {
        try {
            m_UnconfirmedClosedStreams.push_back(stream);
            pa_stream_set_state_callback(stream, &PA::closedStreamStateCallback, this);
            return;
        } catch (...) {
            // No room to wait for it: released now, as if confirmed.
        }
    }
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

void PA::closedStreamStateCallback(pa_stream* stream, void* userData)
{
    PA* pa = static_cast<PA*>(userData);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_READY && state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED)
        return;
    std::vector<pa_stream*>& closed = pa->m_UnconfirmedClosedStreams;
    const auto entry = std::find(closed.begin(), closed.end(), stream);
    if (entry == closed.end())
        return;
    closed.erase(entry);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    if (state == PA_STREAM_READY)
        pa_stream_disconnect(stream);
    // libpulse holds its own reference while it calls this.
    pa_stream_unref(stream);
}

void PA::echoReadCallback(pa_stream* stream, size_t, void* userData)
{
    PA* pa = static_cast<PA*>(userData);
    const auto entry = pa->m_EchoStreams.find(pa_stream_get_index(stream));
    if (entry == pa->m_EchoStreams.end() || entry->second->m_EchoStream != stream)
        return;
    CaptureDeviceContext* cdc = entry->second;
    cdc->m_CapturesWithoutEcho = 0;
    cdc->m_EchoActive = true;
    const void* data = nullptr;
    size_t length = 0;
    if (pa_stream_peek(stream, &data, &length) != 0) {
        pa->reportError(pa_context_errno(pa->m_Context), pa_text::kOpEchoPeek, LOG_ERROR);
        return;
    }
    if (length == 0)
        return;
    // Echo flows again: deliveries wait for it again.
    cdc->m_EchoPacingOff = false;
    // Before the capture runs (and after it stopped) the echo is not kept, but it is not left
    // in the stream either: the stream would hold it without bound, and once capture started
    // every echo block would be that much older than the captured block beside it. It is
    // counted all the same: the pairing counts frames from the stream's start.
    // A hole (no data) is silence of its length: libpulse hands the same hole back until it
    // is dropped, and the echo would stall for good.
    if (cdc->m_Started && !cdc->m_Stopped)
        cdc->storeEchoSamples(data, length);
    else
        cdc->skipEchoFrames(length);
    cdc->echoArrived(nowInFrames());
    pa_stream_drop(stream);
}
