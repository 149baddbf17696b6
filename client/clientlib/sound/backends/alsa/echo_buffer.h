#ifndef ALSA_ECHO_BUFFER_H
#define ALSA_ECHO_BUFFER_H

#include <stdint.h>

#include <map>
#include <string>

#include "../kivsoundbackend.h"

// A copy of what one playback device wrote, for the capture devices that use it as their
// echo reference: a ring of frames with one read position per capture device. The newest
// period is held back from readers, so the echo trails the playback by one period.
//
// Not thread-safe: every call is made under the owning device's echo lock.
class EchoBuffer {
public:
    struct CaptureReadInfo {
        unsigned m_CaptureAvailable = 0;
        unsigned m_CaptureReadPos = 0;
        int32_t m_OverrunCount = 0;
    };

    // playbackBufferSize and periodSize in frames, frameBytes the size of one frame.
    EchoBuffer(unsigned playbackBufferSize, uint32_t frameBytes, unsigned periodSize);
    ~EchoBuffer();

    // Stores sampleCount frames, at most the PCM buffer size.
    void storeNewSamples(const kivsoundbackend_playbackParams* params);
    // Up to wanted frames for this reader in a new block (malloc; the caller frees it), or a
    // null block and 0 frames. The record's owner is left alone.
    void getSamples(const std::string& captureId, kivsoundbackend_captureParams* params, unsigned wanted);
    // Forgets all buffered audio.
    void reset();
    // Restarts one reader at the current position, creating it if needed.
    void resyncCapture(const std::string& captureId);

    // The reader's overrun count, -1 if there is no such reader (for diagnostics and tests).
    int32_t overrunCount(const std::string& captureId) const;

private:
    EchoBuffer(const EchoBuffer&) = delete;
    EchoBuffer& operator=(const EchoBuffer&) = delete;

    // Copies frames between the ring and a block, splitting at the ring's end; returns the
    // position after them.
    unsigned copyIn(unsigned position, const uint8_t* source, unsigned frames);
    unsigned copyOut(unsigned position, uint8_t* target, unsigned frames) const;

    uint8_t* m_Buffer;
    unsigned m_BufferSize;
    uint32_t m_FrameBytes;
    uint32_t m_Delay;
    unsigned m_PlaybackBufferSize;
    unsigned m_Pending;
    unsigned m_PlaybackWritePos;
    std::map<std::string, CaptureReadInfo> m_Captures;
};

#endif
