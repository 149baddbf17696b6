#ifndef PA_IMPL_H
#define PA_IMPL_H

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <stdint.h>

#include <atomic>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "../host_callbacks.h"
#include "../kivsoundbackend.h"
#include "pa_default_ids.h"

class DeviceContext;
class CaptureDeviceContext;
class PA_DeviceList;

// A data request that a stream callback could not serve because the host held the DSP lock.
// The node holds one reference on its stream until it is served or discarded.
struct DeferredRequest {
    enum { Render = 0, Capture = 1 };
    int type;
    pa_stream* stream;
    size_t nbytes;
    DeviceContext* context;  // not owned
};

// The backend object behind one handle of pulse_backend.
//
// Lock order: m_DSPMutex, then the main-loop lock. Library callbacks run on the main-loop
// thread with the main-loop lock held and only ever try m_DSPMutex; what they cannot serve
// waits in m_DeferredRequests for unlock(). The maps and the request list are guarded by the
// main-loop lock.
class PA {
public:
    explicit PA(const kivsoundbackend_globalCallbacks* callbacks);
    virtual ~PA();

    // The DSP lock: m_DSPMutex together with the main-loop lock.
    void lock();
    void unlock();

    void log(const char* message, int level);
    void reportError(int error, const char* operation, int level);

    // Device operations; the host calls them with the DSP lock held.
    int openDevice(char deviceType, const char* deviceId, uint32_t owner, int32_t* channels,
                   int32_t* bitsPerSample, int32_t* samplesPerSecond, uint32_t* channelMask);
    int startDevice(char deviceType, const char* deviceId, uint32_t owner);
    int stopDevice(char deviceType, const char* deviceId, uint32_t owner);
    int closeDevice(char deviceType, const char* deviceId, uint32_t owner);
    int associateAECDevice(const char* captureDeviceId, const char* playbackDeviceId, uint32_t owner,
                           int32_t* channels, int32_t* bitsPerSample, int32_t* samplesPerSecond,
                           uint32_t* echoOwner);

    // Without the DSP lock.
    static int getDefaultDevice(char deviceType, kivsoundbackend_deviceIdAndName* result);
    int enumDevices(char deviceType, kivsoundbackend_enumCallback callback, void* userData);
    int waitForConnection(int limitMs);
    bool readyForEnumeration() const;

    // Releases a context that has left m_OpenDevices (main-loop lock held).
    void deleteDevice(DeviceContext* context);
    // Discards the queued requests of one context; the others keep their order.
    void dropDeferredRequests(DeviceContext* context);

    // Echo (monitor) stream callbacks; user data is the PA object.
    static void echoStateCallback(pa_stream* stream, void* userData);
    static void echoReadCallback(pa_stream* stream, size_t nbytes, void* userData);
    // Ends a stream of ours whose other callbacks the caller has cleared: disconnected and
    // released now, or once the server has confirmed it (see m_UnconfirmedClosedStreams).
    // Main-loop lock held.
    void releaseStream(pa_stream* stream);
    // See m_UnconfirmedClosedStreams; user data is the PA object.
    static void closedStreamStateCallback(pa_stream* stream, void* userData);
    // A playback stream on playbackId's sink ran dry: the echo streams on that sink's monitor
    // are told (main-loop lock held).
    void noteEchoFeedUnderflow(const std::string& playbackId);
    // The sink a playback device id names: the default device's is the server's default sink.
    const std::string& sinkOf(const std::string& playbackId) const
    {
        return playbackId == kPlaybackDefaultId ? m_DefaultSinkName : playbackId;
    }

    // The host's callbacks behind their guards; m_Callbacks is the guarded record, which every
    // part of the backend calls as it would the host's own.
    kiv::HostCallbacks m_HostCallbacks;
    kivsoundbackend_globalCallbacks m_Callbacks;
    pa_threaded_mainloop* m_MainLoop;
    pa_context* m_Context;
    // Written on the main-loop thread, polled without a lock by waitForConnection.
    std::atomic<bool> m_Connected;
    std::map<std::string, DeviceContext*> m_OpenDevices[2];
    std::map<uint32_t, DeviceContext*> m_ClosingDevices[2];
    std::map<uint32_t, CaptureDeviceContext*> m_EchoStreams;
    // Streams closed before the server had confirmed them (an echo association ended right
    // after it was made, an open that timed out). libpulse cannot delete a stream until then
    // (the disconnect fails, and the server's stream would go on recording until the
    // connection ends): each is deleted once it is ready, or dropped once it failed. Each
    // entry holds the plug-in's reference.
    std::vector<pa_stream*> m_UnconfirmedClosedStreams;
    pthread_mutex_t m_DSPMutex;
    std::list<DeferredRequest> m_DeferredRequests;
    PA_DeviceList* m_DeviceList;
    std::string m_DefaultSinkName;
    // The server runs a graph in quanta (PipeWire's pulse server): the echo pairing keeps a
    // wider lead there (see CaptureRings::kGraphLeadMarginFrames). Main-loop lock.
    bool m_GraphServer = false;

private:
    PA(const PA&) = delete;
    PA& operator=(const PA&) = delete;

    void serveDeferredRequests();
    // Open device of a valid direction, or null.
    DeviceContext* findOpenDevice(char deviceType, const char* deviceId);
    int findOwnedDevice(char deviceType, const char* deviceId, uint32_t owner, DeviceContext** found);
    int runOnDevice(char deviceType, const char* deviceId, uint32_t owner, int (DeviceContext::*operation)());
    void releaseLeftovers();
    bool connectWithRetries();
    void handleSubscriptionEvent(pa_subscription_event_type_t type, uint32_t index);

    static void contextStateCallback(pa_context* context, void* userData);
    static void serverInfoCallback(pa_context* context, const pa_server_info* info, void* userData);
    static void subscribeCallback(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                                  void* userData);
    static void subscribeSuccessCallback(pa_context* context, int success, void* userData);
};

#endif
