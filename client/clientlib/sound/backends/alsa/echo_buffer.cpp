#include "echo_buffer.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "../kiv_assert.h"

namespace {

// A reader overrun this many times in a row is restarted instead of trimmed once more: a
// reader that keeps falling behind is better served by a fresh start than by a ring that
// keeps dropping its oldest frames.
const int32_t kOverrunsBeforeResync = 50;

} // namespace

EchoBuffer::EchoBuffer(unsigned playbackBufferSize, uint32_t frameBytes, unsigned periodSize)
    : m_Buffer(nullptr),
      m_BufferSize(2 * playbackBufferSize),
      m_FrameBytes(frameBytes),
      m_Delay(std::min(periodSize, playbackBufferSize)),
      m_PlaybackBufferSize(playbackBufferSize),
      m_Pending(0),
      m_PlaybackWritePos(0)
{
    m_Buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(m_BufferSize) * m_FrameBytes));
    KIV_ASSERT(m_Buffer);
}

EchoBuffer::~EchoBuffer()
{
    free(m_Buffer);
}

unsigned EchoBuffer::copyIn(unsigned position, const uint8_t* source, unsigned frames)
{
    const unsigned first = std::min(frames, m_BufferSize - position);
    memcpy(m_Buffer + static_cast<size_t>(position) * m_FrameBytes, source, static_cast<size_t>(first) * m_FrameBytes);
    if (first < frames) {
        memcpy(m_Buffer, source + static_cast<size_t>(first) * m_FrameBytes,
               static_cast<size_t>(frames - first) * m_FrameBytes);
        return frames - first;
    }
    position += frames;
    return position == m_BufferSize ? 0 : position;
}

unsigned EchoBuffer::copyOut(unsigned position, uint8_t* target, unsigned frames) const
{
    const unsigned first = std::min(frames, m_BufferSize - position);
    memcpy(target, m_Buffer + static_cast<size_t>(position) * m_FrameBytes, static_cast<size_t>(first) * m_FrameBytes);
    if (first < frames) {
        memcpy(target + static_cast<size_t>(first) * m_FrameBytes, m_Buffer,
               static_cast<size_t>(frames - first) * m_FrameBytes);
        return frames - first;
    }
    position += frames;
    return position == m_BufferSize ? 0 : position;
}

void EchoBuffer::storeNewSamples(const kivsoundbackend_playbackParams* params)
{
    if (params->sampleCount <= 0)
        return;
    // The render thread never writes more than its PCM buffer holds; a larger block would
    // overwrite frames that readers still own.
    KIV_ASSERT(static_cast<unsigned int>(params->sampleCount) <= m_PlaybackBufferSize);
    const unsigned frames = static_cast<unsigned>(params->sampleCount);

    m_PlaybackWritePos = copyIn(m_PlaybackWritePos, reinterpret_cast<const uint8_t*>(params->samples), frames);
    KIV_ASSERT(m_PlaybackWritePos <=m_BufferSize);

    m_Pending += frames;
    if (m_Pending <= m_Delay)
        return;
    const unsigned released = m_Pending - m_Delay;
    m_Pending = m_Delay;
    for (auto info = m_Captures.begin(); info != m_Captures.end(); ++info) {
        CaptureReadInfo& reader = info->second;
        reader.m_CaptureAvailable += released;
        if (reader.m_CaptureAvailable <= m_PlaybackBufferSize)
            continue;
        if (++reader.m_OverrunCount > kOverrunsBeforeResync) {
            reader.m_OverrunCount = 0;
            resyncCapture(info->first);
            continue;
        }
        const unsigned excess = reader.m_CaptureAvailable - m_PlaybackBufferSize;
        reader.m_CaptureAvailable = m_PlaybackBufferSize;
        reader.m_CaptureReadPos += excess;
        if (reader.m_CaptureReadPos >= m_BufferSize)
            reader.m_CaptureReadPos -= m_BufferSize;
        KIV_ASSERT(info->second.m_CaptureReadPos <=m_BufferSize);
    }
}

void EchoBuffer::getSamples(const std::string& captureId, kivsoundbackend_captureParams* params, unsigned wanted)
{
    params->samples = nullptr;
    params->sampleCount = 0;
    auto info = m_Captures.find(captureId);
    if (info == m_Captures.end()) {
        // A new reader starts now; it gets frames from the next release on.
        resyncCapture(captureId);
        return;
    }
    CaptureReadInfo& reader = info->second;
    const unsigned frames = std::min(wanted, reader.m_CaptureAvailable);
    if (frames == 0)
        return;
    int16_t* block = static_cast<int16_t*>(malloc(static_cast<size_t>(frames) * m_FrameBytes));
    if (!block)
        return;  // no echo for this block; the frames stay for the next one
    reader.m_CaptureReadPos = copyOut(reader.m_CaptureReadPos, reinterpret_cast<uint8_t*>(block), frames);
    KIV_ASSERT(info->second.m_CaptureReadPos <=m_BufferSize);
    reader.m_CaptureAvailable -= frames;
    params->samples = block;
    params->sampleCount = static_cast<int32_t>(frames);
}

void EchoBuffer::reset()
{
    m_Pending = 0;
    m_PlaybackWritePos = 0;
    for (auto& info : m_Captures) {
        info.second.m_CaptureAvailable = 0;
        info.second.m_CaptureReadPos = 0;
    }
}

void EchoBuffer::resyncCapture(const std::string& captureId)
{
    CaptureReadInfo& reader = m_Captures[captureId];
    reader.m_CaptureAvailable = 0;
    reader.m_CaptureReadPos =
        m_PlaybackWritePos >= m_Pending ? m_PlaybackWritePos - m_Pending : m_PlaybackWritePos + m_BufferSize - m_Pending;
}

int32_t EchoBuffer::overrunCount(const std::string& captureId) const
{
    auto info = m_Captures.find(captureId);
    return info == m_Captures.end() ? -1 : info->second.m_OverrunCount;
}
