// What the device-list tests need around a PA_DeviceList on the rig's private server: a
// connection wired as the backend object wires it (main loop started, list created, then
// connected; server info -> connectedToServer; sink and source new/remove -> addDevice and
// removeDevice) and a recorder of the host callbacks.
#ifndef DEVICE_LIST_RIG_H
#define DEVICE_LIST_RIG_H

#include <pulse/pulseaudio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_list_pactl.h"
#include "pa_device_list.h"
#include "test_host.h"

namespace devlist {

using kivtest::Device;
using kivtest::Event;
using kivtest::LogLine;
using kivtest::kWait;
using std::chrono::milliseconds;

// The host callbacks of one backend object, recorded thread-safely.
class Recorder {
public:
    Recorder()
    {
        m_Callbacks.userContext = this;
        m_Callbacks.deviceEventCallback = onEvent;
        m_Callbacks.playbackCallback = nullptr;
        m_Callbacks.captureCallback = nullptr;
        m_Callbacks.logCallback = onLog;
    }
    // A copy would hand out callbacks whose userContext still points at the first recorder, so
    // events would land in the wrong object.
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Points into this object, so the recorder has to outlive every list built on it. The tests
    // declare the recorder before the ListRig for that reason.
    const kivsoundbackend_globalCallbacks* callbacks() const { return &m_Callbacks; }

    // Runs on the device-list thread after an event is recorded, with the list's write lock held.
    void setEventHook(std::function<void(const Event&)> hook)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Hook = std::move(hook);
    }

    // Returns a copy, so a test can compare it while the list's thread goes on recording.
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    std::vector<LogLine> logs()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Logs;
    }
    // Counting restarts at zero here, but the hook stays set. An event still on its way is
    // recorded after the clear and counts towards the next wait.
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.clear();
        m_Logs.clear();
    }
    // The count is the total since the last clear, not since this call. After an added pair (2
    // events), waiting for the removal pair means asking for 4. Returns at once if the total is
    // already reached, and false on timeout.
    bool waitForEvents(size_t count, milliseconds timeout = kWait)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Events.size() >= count; });
    }
    // True when an event with this id and event code has arrived before the deadline.
    bool waitForEvent(int event, const std::string& id, milliseconds timeout = kWait)
    {
        // Events recorded before the call match too, and the event's value is not compared.
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] {
            for (const Event& e : m_Events)
                if (e.event == event && e.id == id)
                    return true;
            return false;
        });
    }

private:
    static void onEvent(void* ctx, int32_t event, const char* deviceId, int32_t value)
    {
        Recorder* self = static_cast<Recorder*>(ctx);
        // The hook is copied under the mutex and called after it is released, so a hook may call
        // events() or setEventHook() without locking the non-recursive mutex twice.
        std::function<void(const Event&)> hook;
        Event recorded{event, deviceId ? deviceId : "(null)", value};
        {
            std::lock_guard<std::mutex> lock(self->m_Mutex);
            self->m_Events.push_back(recorded);
            hook = self->m_Hook;
        }
        self->m_Changed.notify_all();
        if (hook)
            hook(recorded);
    }
    static void onLog(void* ctx, const char* deviceId, const char* message, int32_t level)
    {
        Recorder* self = static_cast<Recorder*>(ctx);
        {
            std::lock_guard<std::mutex> lock(self->m_Mutex);
            // Whether the device id was null is kept apart from its text, so a null id and an
            // empty one stay distinguishable.
            self->m_Logs.push_back({level, deviceId != nullptr, deviceId ? deviceId : "", message ? message : ""});
        }
        // Event waiters wake for a log line as well; their predicates find no new event and they
        // go back to waiting.
        self->m_Changed.notify_all();
    }

    kivsoundbackend_globalCallbacks m_Callbacks;
    // Guards the events, the logs and the hook. m_Callbacks is filled in the constructor and not
    // changed afterwards, so it is read without the mutex.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Event> m_Events;
    std::vector<LogLine> m_Logs;
    std::function<void(const Event&)> m_Hook;
};

// The type is the value the ADDED event carries; the tests pass 1 for a sink and 2 for a source.
// The order matters, since whole vectors are compared.
inline std::vector<Event> addedPair(const std::string& name, int type)
{
    return {{DEVICE_EVENT_ADDED, name, type}, {DEVICE_EVENT_STATE, name, DEVICE_STATE_ACTIVE}};
}
// Mirrors the added pair: the state change comes first and REMOVED is the last event for the
// device.
inline std::vector<Event> removedPair(const std::string& name, int type)
{
    return {{DEVICE_EVENT_STATE, name, DEVICE_STATE_NOT_PRESENT}, {DEVICE_EVENT_REMOVED, name, type}};
}

// A server connection with a PA_DeviceList on it, built and torn down in the backend object's
// order.
class ListRig {
public:
    explicit ListRig(Recorder& recorder)
    {
        m_MainLoop = pa_threaded_mainloop_new();
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "device list test");
        m_Context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(m_MainLoop), "device list test",
                                                 properties);
        pa_proplist_free(properties);
        // Both callbacks are set before connecting, so neither the READY state nor an early
        // subscription event can be missed.
        pa_context_set_state_callback(m_Context, onState, this);
        pa_context_set_subscribe_callback(m_Context, onSubscription, this);
        pa_threaded_mainloop_start(m_MainLoop);
        // The list exists before the connect, so onServerInfo finds it when the first answer
        // arrives. The loop is already running, but nothing reads m_List until the context
        // connects.
        m_List = new PA_DeviceList(recorder.callbacks(), m_MainLoop, m_Context);
        pa_threaded_mainloop_lock(m_MainLoop);
        // The loop thread is running, so the context may only be touched under the lock. With
        // NOFAIL the context waits for a server that is not there yet instead of failing.
        m_ConnectResult = pa_context_connect(m_Context, nullptr, PA_CONTEXT_NOFAIL, nullptr);
        pa_threaded_mainloop_unlock(m_MainLoop);
    }
    ~ListRig()
    {
        pa_threaded_mainloop_lock(m_MainLoop);
        // Callbacks run with the main-loop lock held, so once they are cleared under it none is
        // still using this object.
        pa_context_set_state_callback(m_Context, nullptr, nullptr);
        pa_context_set_subscribe_callback(m_Context, nullptr, nullptr);
        pa_threaded_mainloop_unlock(m_MainLoop);
        // Does nothing if the test has already destroyed the list, because m_List is null by then.
        destroyList();
        // The main loop still runs and may be reading from the connection.
        pa_threaded_mainloop_lock(m_MainLoop);
        pa_context_disconnect(m_Context);
        pa_threaded_mainloop_unlock(m_MainLoop);
        // Stopping waits for the loop thread to end, so it must be called without the lock, which
        // that thread needs to finish.
        pa_threaded_mainloop_stop(m_MainLoop);
        pa_context_unref(m_Context);
        pa_threaded_mainloop_free(m_MainLoop);
    }
    ListRig(const ListRig&) = delete;
    ListRig& operator=(const ListRig&) = delete;

    // Not valid after destroyList().
    PA_DeviceList& list() { return *m_List; }
    pa_threaded_mainloop* mainLoop() { return m_MainLoop; }
    int connectResult() const { return m_ConnectResult; }

    // Deletes the list as the backend's teardown does; subscription events no longer reach it.
    void destroyList()
    {
        // The pointer is cleared under the lock so that no callback can pick it up any more. The
        // delete runs without the lock, because a list thread waiting for the main loop could
        // otherwise never finish.
        pa_threaded_mainloop_lock(m_MainLoop);
        PA_DeviceList* list = m_List;
        m_List = nullptr;
        pa_threaded_mainloop_unlock(m_MainLoop);
        delete list;
    }

    // True once the server information has arrived (the list's refresh is requested then).
    bool waitConnected(milliseconds timeout = kWait)
    {
        return waitFor([&] { return m_Connected; }, timeout);
    }

    // A round trip to the server: every subscription event the server sent before it answers
    // has been handed to the list when this returns.
    bool sync(milliseconds timeout = kWait)
    {
        // Written on the loop thread and read by waitFor, both under the main-loop lock, so a
        // plain bool is enough.
        bool answered = false;
        pa_threaded_mainloop_lock(m_MainLoop);
        pa_operation* op = pa_context_get_server_info(m_Context, onSyncAnswer, &answered);
        pa_threaded_mainloop_unlock(m_MainLoop);
        // No request could be made, for instance because the context is not connected.
        if (!op)
            return false;
        const bool ok = waitFor([&] { return answered; }, timeout);
        pa_threaded_mainloop_lock(m_MainLoop);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(m_MainLoop);
        // True means that addDevice or removeDevice has been called for those events. The list's
        // thread may still be working on them, so host events need their own wait.
        return ok;
    }

    std::vector<Device> enumerate(char type, int* rc = nullptr)
    {
        std::vector<Device> devices;
        const int result = m_List->enumDevices(type, collect, &devices);
        if (rc)
            *rc = result;
        return devices;
    }
    static void collect(const kivsoundbackend_deviceIdAndName* record, void* userData)
    {
        static_cast<std::vector<Device>*>(userData)->push_back({record->id, record->name});
    }

    bool isListed(char type, const std::string& id)
    {
        for (const Device& device : enumerate(type))
            if (device.id == id)
                return true;
        return false;
    }
    // The refresh after connecting fills the tables in the background.
    bool waitListed(char type, const std::string& id, milliseconds timeout = kWait)
    {
        // Polls the tables instead of waiting for events, because a refresh installs devices
        // without reporting them.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!isListed(type, id)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            sleepShort();
        }
        return true;
    }

private:
    static void sleepShort() { std::this_thread::sleep_for(milliseconds(5)); }

    // Call it without the main-loop lock: the loop needs that lock to run the callback that makes
    // the predicate true. The lock is released before each sleep for the same reason. The
    // predicate is tested before the deadline, so it is evaluated at least once even with a zero
    // timeout.
    template <typename Pred>
    bool waitFor(Pred pred, milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pa_threaded_mainloop_lock(m_MainLoop);
            const bool done = pred();
            pa_threaded_mainloop_unlock(m_MainLoop);
            if (done)
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            sleepShort();
        }
    }

    static void onState(pa_context* context, void* userdata)
    {
        ListRig* self = static_cast<ListRig*>(userdata);
        if (pa_context_get_state(context) != PA_CONTEXT_READY)
            return;
        pa_operation* op = pa_context_get_server_info(context, onServerInfo, self);
        // Dropping the reference does not cancel the request; its callback still runs.
        if (op)
            pa_operation_unref(op);
        op = pa_context_subscribe(
            context, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE),
            nullptr, nullptr);
        if (op)
            pa_operation_unref(op);
    }
    static void onServerInfo(pa_context*, const pa_server_info*, void* userdata)
    {
        ListRig* self = static_cast<ListRig*>(userdata);
        // Set in the same callback that requests the refresh, under the lock, so waitConnected
        // cannot return between the two steps.
        self->m_Connected = true;
        if (self->m_List)
            self->m_List->connectedToServer();
    }
    static void onSyncAnswer(pa_context*, const pa_server_info*, void* userdata) { *static_cast<bool*>(userdata) = true; }
    static void onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t index, void* userdata)
    {
        ListRig* self = static_cast<ListRig*>(userdata);
        if (!self->m_List)
            return;
        // The type packs two fields: 0x21 is REMOVE (0x20) on a SOURCE (0x01). NEW and SINK are
        // both zero, so each field has to be masked out and compared, not tested as a bit.
        const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        char deviceType = 0;
        if (facility == PA_SUBSCRIPTION_EVENT_SINK)
            deviceType = DEVICE_TYPE_PLAYBACK;
        else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE)
            deviceType = DEVICE_TYPE_CAPTURE;
        else
            return;
        // CHANGE events, such as a new volume, match neither branch and are dropped.
        if (kind == PA_SUBSCRIPTION_EVENT_NEW)
            self->m_List->addDevice(deviceType, static_cast<int>(index));
        else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE)
            self->m_List->removeDevice(deviceType, static_cast<int>(index));
    }

    pa_threaded_mainloop* m_MainLoop = nullptr;
    pa_context* m_Context = nullptr;
    PA_DeviceList* m_List = nullptr;  // guarded by the main-loop lock once connected
    bool m_Connected = false;         // main-loop lock
    // Stays -1 until pa_context_connect has returned; 0 means that the attempt was started, not
    // that the server has answered.
    int m_ConnectResult = -1;
};

}  // namespace devlist

#endif
