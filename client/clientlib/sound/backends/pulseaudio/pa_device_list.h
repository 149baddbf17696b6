#ifndef PA_DEVICE_LIST_H
#define PA_DEVICE_LIST_H

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>

#include "../kivsoundbackend.h"

// The backend's picture of the server's sinks (playback) and sources (capture), kept on a
// thread of its own: subscription events only record indexes in the work sets; the thread does
// the server queries, updates the tables under the readers/writer lock and tells the host.
class PA_DeviceList {
public:
    struct DeviceInfo {
        std::string name;         // the device id reported to the host
        std::string description;  // the display name
        pa_channel_map channelMap;
    };

    PA_DeviceList(const kivsoundbackend_globalCallbacks* callbacks, pa_threaded_mainloop* mainLoop,
                  pa_context* context);
    virtual ~PA_DeviceList();

    // Main-loop thread: the server information arrived; refresh both tables.
    void connectedToServer();
    // Main-loop thread: subscription events for sinks (type 1) and sources (type 2).
    void addDevice(char deviceType, int index);
    void removeDevice(char deviceType, int index);

    // Host thread; the device type has been checked by the caller.
    int enumDevices(char deviceType, kivsoundbackend_enumCallback callback, void* userData);
    // Channel map of a playback device by name.
    pa_channel_map getChannelMap(char deviceType, const std::string& name);

    void DeviceListLockRead();
    void DeviceListUnlockRead();
    void DeviceListLockWrite();
    void DeviceListUnlockWrite();

private:
    PA_DeviceList(const PA_DeviceList&) = delete;
    PA_DeviceList& operator=(const PA_DeviceList&) = delete;

    static void* threadHome(void* self);

    const kivsoundbackend_globalCallbacks* m_Callbacks;
    pa_threaded_mainloop* m_MainLoop;
    pa_context* m_Context;
    int32_t m_Readers;
    bool m_Writer;
    bool m_Quit;
    bool m_RefreshPending;
    pthread_t m_Thread;
    pthread_mutex_t m_ListMutex;
    pthread_mutex_t m_WorkMutex;
    pthread_cond_t m_WorkCond;
    pthread_cond_t m_ListCond;
    std::set<int32_t> m_ToAdd[2];
    std::set<int32_t> m_ToRemove[2];
    std::map<int32_t, DeviceInfo> m_Devices[2];
};

#endif
