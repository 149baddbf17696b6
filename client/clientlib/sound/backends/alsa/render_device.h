#ifndef ALSA_RENDER_DEVICE_H
#define ALSA_RENDER_DEVICE_H

#include <pthread.h>

#include "device_context.h"
#include "surround_layout.h"

class EchoBuffer;

// A playback device: asks the host for blocks, plays them and keeps a copy for echo
// cancellation in its EchoBuffer.
class RenderDeviceContext : public DeviceContext {
public:
    RenderDeviceContext(const std::string& deviceId, uint32_t owner, ALSA* alsa);
    ~RenderDeviceContext() override;

    void processLoop() override;
    int startStream() override;
    bool afterRecovery(int err) override;
    int initialize(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned* channelMask) override;

    pthread_mutex_t m_EchoLock;
    EchoBuffer* m_EchoBuffer;
    ReorderFunction m_Reorder;

private:
    // Writes the whole block, recovering on the way; false when the loop must end.
    bool writeBlock(const int16_t* block, snd_pcm_uframes_t frames);
    // Keeps the block about to be written as echo reference, stamped with when it will be
    // heard.
    void storeEcho(const kivsoundbackend_playbackParams* params);

    bool m_EchoLockCreated;
};

#endif
