#ifndef PA_CAPTURE_RINGS_H
#define PA_CAPTURE_RINGS_H

#include <stddef.h>
#include <string.h>
#include <stdint.h>

#include <algorithm>

#include "../kivsoundbackend.h"

// The two rings of a capture device: the captured mono samples and the echo frames of the
// associated sink's monitor, with the delivery rule that ties them together. Pure bookkeeping,
// no library calls, so that it can be checked on its own. Callers hold the main-loop lock.
class CaptureRings {
public:
    // 100 ms of mono samples at 48 kHz.
    static const int32_t kRingSamples = 4800;
    static const int32_t kRingBytes = kRingSamples * 2;
    // The newest 10 ms always stay behind, so that the host never sees the tail of a block
    // whose echo has not arrived yet.
    static const int32_t kReserve = 480;
    // Deliveries without echo data after which deliveries no longer wait for echo frames.
    static const int32_t kMaxCapturesWithoutEcho = 10;
    static const int32_t kTrimWindow = 400;
    static const int32_t kTrimStart = 200;
    static const int32_t kNoMinimum = 1000000;

    CaptureRings();
    virtual ~CaptureRings();

    // Appends len bytes of recorded samples; only the first kRingBytes of a longer fragment are
    // kept, and the oldest samples make room.
    void storeNewSamples(const void* data, size_t len);
    // Hands everything but the reserve to deliverToHost, paced by the echo frames held.
    void deliverStoredSamples();
    // Capture trim window: samples that stayed through a whole window above the reserve go.
    void trackRingFill();

    // The echo ring (pa_echo.cpp): sized for 100 ms of frames of the given channel count, and
    // fed with what the echo stream recorded.
    void resizeEchoRing(int32_t channels);
    void storeEchoSamples(const void* data, size_t len);

    void dropRingFrames(int32_t count);
    bool getEchoSamples(int32_t wanted, kivsoundbackend_captureParams* echo, bool* needsRelease);
    void dropEchoFrames(int32_t count, bool track);

    bool m_EchoActive;
    bool m_EchoPacingOff;
    int32_t m_CapturesWithoutEcho;
    int32_t m_EchoAssociation;
    uint8_t* m_EchoBuffer;
    int32_t m_EchoBufferSize;
    int32_t m_EchoFrames;
    int32_t m_EchoReadPos;
    int32_t m_EchoTrimCount;
    int32_t m_EchoMinFill;
    int32_t m_EchoChannelCount;
    int16_t m_Ring[kRingSamples];
    int32_t m_RingFrames;
    int32_t m_RingReadPos;
    int32_t m_RingTrimCount;
    int32_t m_RingMinFill;

protected:
    // One delivery: count captured samples and the echo record (null when there is none).
    virtual void deliverToHost(const int16_t* samples, int32_t count, const kivsoundbackend_captureParams* echo) = 0;
    // Memory for the copy of a block that wraps around a ring's end; may return null.
    virtual void* allocateCopy(size_t bytes);

private:
    // Appends the whole frames of data to a ring of ringBytes that holds `frames` frames from
    // `readPos` on; room is made first by dropOldest(frame count), which moves those two. Of an
    // oversized fragment only the first ring's worth is kept. Returns the frames appended.
    template <typename DropOldest>
    static int32_t appendWholeFrames(uint8_t* ring, size_t ringBytes, size_t frameBytes, const int32_t& readPos,
                                     const int32_t& frames, const void* data, size_t len, DropOldest dropOldest)
    {
        len = std::min(len, ringBytes);
        len -= len % frameBytes;
        if (len == 0)
            return 0;  // nothing whole to place (and an empty fragment may come without data)
        const size_t freeBytes = ringBytes - frameBytes * static_cast<size_t>(frames);
        if (len > freeBytes)
            dropOldest(static_cast<int32_t>((len - freeBytes) / frameBytes));
        size_t w = (static_cast<size_t>(readPos) + static_cast<size_t>(frames)) * frameBytes;
        if (w >= ringBytes)
            w -= ringBytes;
        const size_t first = std::min(len, ringBytes - w);
        memcpy(ring + w, data, first);
        if (len > first)
            memcpy(ring, static_cast<const uint8_t*>(data) + first, len - first);
        return static_cast<int32_t>(len / frameBytes);
    }

    int32_t echoCapacityFrames() const;
};

#endif
