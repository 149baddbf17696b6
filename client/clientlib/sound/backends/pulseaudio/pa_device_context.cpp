#include "pa_device_context.h"

#include <pthread.h>
#include <pulse/rtclock.h>
#include <stdio.h>
#include <string.h>

#include "../kiv_assert.h"
#include "pa_impl.h"
#include "pa_messages.h"

DeviceContext::DeviceContext(const std::string& deviceId, int32_t owner, PA* pa)
    : m_DeviceId(deviceId),
      m_Owner(owner),
      m_Stream(nullptr),
      m_StreamIndex(PA_INVALID_INDEX),
      m_PA(pa),
      m_Initialized(false),
      m_Starting(false),
      m_Started(false),
      m_Stopping(false),
      m_Stopped(false),
      m_Closed(false),
      m_Busy(false),
      m_DeleteRequested(false),
      m_Waiters(0)
{
}

DeviceContext::~DeviceContext() = default;

std::string DeviceContext::streamName(const char* role) const
{
    return m_DeviceId + role + std::to_string(static_cast<uint32_t>(m_Owner));
}

void DeviceContext::closeStream()
{
    if (!m_Stream)
        return;
    pa_stream_set_write_callback(m_Stream, nullptr, nullptr);
    pa_stream_set_read_callback(m_Stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(m_Stream, nullptr, nullptr);
    pa_stream_set_overflow_callback(m_Stream, nullptr, nullptr);
    m_PA->releaseStream(m_Stream);
    m_Stream = nullptr;
}

namespace {

// A server can accept a stream and never make it ready: PipeWire's pulse server does so once
// its session manager has gone, since nothing links the stream any more. The open would then
// wait for ever under the host's DSP lock. No working server, however loaded, takes this long.
const pa_usec_t kReadyLimitUsec = 10 * PA_USEC_PER_SEC;

// How long start and stop wait for the server to confirm the uncork or cork. The host holds
// its DSP lock all that time, and no audio of the object moves: a frozen server must cost it a
// bounded stall, not libpulse's own 30 s time-out per call (eight devices closed: four
// minutes). A working server answers in a few milliseconds, a heavily loaded one well within
// a second; 2 s leaves room for that and keeps the stall short enough to be a glitch.
const pa_usec_t kCorkLimitUsec = 2 * PA_USEC_PER_SEC;

struct WaitLimit {
    pa_threaded_mainloop* mainLoop;
    bool passed;
};

void waitLimitPassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userData)
{
    WaitLimit* limit = static_cast<WaitLimit*>(userData);
    limit->passed = true;
    pa_threaded_mainloop_signal(limit->mainLoop, 0);
}

}  // namespace

// The timer runs on the main loop's own clock, which goes on while the server is frozen; the
// wait ends at the first wake-up after it fired. Called with the main-loop lock held.
template <typename Done>
bool DeviceContext::waitOnMainLoop(pa_usec_t limitUsec, Done done)
{
    WaitLimit limit = {m_PA->m_MainLoop, false};
    pa_time_event* timer =
        pa_context_rttime_new(m_PA->m_Context, pa_rtclock_now() + limitUsec, waitLimitPassed, &limit);
    bool finished = done();
    while (!finished && !limit.passed) {
        pa_threaded_mainloop_wait(m_PA->m_MainLoop);
        finished = done();
    }
    if (timer)
        pa_threaded_mainloop_get_api(m_PA->m_MainLoop)->time_free(timer);
    return finished;
}

bool DeviceContext::waitForReady(const char* requestedDevice)
{
    auto connecting = [this] {
        const pa_stream_state_t state = pa_stream_get_state(m_Stream);
        return state == PA_STREAM_UNCONNECTED || state == PA_STREAM_CREATING;
    };
    if (!waitOnMainLoop(kReadyLimitUsec, [&] { return !connecting(); })) {
        m_PA->reportError(PA_ERR_TIMEOUT, pa_text::kOpOpeningStream, LOG_ERROR);
        return false;
    }
    const pa_stream_state_t state = pa_stream_get_state(m_Stream);
    // A server may put a stream whose device it does not have on its default device instead
    // (PipeWire's pulse server does): the host would get another device than it asked for.
    if (state == PA_STREAM_READY && requestedDevice) {
        const char* connected = pa_stream_get_device_name(m_Stream);
        if (!connected || strcmp(connected, requestedDevice) != 0) {
            m_PA->reportError(PA_ERR_NOENTITY, pa_text::kOpOpeningStream, LOG_ERROR);
            return false;
        }
    }
    m_Initialized = state == PA_STREAM_READY;
    return m_Initialized;
}

const char* DeviceContext::faultName(StreamFault fault)
{
    return fault == Underflow ? pa_text::kFaultUnderflow : pa_text::kFaultOverflow;
}

// A host whose callbacks are slow gets an underflow on nearly every request: thousands of
// identical lines a second without the limit. Formatted on the stack: this runs on the main
// loop, where an allocation failure must not throw.
void DeviceContext::noteStreamFault(StreamFault fault)
{
    unsigned suppressed = 0;
    if (!m_FaultNotes[fault].allow(&suppressed))
        return;
    const char* what = faultName(fault);
    char message[400];
    if (suppressed)
        snprintf(message, sizeof message, pa_text::kStreamFaultSuppressedFormat, what,
                 m_DeviceId.c_str(), suppressed);
    else
        snprintf(message, sizeof message, pa_text::kStreamFaultFormat, what, m_DeviceId.c_str());
    m_PA->log(message, LOG_INFO);
}

void DeviceContext::noteHeldBackFaults()
{
    for (int fault = 0; fault < kStreamFaultKinds; ++fault) {
        const unsigned heldBack = m_FaultNotes[fault].takeSuppressed();
        if (heldBack == 0)
            continue;
        char message[400];
        snprintf(message, sizeof message, pa_text::kStreamFaultHeldBackFormat,
                 faultName(static_cast<StreamFault>(fault)), m_DeviceId.c_str(), heldBack);
        m_PA->log(message, LOG_INFO);
    }
}

void DeviceContext::waitWhileBusy()
{
    ++m_Waiters;
    while (m_Busy)
        pa_threaded_mainloop_wait(m_PA->m_MainLoop);
    --m_Waiters;
}

bool DeviceContext::canDelete() const
{
    return m_Waiters == 0 && m_DeleteRequested;
}

const char* DeviceContext::getDeviceName() const
{
    return m_Stream ? pa_stream_get_device_name(m_Stream) : nullptr;
}

bool DeviceContext::corkAndWait(int cork, pa_stream_success_cb_t callback)
{
    pa_operation* o = pa_stream_cork(m_Stream, cork, callback, this);
    KIV_ASSERT(o);
    const bool answered =
        waitOnMainLoop(kCorkLimitUsec, [o] { return pa_operation_get_state(o) != PA_OPERATION_RUNNING; });
    // Cancelled, the operation never calls back: a late answer cannot reach this context,
    // which may be gone by then. The server may still carry the cork out; a later start or
    // the stream's removal settles the state.
    if (!answered)
        pa_operation_cancel(o);
    pa_operation_unref(o);
    return answered;
}

int DeviceContext::start()
{
    KIV_ASSERT(!m_Busy);
    if (!m_Initialized)
        return KIVSB_NOT_INITIALIZED_YET;
    if (m_Stopped || m_Closed)
        return KIVSB_DEVICE_NOT_OPEN;
    if (m_Starting || m_Started)
        return KIVSB_ALREADY_STARTED;
    m_Busy = true;
    m_Starting = true;
    if (!corkAndWait(0, &DeviceContext::startSuccessCallback))
        m_PA->reportError(PA_ERR_TIMEOUT, pa_text::kOpStreamStart, LOG_ERROR);
    m_Starting = false;
    m_Busy = false;
    // Lets a caller in waitWhileBusy see the change.
    pa_threaded_mainloop_signal(m_PA->m_MainLoop, 0);
    return m_Started ? 0 : KIVSB_START;
}

int DeviceContext::stop()
{
    KIV_ASSERT(!m_Busy);
    if (!m_Initialized)
        return KIVSB_NOT_INITIALIZED_YET;
    if (!m_Started || m_Stopping || m_Stopped)
        return KIVSB_DEVICE_NOT_OPEN;
    m_Busy = true;
    m_Stopping = true;
    if (!corkAndWait(1, &DeviceContext::stopSuccessCallback))
        m_PA->reportError(PA_ERR_TIMEOUT, pa_text::kOpStreamStop, LOG_ERROR);
    m_Stopping = false;
    m_Busy = false;
    pa_threaded_mainloop_signal(m_PA->m_MainLoop, 0);
    noteHeldBackFaults();
    if (m_Stopped)
        return 0;
    m_Stopped = true;
    return KIVSB_STOP;
}

void DeviceContext::streamStateCallback(pa_stream* stream, void* userData)
{
    DeviceContext* dc = static_cast<DeviceContext*>(userData);
    switch (pa_stream_get_state(stream)) {
    case PA_STREAM_TERMINATED:
        return;
    case PA_STREAM_FAILED:
        dc->m_PA->reportError(pa_context_errno(pa_stream_get_context(stream)), pa_text::kOpOpeningStream, LOG_ERROR);
        dc->m_Stopped = true;
        break;
    default:
        break;
    }
    pa_threaded_mainloop_signal(dc->m_PA->m_MainLoop, 0);
}

void DeviceContext::startSuccessCallback(pa_stream* stream, int success, void* userData)
{
    DeviceContext* dc = static_cast<DeviceContext*>(userData);
    dc->m_Started = success != 0;
    dc->m_StreamIndex = pa_stream_get_index(stream);
    if (success)
        dc->startConfirmed();
    else
        dc->m_PA->reportError(pa_context_errno(dc->m_PA->m_Context), pa_text::kOpStreamStart, LOG_ERROR);
    pa_threaded_mainloop_signal(dc->m_PA->m_MainLoop, 0);
}

void DeviceContext::stopSuccessCallback(pa_stream*, int success, void* userData)
{
    DeviceContext* dc = static_cast<DeviceContext*>(userData);
    dc->m_Stopped = success != 0;
    if (!success)
        dc->m_PA->reportError(pa_context_errno(dc->m_PA->m_Context), pa_text::kOpStreamStop, LOG_ERROR);
    pa_threaded_mainloop_signal(dc->m_PA->m_MainLoop, 0);
}

void DeviceContext::serveOrDefer(int type, pa_stream* stream, size_t nbytes, DeviceContext* dc,
                                 void (*lockedCallback)(pa_stream*, size_t, void*))
{
    PA* pa = dc->m_PA;
    if (pthread_mutex_trylock(&pa->m_DSPMutex) == 0) {
        lockedCallback(stream, nbytes, dc);
        const int res = pthread_mutex_unlock(&pa->m_DSPMutex);
        KIV_ASSERT(!res);
        return;
    }
    // Runs on the main loop, under libpulse's C frames: a queue that cannot grow loses the
    // request (logged) instead of throwing.
    try {
        pa->m_DeferredRequests.push_back(DeferredRequest{type, stream, nbytes, dc});
    } catch (...) {
        pa->log(pa_text::kDataRequestOutOfMemory, LOG_ERROR);
        return;
    }
    pa_stream_ref(stream);
}
