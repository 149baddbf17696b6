#include "pa_impl.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <typeinfo>

#include "../device_type.h"
#include "../kiv_assert.h"
#include "pa_default_ids.h"
#include "pa_device_context.h"
#include "pa_device_list.h"
#include "pa_messages.h"

PA::PA(const kivsoundbackend_globalCallbacks* callbacks)
    : m_HostCallbacks(*callbacks),
      m_Callbacks(m_HostCallbacks.record()), m_MainLoop(nullptr), m_Context(nullptr), m_Connected(false), m_DeviceList(nullptr)
{
    const int res = pthread_mutex_init(&m_DSPMutex, nullptr);
    KIV_ASSERT(!res);

    m_MainLoop = pa_threaded_mainloop_new();
    if (!m_MainLoop)
        return;

    // Connected before the main loop runs: until then the context may be used without the
    // main-loop lock, and nothing of it reaches this object before the device list is there.
    if (!connectWithRetries())
        return;
    pa_context_set_state_callback(m_Context, &PA::contextStateCallback, this);
    pa_context_set_subscribe_callback(m_Context, &PA::subscribeCallback, this);

    // Before the main loop starts, so that the server's first answers find the list. Once the
    // loop runs it knows this object, and no exception may leave the constructor.
    try {
        m_DeviceList = new PA_DeviceList(&m_Callbacks, m_MainLoop, m_Context);
    } catch (...) {
        m_DeviceList = nullptr;
    }
    const char* failure = nullptr;
    if (!m_DeviceList)
        failure = pa_text::kDeviceListFailed;
    else if (pa_threaded_mainloop_start(m_MainLoop) != 0)
        failure = pa_text::kMainLoopStartFailed;
    if (failure) {
        delete m_DeviceList;
        m_DeviceList = nullptr;
        pa_context_set_state_callback(m_Context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_Context, nullptr, nullptr);
        pa_context_disconnect(m_Context);
        pa_context_unref(m_Context);
        m_Context = nullptr;
        log(failure, LOG_ERROR);
    }
}

namespace {

// A server refuses connections while its listen queue is full: a host that creates many
// objects at once (fifty in a burst) would see a part of them fail although the server is
// there. A refused connect is tried again after a short pause that doubles up to a cap, with a
// jitter so that the refused ones do not come back together; with no server at all the
// connect does not fail (it waits in the background), so this never delays that case.
// The queue drains only when the server gets the processor: on a loaded two-core machine a
// burst of fifty saw a part refused for over 400 ms, so the attempts span about two seconds.
const int kConnectAttempts = 12;
const long kFirstPauseNs = 10 * 1000 * 1000;     // 10, 20, 40, 80, 160 ms, then 250 ms: 1.8 s in
const long kLongestPauseNs = 250 * 1000 * 1000;  // all, plus a jitter of up to half of each pause

void pauseBeforeAttempt(int attempt)
{
    const long base = std::min(kFirstPauseNs << std::min(attempt - 1, 5), kLongestPauseNs);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec remaining = {0, base + now.tv_nsec % (base / 2)};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

} // namespace

// Makes m_Context and connects it, trying again while the server refuses; the main loop does
// not run yet. False (m_Context null, the reason logged) when no attempt got through.
bool PA::connectWithRetries()
{
    int error = 0;
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        if (attempt > 0)
            pauseBeforeAttempt(attempt);
        pa_proplist* pl = pa_proplist_new();
        KIV_ASSERT(pl);
        pa_proplist_sets(pl, PA_PROP_MEDIA_ROLE, "phone");
        pa_proplist_sets(pl, PA_PROP_MEDIA_ICON_NAME, "kivora");
        m_Context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_MainLoop), "Kivora", pl);
        pa_proplist_free(pl);
        if (!m_Context)
            return false;
        if (pa_context_connect(m_Context, nullptr, PA_CONTEXT_NOFAIL, nullptr) == 0)
            return true;
        // A context that failed once cannot connect again: the next attempt makes a new one.
        error = pa_context_errno(m_Context);
        pa_context_unref(m_Context);
        m_Context = nullptr;
    }
    reportError(error, pa_text::kOpContextConnect, LOG_ERROR);
    log(pa_text::kContextConnectFailed, LOG_ERROR);
    return false;
}

PA::~PA()
{
    PA_DeviceList* deviceList = m_DeviceList;
    if (m_Context) {
        pa_threaded_mainloop_lock(m_MainLoop);
        pa_context_set_state_callback(m_Context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_Context, nullptr, nullptr);
        // A server-info answer still on its way must not reach the list while it is being
        // destroyed: the callback finds no list once this is null.
        m_DeviceList = nullptr;
        pa_threaded_mainloop_unlock(m_MainLoop);
    }
    // First, while the main loop still runs: its thread may be waiting on a server query.
    // (Without a context no callback can reach the member; with one it was nulled above.)
    delete deviceList;
    if (m_Context) {
        pa_threaded_mainloop_lock(m_MainLoop);
        releaseLeftovers();
        pa_context_disconnect(m_Context);
        pa_threaded_mainloop_unlock(m_MainLoop);
    }
    if (m_MainLoop)
        pa_threaded_mainloop_stop(m_MainLoop);
    if (m_Context)
        pa_context_unref(m_Context);
    if (m_MainLoop)
        pa_threaded_mainloop_free(m_MainLoop);
    const int res = pthread_mutex_destroy(&m_DSPMutex);
    KIV_ASSERT(!res);
}

// The host should have closed everything; whatever it left open or the server never reported
// gone is released here, so that no stream outlives the context it was made on.
void PA::releaseLeftovers()
{
    for (DeferredRequest& request : m_DeferredRequests)
        pa_stream_unref(request.stream);
    m_DeferredRequests.clear();
    for (auto& direction : m_OpenDevices) {
        for (auto& entry : direction) {
            entry.second->closeStream();
            delete entry.second;
        }
        direction.clear();
    }
    for (auto& direction : m_ClosingDevices) {
        for (auto& entry : direction)
            delete entry.second;
        direction.clear();
    }
    m_EchoStreams.clear();
    for (pa_stream* stream : m_UnconfirmedClosedStreams) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_unref(stream);
    }
    m_UnconfirmedClosedStreams.clear();
}

void PA::lock()
{
    const int res = pthread_mutex_lock(&m_DSPMutex);
    KIV_ASSERT(!res);
    pa_threaded_mainloop_lock(m_MainLoop);
}

// The DSP mutex goes before the main-loop lock. The other way round, a stream callback that
// runs in between finds the mutex still taken and queues its request after the queue was
// served; nothing serves it until the host's next unlock, and a playback stream whose request
// is not answered is never asked again. This way callbacks can only run once the mutex is free.
void PA::unlock()
{
    serveDeferredRequests();
    const int res = pthread_mutex_unlock(&m_DSPMutex);
    KIV_ASSERT(!res);
    pa_threaded_mainloop_unlock(m_MainLoop);
}

void PA::serveDeferredRequests()
{
    // Host callbacks may not call back into the backend, so nothing is added while we walk.
    for (DeferredRequest& request : m_DeferredRequests) {
        if (request.type == DeferredRequest::Render)
            RenderDeviceContext::lockedCallback(request.stream, request.nbytes, request.context);
        else if (request.type == DeferredRequest::Capture)
            CaptureDeviceContext::lockedCallback(request.stream, request.nbytes, request.context);
        pa_stream_unref(request.stream);
    }
    m_DeferredRequests.clear();
}

void PA::dropDeferredRequests(DeviceContext* context)
{
    for (auto it = m_DeferredRequests.begin(); it != m_DeferredRequests.end();) {
        if (it->context == context) {
            pa_stream_unref(it->stream);
            it = m_DeferredRequests.erase(it);
        } else {
            ++it;
        }
    }
}

void PA::log(const char* message, int level)
{
    if (m_Callbacks.logCallback)
        m_Callbacks.logCallback(m_Callbacks.userContext, nullptr, message, level);
}

void PA::reportError(int error, const char* operation, int level)
{
    char text[1024];
    snprintf(text, sizeof text, pa_text::kReportFormat, operation, pa_strerror(error));
    log(text, level);
}

void PA::contextStateCallback(pa_context* context, void* userData)
{
    PA* pa = static_cast<PA*>(userData);
    switch (pa_context_get_state(context)) {
    case PA_CONTEXT_CONNECTING:
    case PA_CONTEXT_AUTHORIZING:
    case PA_CONTEXT_SETTING_NAME:
        break;
    case PA_CONTEXT_READY: {
        pa->log(pa_text::kConnected, LOG_INFO);
        // The server info first: the device list's refresh then runs before any event.
        pa_operation* info = pa_context_get_server_info(context, &PA::serverInfoCallback, pa);
        if (info)
            pa_operation_unref(info);
        const pa_subscription_mask_t mask = static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
            PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT);
        pa_operation* subscription = pa_context_subscribe(context, mask, &PA::subscribeSuccessCallback, pa);
        if (subscription)
            pa_operation_unref(subscription);
        break;
    }
    case PA_CONTEXT_FAILED:
        pa->log(pa_text::kConnectFailed, LOG_ERROR);
        pa->m_Connected = false;
        break;
    case PA_CONTEXT_TERMINATED:
        pa->log(pa_text::kDisconnected, LOG_INFO);
        pa->m_Connected = false;
        break;
    default:
        pa->reportError(pa_context_errno(context), pa_text::kOpConnection, LOG_ERROR);
        break;
    }
}

void PA::subscribeSuccessCallback(pa_context*, int success, void* userData)
{
    if (!success)
        static_cast<PA*>(userData)->log(pa_text::kSubscribeFailed, LOG_ERROR);
}

void PA::serverInfoCallback(pa_context*, const pa_server_info* info, void* userData)
{
    PA* pa = static_cast<PA*>(userData);
    // PipeWire's pulse server names itself "PulseAudio (on PipeWire x.y.z)".
    pa->m_GraphServer = info && info->server_name && strstr(info->server_name, "PipeWire");
    // Library callbacks run on the main loop, under libpulse's C frames: nothing may throw.
    try {
        pa->m_DefaultSinkName = info && info->default_sink_name ? info->default_sink_name : "";
    } catch (...) {
        pa->m_DefaultSinkName.clear();
        pa->log(pa_text::kDefaultSinkOutOfMemory, LOG_ERROR);
    }
    // The refresh is asked for before the connection is reported up, so that a host waiting for
    // the connection also finds the refresh it must wait for (see readyForEnumeration).
    if (pa->m_DeviceList)
        pa->m_DeviceList->connectedToServer();
    pa->m_Connected = true;
}

void PA::subscribeCallback(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userData)
{
    PA* pa = static_cast<PA*>(userData);
    // The device list records the index in a set, which can run out of memory; the event is
    // then lost (logged), never thrown through libpulse.
    try {
        pa->handleSubscriptionEvent(type, index);
    } catch (...) {
        pa->log(pa_text::kServerEventOutOfMemory, LOG_ERROR);
    }
}

void PA::handleSubscriptionEvent(pa_subscription_event_type_t type, uint32_t index)
{
    PA* pa = this;
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind != PA_SUBSCRIPTION_EVENT_NEW && kind != PA_SUBSCRIPTION_EVENT_REMOVE)
        return;
    if (!pa->m_DeviceList)
        return;
    const bool added = kind == PA_SUBSCRIPTION_EVENT_NEW;
    int closingDirection = -1;
    switch (type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) {
    case PA_SUBSCRIPTION_EVENT_SINK:
        if (added)
            pa->m_DeviceList->addDevice(DEVICE_TYPE_PLAYBACK, static_cast<int>(index));
        else
            pa->m_DeviceList->removeDevice(DEVICE_TYPE_PLAYBACK, static_cast<int>(index));
        return;
    case PA_SUBSCRIPTION_EVENT_SOURCE:
        if (added)
            pa->m_DeviceList->addDevice(DEVICE_TYPE_CAPTURE, static_cast<int>(index));
        else
            pa->m_DeviceList->removeDevice(DEVICE_TYPE_CAPTURE, static_cast<int>(index));
        return;
    case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        closingDirection = 0;
        break;
    case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        closingDirection = 1;
        break;
    default:
        return;
    }
    if (added)
        return;
    std::map<uint32_t, DeviceContext*>& closing = pa->m_ClosingDevices[closingDirection];
    auto it = closing.find(index);
    if (it == closing.end())
        return;
    pa->dropDeferredRequests(it->second);
    delete it->second;
    closing.erase(it);
}

DeviceContext* PA::findOpenDevice(char deviceType, const char* deviceId)
{
    if (!deviceId)
        return nullptr;
    std::map<std::string, DeviceContext*>& devices = m_OpenDevices[deviceType - 1];
    auto it = devices.find(deviceId);
    return it == devices.end() ? nullptr : it->second;
}

int PA::openDevice(char deviceType, const char* deviceId, uint32_t owner, int32_t* channels,
                   int32_t* bitsPerSample, int32_t* samplesPerSecond, uint32_t* channelMask)
{
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!channels || !bitsPerSample || !samplesPerSecond || !channelMask || !deviceId)
        return KIVSB_INVALID_PARAM;
    *bitsPerSample = 16;
    *samplesPerSecond = 48000;
    std::map<std::string, DeviceContext*>& devices = m_OpenDevices[deviceType - 1];
    if (devices.count(deviceId))
        return KIVSB_DEVICE_ALREADY_OPEN;

    DeviceContext* context;
    if (deviceType == DEVICE_TYPE_PLAYBACK)
        context = new RenderDeviceContext(deviceId, static_cast<int32_t>(owner), this);
    else
        context = new CaptureDeviceContext(deviceId, static_cast<int32_t>(owner), this);
    // A failed or interrupted (by an exception) set-up leaves the id closed.
    auto discard = [&] {
        devices.erase(deviceId);
        context->m_Closed = true;
        context->m_DeleteRequested = true;
        if (context->canDelete())
            deleteDevice(context);
    };
    int result;
    try {
        devices[deviceId] = context;
        result = context->initialize(channels, channelMask);
    } catch (...) {
        discard();
        throw;
    }
    if (result != 0)
        discard();
    return result;
}

// The checks start, stop and close share, in their fixed order; 0 with the context in *found.
int PA::findOwnedDevice(char deviceType, const char* deviceId, uint32_t owner, DeviceContext** found)
{
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    DeviceContext* context = findOpenDevice(deviceType, deviceId);
    if (!context)
        return KIVSB_DEVICE_NOT_OPEN;
    if (context->m_Owner != static_cast<int32_t>(owner))
        return OWNER_MISMATCH;
    *found = context;
    return 0;
}

int PA::runOnDevice(char deviceType, const char* deviceId, uint32_t owner, int (DeviceContext::*operation)())
{
    DeviceContext* context = nullptr;
    const int checked = findOwnedDevice(deviceType, deviceId, owner, &context);
    if (checked != 0)
        return checked;
    context->waitWhileBusy();
    const int result = (context->*operation)();
    if (context->canDelete())
        deleteDevice(context);
    return result;
}

int PA::startDevice(char deviceType, const char* deviceId, uint32_t owner)
{
    return runOnDevice(deviceType, deviceId, owner, &DeviceContext::start);
}

int PA::stopDevice(char deviceType, const char* deviceId, uint32_t owner)
{
    return runOnDevice(deviceType, deviceId, owner, &DeviceContext::stop);
}

int PA::closeDevice(char deviceType, const char* deviceId, uint32_t owner)
{
    DeviceContext* context = nullptr;
    const int checked = findOwnedDevice(deviceType, deviceId, owner, &context);
    if (checked != 0)
        return checked;
    context->waitWhileBusy();
    context->stop();
    if (!context->m_Closed) {
        m_OpenDevices[deviceType - 1].erase(context->m_DeviceId);
        context->m_Closed = true;
        context->m_DeleteRequested = true;
    }
    if (context->canDelete())
        deleteDevice(context);
    return 0;
}

void PA::deleteDevice(DeviceContext* context)
{
    dropDeferredRequests(context);
    // A stream that failed (killed by the server, or the connection lost) is gone already; the
    // server's removal report came before, or will never come.
    const bool streamGone = !context->m_Stream || pa_stream_get_state(context->m_Stream) == PA_STREAM_FAILED;
    context->closeStream();
    if (!context->m_Started || streamGone) {
        delete context;
        return;
    }
    // The server still plays or records what the stream had; the context stays until the
    // server reports its sink input or source output gone.
    int direction = -1;
    if (typeid(*context) == typeid(RenderDeviceContext))
        direction = 0;
    else if (typeid(*context) == typeid(CaptureDeviceContext))
        direction = 1;
    else
        KIV_ASSERT(false);
    try {
        m_ClosingDevices[direction][context->m_StreamIndex] = context;
    } catch (...) {
        // No room to park it: it goes now. Its stream has no callbacks left that could reach it.
        log(pa_text::kCloseStreamOutOfMemory, LOG_ERROR);
        delete context;
    }
}

int PA::associateAECDevice(const char* captureDeviceId, const char* playbackDeviceId, uint32_t owner,
                           int32_t* channels, int32_t* bitsPerSample, int32_t* samplesPerSecond,
                           uint32_t* echoOwner)
{
    if (bitsPerSample)
        *bitsPerSample = 16;
    if (samplesPerSecond)
        *samplesPerSecond = 48000;
    DeviceContext* context = findOpenDevice(DEVICE_TYPE_CAPTURE, captureDeviceId);
    if (!context)
        return KIVSB_DEVICE_NOT_OPEN;
    if (context->m_Owner != static_cast<int32_t>(owner))
        return OWNER_MISMATCH;
    CaptureDeviceContext* cdc = dynamic_cast<CaptureDeviceContext*>(context);
    KIV_ASSERT(cdc);
    if (!playbackDeviceId)
        return cdc->closeEchoStream();
    if (!channels || !echoOwner)
        return KIVSB_INVALID_PARAM;
    DeviceContext* playback = findOpenDevice(DEVICE_TYPE_PLAYBACK, playbackDeviceId);
    if (!playback)
        return KIVSB_ECHO_DEV_NOT_OPEN;
    // A playback stream that failed after it was opened no longer knows its sink; without a
    // source name there is nothing to record.
    const char* sinkName = playback->getDeviceName();
    if (!sinkName || !*sinkName)
        return KIVSB_DEVICE_INITIALIZE;
    return cdc->setAECDevice(sinkName, channels, echoOwner);
}

int PA::getDefaultDevice(char deviceType, kivsoundbackend_deviceIdAndName* result)
{
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!result)
        return KIVSB_INVALID_PARAM;
    const char* id = deviceType == DEVICE_TYPE_PLAYBACK ? kPlaybackDefaultId : kCaptureDefaultId;
    const size_t idLength = strlen(id);
    memset(result->reserved, 0, sizeof result->reserved);
    result->idLength = static_cast<uint8_t>(idLength);
    memcpy(result->id, id, idLength + 1);
    result->nameLength = 7;
    memcpy(result->name, "Default", 8);
    return 0;
}

int PA::enumDevices(char deviceType, kivsoundbackend_enumCallback callback, void* userData)
{
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    const int connected = waitForConnection(500);
    if (connected != 0)
        return connected;
    if (!m_DeviceList || !callback)
        return KIVSB_INVALID_PARAM;
    m_DeviceList->enumDevices(deviceType, callback, userData);
    return 0;
}

// Connected, and the device tables hold what the server had at connection time: a host that
// enumerates right after the connection came up must not be told there are no devices.
bool PA::readyForEnumeration() const
{
    return m_Connected && (!m_DeviceList || m_DeviceList->isCurrent());
}

int PA::waitForConnection(int limitMs)
{
    if (readyForEnumeration())
        return 0;
    const int steps = limitMs / 10;
    for (int step = 0; step < steps; ++step) {
        timespec remaining = {0, 10 * 1000 * 1000};
        while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
        }
        if (readyForEnumeration())
            return 0;
    }
    return KIVSB_NOT_CONNECTED;
}
