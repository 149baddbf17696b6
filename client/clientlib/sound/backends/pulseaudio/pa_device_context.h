#ifndef PA_DEVICE_CONTEXT_H
#define PA_DEVICE_CONTEXT_H

#include <pulse/pulseaudio.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "../fault_log_limiter.h"
#include "../kivsoundbackend.h"
#include "pa_capture_rings.h"

class PA;

// One open device of the pulse backend and its stream. Every member is read and written with
// the main-loop lock held: by host calls (the DSP lock includes it) and by library callbacks.
class DeviceContext {
public:
    DeviceContext(const std::string& deviceId, int32_t owner, PA* pa);
    virtual ~DeviceContext();

    virtual void closeStream();
    virtual int initialize(int32_t* channels, uint32_t* channelMask) = 0;
    virtual int start();
    virtual int stop();

    // Kinds of stream fault the server reports, each noted in the host's log at most about
    // once a second per stream, with the number held back since the last note.
    enum StreamFault { Underflow, Overflow, kStreamFaultKinds };
    void noteStreamFault(StreamFault fault);
    static const char* faultName(StreamFault fault);
    // At a stop: the faults of each kind held back since their last note, which no later
    // note would tell.
    void noteHeldBackFaults();

    void waitWhileBusy();
    bool canDelete() const;
    const char* getDeviceName() const;

    std::string m_DeviceId;
    int32_t m_Owner;
    pa_stream* m_Stream;
    uint32_t m_StreamIndex;
    PA* m_PA;
    bool m_Initialized;
    bool m_Starting;
    bool m_Started;
    bool m_Stopping;
    bool m_Stopped;
    bool m_Closed;
    bool m_Busy;
    bool m_DeleteRequested;
    int32_t m_Waiters;
    FaultLogLimiter m_FaultNotes[kStreamFaultKinds];

protected:
    // Stream name shown by the server: id, "render" or "capture", owner as unsigned decimal.
    std::string streamName(const char* role) const;
    // Waits on the main loop until the stream has left its connecting states, for a limited
    // time; true when ready, and on the device asked for when one was named.
    bool waitForReady(const char* requestedDevice);
    // The uncork was confirmed by the server.
    virtual void startConfirmed() {}
    // Serves a data request at once when the DSP mutex is free, otherwise queues it for
    // PA::unlock. Never blocks: it runs on the main-loop thread.
    static void serveOrDefer(int type, pa_stream* stream, size_t nbytes, DeviceContext* dc,
                             void (*lockedCallback)(pa_stream*, size_t, void*));

    static void streamStateCallback(pa_stream* stream, void* userData);
    static void startSuccessCallback(pa_stream* stream, int success, void* userData);
    static void stopSuccessCallback(pa_stream* stream, int success, void* userData);

private:
    DeviceContext(const DeviceContext&) = delete;
    DeviceContext& operator=(const DeviceContext&) = delete;

    // Cork or uncork and wait for the server's answer, for a limited time; true when it came.
    bool corkAndWait(int cork, pa_stream_success_cb_t callback);
    // Waits on the main loop until done() holds, at most limitUsec; true when it held.
    template <typename Done>
    bool waitOnMainLoop(pa_usec_t limitUsec, Done done);
};

class RenderDeviceContext : public DeviceContext {
public:
    RenderDeviceContext(const std::string& deviceId, int32_t owner, PA* pa);
    ~RenderDeviceContext() override;

    int initialize(int32_t* channels, uint32_t* channelMask) override;

    static void lockedCallback(pa_stream* stream, size_t nbytes, void* userData);
    void reorderChannels(int16_t* samples, int32_t frames) const;
    bool buildSpeakerLayout(const pa_channel_map& map, uint32_t* channelMask);

    int32_t m_ChannelCount;
    std::vector<uint8_t> m_ChannelReorder;

protected:
    void startConfirmed() override;

private:
    static void writeCallback(pa_stream* stream, size_t nbytes, void* userData);
    static void underflowCallback(pa_stream* stream, void* userData);
};

// libpulse's monotonic clock in frames at 48 kHz: when a capture or echo fragment arrived.
int64_t nowInFrames();

class CaptureDeviceContext : public DeviceContext, public CaptureRings {
public:
    CaptureDeviceContext(const std::string& deviceId, int32_t owner, PA* pa);
    ~CaptureDeviceContext() override;

    void closeStream() override;
    int initialize(int32_t* channels, uint32_t* channelMask) override;

    static void lockedCallback(pa_stream* stream, size_t nbytes, void* userData);

    // The echo reference (pa_echo.cpp).
    int setAECDevice(std::string sinkName, int32_t* channels, uint32_t* echoOwner);
    int closeEchoStream();

    pa_stream* m_EchoStream;
    // The playback device id whose sink's monitor m_EchoStream records; empty without one.
    std::string m_EchoSinkId;

protected:
    void deliverToHost(const int16_t* samples, int32_t count, const kivsoundbackend_captureParams* echo) override;
    void pairingChanged(const char* why, int64_t slipFrames, double leadMs) override;
    void startConfirmed() override;

private:
    static void readCallback(pa_stream* stream, size_t nbytes, void* userData);
    static void overflowCallback(pa_stream* stream, void* userData);
    // One estimate of the echo pairing from both streams' delay reports, when both have been
    // updated since the last one; asks for the next updates when due (pa_capture.cpp).
    void observeEchoDelays();

    // Timestamps (us) of the timing updates of each stream that the last estimate used, and
    // the capture count when updates were last asked for.
    uint64_t m_CaptureTimingUsed;
    uint64_t m_EchoTimingUsed;
    int64_t m_TimingAskedAt;
};

#endif
