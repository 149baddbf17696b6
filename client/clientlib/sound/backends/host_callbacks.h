// The host's callbacks as a backend object calls them, and the record of which objects the
// calling thread is inside a callback of.
//
// A host that calls back into the object from one of its callbacks (finalize from a device
// event, a stop from a data callback) would destroy what the calling thread is still using, or
// wait for itself: the exports ask CallbackScope first and refuse such a call with a code.
// Every call to the host also runs behind a catch-all: a host's exception must not unwind
// through the backend's threads or the C libraries that called the backend.
#ifndef KIV_HOST_CALLBACKS_H
#define KIV_HOST_CALLBACKS_H

#include <stdio.h>

#include <exception>

#include "backend_messages.h"
#include "kivsoundbackend.h"

namespace kiv {

// One host callback in progress on this thread. The scopes form a chain on the stacks of the
// threads that make callbacks, innermost first, headed by a thread-local pointer: a check costs
// one thread-local read and a walk of the (one or two) callbacks this thread is inside, with no
// lock, and objects side by side never see each other's entries. A per-object set of thread
// ids would need a lock of its own on every data callback.
class CallbackScope {
public:
    enum Kind { Data, Event, Log, Enumeration };

    CallbackScope(const void* object, Kind kind) : m_Object(object), m_Kind(kind), m_Outer(t_Innermost)
    {
        t_Innermost = this;
    }
    ~CallbackScope() { t_Innermost = m_Outer; }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    // Callbacks of object this thread is inside, and how many of them are log callbacks.
    static int depth(const void* object, int* logs)
    {
        int count = 0;
        *logs = 0;
        for (const CallbackScope* scope = t_Innermost; scope; scope = scope->m_Outer) {
            if (scope->m_Object != object)
                continue;
            ++count;
            if (scope->m_Kind == Log)
                ++*logs;
        }
        return count;
    }

private:
    const void* m_Object;
    Kind m_Kind;
    CallbackScope* m_Outer;
    // Each plug-in has its own copy (hidden symbols), which is all it needs: it only ever
    // looks for its own objects.
    static inline thread_local CallbackScope* t_Innermost = nullptr;
};

// The five slots of the host's record behind trampolines that mark the callback's scope and
// stop a host's exception. The backend keeps record() as its callbacks and calls it as it
// would call the host's own.
class HostCallbacks {
public:
    explicit HostCallbacks(const kivsoundbackend_globalCallbacks& host)
        : m_Host(host),
          m_Guarded{this, &HostCallbacks::onEvent, &HostCallbacks::onPlayback, &HostCallbacks::onCapture,
                    host.logCallback ? &HostCallbacks::onLog : nullptr}
    {
    }
    HostCallbacks(const HostCallbacks&) = delete;
    HostCallbacks& operator=(const HostCallbacks&) = delete;

    const kivsoundbackend_globalCallbacks& record() const { return m_Guarded; }

    // The identity that the scopes of this object's callbacks carry.
    const void* object() const { return this; }

    // An error line straight to the host's log (nothing when it has none); never throws.
    void logError(const char* message) const noexcept
    {
        if (m_Guarded.logCallback)
            m_Guarded.logCallback(m_Guarded.userContext, nullptr, message, LOG_ERROR);
    }

    // Wraps an enumeration callback of one enumDevices call.
    struct Enumeration {
        const HostCallbacks* owner;
        kivsoundbackend_enumCallback callback;
        void* userData;
    };
    static void onDevice(const kivsoundbackend_deviceIdAndName* device, void* call) noexcept
    {
        const Enumeration* e = static_cast<const Enumeration*>(call);
        CallbackScope scope(e->owner, CallbackScope::Enumeration);
        try {
            e->callback(device, e->userData);
        } catch (...) {
            e->owner->hostThrew(host_text::kEnumerationCallback);
        }
    }

private:
    static const HostCallbacks* self(void* context) { return static_cast<const HostCallbacks*>(context); }

    // Logged without the exception's text: a host's exception object is the host's business,
    // and reading what() could throw again.
    void hostThrew(const char* which) const noexcept
    {
        char message[96];
        snprintf(message, sizeof message, host_text::kHostThrewFormat, which);
        logError(message);
    }

    static void onEvent(void* context, int32_t event, const char* deviceId, int32_t value) noexcept
    {
        const HostCallbacks* h = self(context);
        CallbackScope scope(h, CallbackScope::Event);
        try {
            h->m_Host.deviceEventCallback(h->m_Host.userContext, event, deviceId, value);
        } catch (...) {
            h->hostThrew(host_text::kDeviceEventCallback);
        }
    }
    // A host that threw wrote nothing of use: 0 frames (the ALSA side then plays silence).
    static int32_t onPlayback(void* context, const char* deviceId, kivsoundbackend_playbackParams* params) noexcept
    {
        const HostCallbacks* h = self(context);
        CallbackScope scope(h, CallbackScope::Data);
        try {
            return h->m_Host.playbackCallback(h->m_Host.userContext, deviceId, params);
        } catch (...) {
            h->hostThrew(host_text::kPlaybackCallback);
            return 0;
        }
    }
    static void onCapture(void* context, const char* deviceId, const kivsoundbackend_captureParams* captured,
                          const kivsoundbackend_captureParams* echo) noexcept
    {
        const HostCallbacks* h = self(context);
        CallbackScope scope(h, CallbackScope::Data);
        try {
            h->m_Host.captureCallback(h->m_Host.userContext, deviceId, captured, echo);
        } catch (...) {
            h->hostThrew(host_text::kCaptureCallback);
        }
    }
    // No report of a throwing log callback: it would go to the same callback.
    static void onLog(void* context, const char* deviceId, const char* message, int32_t level) noexcept
    {
        const HostCallbacks* h = self(context);
        CallbackScope scope(h, CallbackScope::Log);
        try {
            h->m_Host.logCallback(h->m_Host.userContext, deviceId, message, level);
        } catch (...) {
        }
    }

    kivsoundbackend_globalCallbacks m_Host;
    kivsoundbackend_globalCallbacks m_Guarded;
};

} // namespace kiv

#endif
