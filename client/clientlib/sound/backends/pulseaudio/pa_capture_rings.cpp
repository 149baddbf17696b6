#include "pa_capture_rings.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "../kiv_assert.h"

CaptureRings::CaptureRings()
    : m_EchoActive(false),
      m_EchoPacingOff(false),
      m_CapturesWithoutEcho(0),
      m_EchoAssociation(0),
      m_EchoBuffer(nullptr),
      m_EchoBufferSize(0),
      m_EchoFrames(0),
      m_EchoReadPos(0),
      m_EchoTrimCount(kTrimStart),
      m_EchoMinFill(kNoMinimum),
      m_EchoChannelCount(0),
      m_RingFrames(0),
      m_RingReadPos(0),
      m_RingTrimCount(kTrimStart),
      m_RingMinFill(kNoMinimum)
{
}

CaptureRings::~CaptureRings()
{
    free(m_EchoBuffer);
}

void* CaptureRings::allocateCopy(size_t bytes)
{
    return malloc(bytes);
}

void CaptureRings::storeNewSamples(const void* data, size_t len)
{
    m_RingFrames += appendWholeFrames(reinterpret_cast<uint8_t*>(m_Ring), kRingBytes, sizeof(int16_t), m_RingReadPos,
                                      m_RingFrames, data, len, [this](int32_t count) { dropRingFrames(count); });
}

void CaptureRings::deliverStoredSamples()
{
    if (m_RingFrames <= kReserve)
        return;
    int32_t count = m_RingFrames - kReserve;
    if (m_EchoActive && !m_EchoPacingOff) {
        if (++m_CapturesWithoutEcho > kMaxCapturesWithoutEcho)
            m_EchoPacingOff = true;
        else
            count = std::min(count, m_EchoFrames);
    }
    if (count <= 0)
        return;

    const int16_t* block = m_Ring + m_RingReadPos;
    int16_t* copy = nullptr;
    if (m_RingReadPos + count > kRingSamples) {
        const int32_t first = kRingSamples - m_RingReadPos;
        copy = static_cast<int16_t*>(allocateCopy(2 * static_cast<size_t>(count)));
        if (copy) {
            memcpy(copy, m_Ring + m_RingReadPos, 2 * static_cast<size_t>(first));
            memcpy(copy + first, m_Ring, 2 * static_cast<size_t>(count - first));
            block = copy;
        } else {
            // Without memory for the copy, the host gets the samples up to the ring's end in
            // place; the rest stays in the ring, in order, for the next delivery.
            count = first;
        }
    }

    kivsoundbackend_captureParams echo;
    bool echoNeedsRelease = false;
    if (getEchoSamples(count, &echo, &echoNeedsRelease)) {
        deliverToHost(block, count, &echo);
        if (echoNeedsRelease)
            free(echo.samples);
        dropEchoFrames(echo.sampleCount, true);
    } else {
        deliverToHost(block, count, nullptr);
    }
    free(copy);
    dropRingFrames(count);
}

void CaptureRings::trackRingFill()
{
    m_RingMinFill = std::min(m_RingMinFill, m_RingFrames);
    if (++m_RingTrimCount > kTrimWindow) {
        const int32_t excess = m_RingMinFill - kReserve;
        if (excess > 0)
            dropRingFrames(excess);
        m_RingMinFill = kNoMinimum;
        m_RingTrimCount = 0;
    }
}

void CaptureRings::dropRingFrames(int32_t count)
{
    if (count <= 0)
        return;
    KIV_ASSERT(count <= m_RingFrames);
    m_RingReadPos += count;
    if (m_RingReadPos >= kRingSamples)
        m_RingReadPos -= kRingSamples;
    m_RingFrames -= count;
}

int32_t CaptureRings::echoCapacityFrames() const
{
    return m_EchoChannelCount > 0 ? m_EchoBufferSize / (2 * m_EchoChannelCount) : 0;
}

bool CaptureRings::getEchoSamples(int32_t wanted, kivsoundbackend_captureParams* echo, bool* needsRelease)
{
    int32_t n = std::min(m_EchoFrames, wanted);
    echo->owner = m_EchoAssociation;
    echo->sampleCount = n;
    *needsRelease = false;
    if (n <= 0) {
        echo->sampleCount = 0;
        echo->samples = nullptr;
        return false;
    }
    const size_t frameBytes = 2 * static_cast<size_t>(m_EchoChannelCount);
    const size_t readOffset = static_cast<size_t>(m_EchoReadPos) * frameBytes;
    uint8_t* start = m_EchoBuffer + readOffset;
    if (readOffset + n * frameBytes > static_cast<size_t>(m_EchoBufferSize)) {
        const size_t first = m_EchoBufferSize - readOffset;
        uint8_t* copy = static_cast<uint8_t*>(allocateCopy(n * frameBytes));
        if (copy) {
            memcpy(copy, start, first);
            memcpy(copy + first, m_EchoBuffer, n * frameBytes - first);
            echo->samples = reinterpret_cast<int16_t*>(copy);
            *needsRelease = true;
            return true;
        }
        // As for the captured block: the frames up to the ring's end, in place; the caller
        // drops only what the record holds.
        n = echoCapacityFrames() - m_EchoReadPos;
        echo->sampleCount = n;
    }
    echo->samples = reinterpret_cast<int16_t*>(start);
    return true;
}

void CaptureRings::dropEchoFrames(int32_t count, bool track)
{
    if (count > 0) {
        KIV_ASSERT(count <= m_EchoFrames);
        m_EchoReadPos += count;
        const int32_t capacity = echoCapacityFrames();
        if (m_EchoReadPos >= capacity)
            m_EchoReadPos -= capacity;
        m_EchoFrames -= count;
    }
    if (track) {
        m_EchoMinFill = std::min(m_EchoMinFill, m_EchoFrames);
        if (++m_EchoTrimCount > kTrimWindow) {
            if (m_EchoMinFill > 0)
                dropEchoFrames(m_EchoMinFill, false);
            m_EchoTrimCount = 0;
            m_EchoMinFill = kNoMinimum;
        }
    }
}
