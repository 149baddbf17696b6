/*
 * Plays host audio through a PulseAudio stream. Initialization takes the sink's channel map,
 * derives the speaker mask and a channel permutation from it, and connects a corked 16-bit 48 kHz
 * stream. From then on the server's write requests drive the data: each is served under the DSP
 * lock or queued until that lock is released, and serving it means asking the host for samples,
 * permuting them in place and handing the block to libpulse. The channel count and the permutation
 * are set before the stream connects, because the data path relies on both. Requests outside the
 * started state are dropped, so the start confirmation has to issue the first useful one itself.
 */
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "../kiv_assert.h"
#include "pa_default_ids.h"
#include "pa_device_context.h"
#include "pa_device_list.h"
#include "pa_impl.h"
#include "pa_messages.h"

namespace {

// Ends one cycle in m_ChannelReorder. It cannot be mistaken for a channel index, since a
// PulseAudio channel map holds at most 32 channels.
const uint8_t kCycleEnd = 255;

// Channel-mask bit of a server channel position; 0 for positions without a speaker (aux).
uint32_t speakerBit(pa_channel_position_t position)
{
    switch (position) {
    case PA_CHANNEL_POSITION_MONO: return SPEAKER_MONO;
    case PA_CHANNEL_POSITION_FRONT_LEFT: return SPEAKER_FRONT_LEFT;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return SPEAKER_FRONT_RIGHT;
    case PA_CHANNEL_POSITION_FRONT_CENTER: return SPEAKER_FRONT_CENTER;
    case PA_CHANNEL_POSITION_REAR_CENTER: return SPEAKER_BACK_CENTER;
    case PA_CHANNEL_POSITION_REAR_LEFT: return SPEAKER_BACK_LEFT;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return SPEAKER_BACK_RIGHT;
    case PA_CHANNEL_POSITION_LFE: return SPEAKER_LOW_FREQUENCY;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return SPEAKER_FRONT_LEFT_OF_CENTER;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return SPEAKER_FRONT_RIGHT_OF_CENTER;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return SPEAKER_SIDE_LEFT;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return SPEAKER_SIDE_RIGHT;
    case PA_CHANNEL_POSITION_TOP_CENTER: return SPEAKER_TOP_CENTER;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return SPEAKER_TOP_FRONT_LEFT;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return SPEAKER_TOP_FRONT_RIGHT;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return SPEAKER_TOP_FRONT_CENTER;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return SPEAKER_TOP_BACK_LEFT;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return SPEAKER_TOP_BACK_RIGHT;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return SPEAKER_TOP_BACK_CENTER;
    // A zero makes buildSpeakerLayout reject the whole map, not just this channel.
    default: return 0;
    }
}

} // namespace

// The channel count stays 0 until initialize() sets it. startConfirmed() and lockedCallback()
// divide by the frame size computed from it, so neither may run earlier.
RenderDeviceContext::RenderDeviceContext(const std::string& deviceId, int32_t owner, PA* pa)
    : DeviceContext(deviceId, owner, pa), m_ChannelCount(0)
{
}

RenderDeviceContext::~RenderDeviceContext() = default;

// On false the mask may hold the bits gathered so far and m_ChannelReorder still has its former
// content, so the caller must reset both, as initialize() does.
bool RenderDeviceContext::buildSpeakerLayout(const pa_channel_map& map, uint32_t* channelMask)
{
    *channelMask = 0;
    std::vector<uint32_t> deviceOrder;
    for (unsigned i = 0; i < map.channels; ++i) {
        const uint32_t bit = speakerBit(map.map[i]);
        if (!bit) {
            m_PA->log(pa_text::kUnknownSpeaker, LOG_ERROR);
            return false;
        }
        // Each speaker may occur once only: the cycle search below finds a channel by its bit, and
        // a duplicate would make that ambiguous.
        if (*channelMask & bit) {
            m_PA->log(pa_text::kSpeakerListedTwice, LOG_ERROR);
            return false;
        }
        deviceOrder.push_back(bit);
        *channelMask |= bit;
    }

    // Host channel k carries hostOrder[k]; device channel i must carry deviceOrder[i]. Each
    // cycle moves every host sample to the device channel of its speaker in one pass.
    m_ChannelReorder.clear();
    // Host frames carry their channels in ascending order of mask bit. For a device order of FL,
    // FR, BL, BR, FC, LFE, with the centre and LFE bits below the back ones, the host order is FL,
    // FR, FC, LFE, BL, BR and the list becomes 2, 4, end, 3, 5, end. Plain stereo gives an empty
    // list.
    std::vector<uint32_t> hostOrder = deviceOrder;
    std::sort(hostOrder.begin(), hostOrder.end());
    const size_t n = deviceOrder.size();
    std::vector<bool> visited(n, false);
    for (size_t a = 0; a < n; ++a) {
        if (visited[a])
            continue;
        visited[a] = true;
        if (deviceOrder[a] == hostOrder[a])
            continue;
        m_ChannelReorder.push_back(static_cast<uint8_t>(a));
        size_t cur = a;
        for (;;) {
            // The search cannot fail, as hostOrder is a permutation of deviceOrder. k is the host
            // channel whose sample belongs in device channel cur.
            const size_t k = std::find(hostOrder.begin(), hostOrder.end(), deviceOrder[cur]) - hostOrder.begin();
            m_ChannelReorder.push_back(static_cast<uint8_t>(k));
            visited[k] = true;
            // Device channel k wants the sample that host channel a held, which closes the cycle.
            // reorderChannels() has overwritten that slot by then and takes the sample from its
            // saved copy.
            if (deviceOrder[k] == hostOrder[a]) {
                m_ChannelReorder.push_back(kCycleEnd);
                break;
            }
            cur = k;
        }
    }
    return true;
}

// Works in place on interleaved frames, needing one spare sample per cycle. For the cycle 2, 4,
// end it saves channel 2, copies channel 4 into 2, then puts the saved sample into 4.
void RenderDeviceContext::reorderChannels(int16_t* samples, int32_t frames) const
{
    const size_t length = m_ChannelReorder.size();
    for (int32_t f = 0; f < frames; ++f) {
        int16_t* frame = samples + static_cast<size_t>(f) * m_ChannelCount;
        size_t i = 0;
        while (i < length) {
            const int16_t first = frame[m_ChannelReorder[i]];
            while (m_ChannelReorder[i + 1] != kCycleEnd) {
                frame[m_ChannelReorder[i]] = frame[m_ChannelReorder[i + 1]];
                ++i;
            }
            frame[m_ChannelReorder[i]] = first;
            i += 2;  // past the last index and the cycle end
        }
    }
}

int RenderDeviceContext::initialize(int32_t* channels, uint32_t* channelMask)
{
    const std::string name = streamName("render");
    const bool isDefault = m_DeviceId == kPlaybackDefaultId;
    // The map has to be looked up under a real sink name, so the default device goes through
    // m_DefaultSinkName here, while the connect below passes null and lets the server choose the
    // sink.
    pa_channel_map map =
        m_PA->m_DeviceList->getChannelMap(DEVICE_TYPE_PLAYBACK, isDefault ? m_PA->m_DefaultSinkName : m_DeviceId);
    int32_t channelCount;
    if (map.channels >= 1 && buildSpeakerLayout(map, channelMask)) {
        channelCount = map.channels;
    } else {
        *channelMask = SPEAKER_MONO;
        // A layout kept from an earlier call would index channels that a mono frame does not have.
        m_ChannelReorder.clear();
        channelCount = 1;
        pa_channel_map_init_mono(&map);
    }
    m_ChannelCount = channelCount;
    *channels = channelCount;

    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = 48000;
    spec.channels = static_cast<uint8_t>(channelCount);
    m_Stream = pa_stream_new(m_PA->m_Context, name.c_str(), &spec, &map);
    KIV_ASSERT(m_Stream);
    // The callbacks are in place before the connect, so that no state change or write request is
    // missed.
    pa_stream_set_state_callback(m_Stream, &DeviceContext::streamStateCallback, this);
    pa_stream_set_write_callback(m_Stream, &RenderDeviceContext::writeCallback, this);
    pa_stream_set_underflow_callback(m_Stream, &RenderDeviceContext::underflowCallback, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // 48000 frames/s * 0.03 s = 1440 frames, at 2 bytes a sample 2880 bytes per channel; stereo
    // gets 5760. The fields set to -1 leave the choice to the server.
    attr.tlength = static_cast<uint32_t>(channelCount * 2880);  // 30 ms
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_playback(m_Stream, isDefault ? nullptr : m_DeviceId.c_str(), &attr, flags, nullptr,
                                   nullptr) != 0) {
        m_PA->reportError(pa_context_errno(m_PA->m_Context), pa_text::kOpInitialize, LOG_ERROR);
        return KIVSB_DEVICE_INITIALIZE;
    }
    return waitForReady(isDefault ? nullptr : m_DeviceId.c_str()) ? 0 : KIVSB_DEVICE_INITIALIZE;
}

// A stream connected corked gets one write request as soon as it is ready. It finds the
// context not started and is dropped, and the server never asks again: the bytes it still
// wants are served now, as a request of their own, so that playback starts flowing.
void RenderDeviceContext::startConfirmed()
{
    size_t wanted = pa_stream_writable_size(m_Stream);
    // libpulse's error value; without this check it would be taken for an enormous request.
    if (wanted == static_cast<size_t>(-1))
        return;
    // Cut down to whole frames, which lockedCallback() asserts: in stereo, 4 bytes a frame, 11
    // writable bytes become 8.
    wanted -= wanted % (2 * static_cast<size_t>(m_ChannelCount));
    if (wanted > 0)
        serveOrDefer(DeferredRequest::Render, m_Stream, wanted, this, &RenderDeviceContext::lockedCallback);
}

// Runs on the main-loop thread, which must not wait for the DSP lock: a host thread may hold that
// one while waiting for the main-loop lock.
void RenderDeviceContext::writeCallback(pa_stream* stream, size_t nbytes, void* userData)
{
    serveOrDefer(DeferredRequest::Render, stream, nbytes, static_cast<RenderDeviceContext*>(userData),
                 &RenderDeviceContext::lockedCallback);
}

void RenderDeviceContext::lockedCallback(pa_stream* stream, size_t nbytes, void* userData)
{
    RenderDeviceContext* dc = static_cast<RenderDeviceContext*>(userData);
    KIV_ASSERT(nbytes % (2*dc->m_ChannelCount) == 0);
    // Tested when the request is served, not when it arrives, because a deferred one may come up
    // after the device has stopped.
    if (!dc->m_Started || dc->m_Stopped)
        return;
    void* data = malloc(nbytes);
    KIV_ASSERT(data);
    // Counted in frames, not single samples: 5760 bytes in stereo are 1440.
    const int32_t requested = static_cast<int32_t>(nbytes / (2 * dc->m_ChannelCount));
    kivsoundbackend_playbackParams params;
    params.owner = dc->m_Owner;
    params.starting = dc->m_Starting ? 1 : 0;
    params.samples = static_cast<int16_t*>(data);
    params.sampleCount = requested;
    const kivsoundbackend_globalCallbacks& host = dc->m_PA->m_Callbacks;
    host.playbackCallback(host.userContext, dc->m_DeviceId.c_str(), &params);
    // The host can change sampleCount, so it is clamped to 0..requested to keep the reordering
    // inside the block.
    if (!dc->m_ChannelReorder.empty())
        dc->reorderChannels(params.samples, std::max(0, std::min(params.sampleCount, requested)));
    const int32_t samplesWritten = requested;
    KIV_ASSERT(static_cast<size_t>(samplesWritten*2*dc->m_ChannelCount) <= nbytes);
    // On success libpulse owns the block and releases it through the free passed here, so it must
    // not be touched afterwards.
    if (pa_stream_write(stream, data, static_cast<size_t>(samplesWritten) * 2 * dc->m_ChannelCount, free, 0,
                        PA_SEEK_RELATIVE) != 0) {
        // A refused write never took the block over.
        free(data);
        dc->m_PA->reportError(pa_context_errno(dc->m_PA->m_Context), pa_text::kOpStreamWrite,
                              LOG_ERROR);
    }
}

// Passes the device id as it stands, even for the default device; PA::sinkOf() maps such an id to
// its sink. The main-loop lock that noteEchoFeedUnderflow() needs is already held, as in every
// library callback.
void RenderDeviceContext::underflowCallback(pa_stream*, void* userData)
{
    RenderDeviceContext* dc = static_cast<RenderDeviceContext*>(userData);
    dc->m_PA->noteEchoFeedUnderflow(dc->m_DeviceId);
    dc->noteStreamFault(Underflow);
}
