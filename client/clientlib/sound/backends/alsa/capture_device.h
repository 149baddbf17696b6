#ifndef ALSA_CAPTURE_DEVICE_H
#define ALSA_CAPTURE_DEVICE_H

#include <pthread.h>

#include "device_context.h"

// A capture device: reads what the PCM recorded and hands it to the host together with the
// echo audio of the playback device it is associated with.
class CaptureDeviceContext : public DeviceContext {
public:
    CaptureDeviceContext(const std::string& deviceId, uint32_t owner, ALSA* alsa);
    ~CaptureDeviceContext() override;

    void processLoop() override;
    int startStream() override;
    bool afterRecovery(int err) override;
    int initialize(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned* channelMask) override;

    // The echo association; echoOwner receives the owner value of the echo records.
    int setAECDevice(const char* playbackDeviceId, uint32_t* echoOwner);
    void clearAECDevice();
    // A copy of the association, taken under m_AecLock.
    std::string aecDeviceId();

    std::string m_AecDeviceId;
    pthread_mutex_t m_AecLock;

private:
    // Reads the whole block, recovering on the way; false when the loop must end.
    bool readBlock(int16_t* block, snd_pcm_uframes_t frames);
    // Hands one block to the host with its echo; false when the loop must end.
    bool deliver(int16_t* block, snd_pcm_sframes_t frames);
    // When the first frame of a block of `frames` just read was captured (monotonic
    // seconds), or EchoBuffer::kNoTime when the PCM cannot say; *paceTime is when it was read,
    // less the block's length (kNoTime with it).
    double captureTimeOf(snd_pcm_sframes_t frames, double* paceTime);

    bool m_AecLockCreated;
};

#endif
