#ifndef PA_DEVICE_LIST_H
#define PA_DEVICE_LIST_H

#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <stdint.h>

#include <atomic>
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
    // True once the refresh asked for by the latest connectedToServer has been installed, so
    // that an enumeration right after the connection does not answer from empty tables.
    bool isCurrent() const;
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

    typedef std::map<int32_t, DeviceInfo> DeviceTable;
    typedef std::set<int32_t> IndexSet;

    // What the info callbacks of one server request fill: the list and the table of the
    // request's direction. Lives on the device-list thread's stack while it waits.
    struct PendingQuery {
        PA_DeviceList* list;
        DeviceTable* table;
    };

    static void* threadHome(void* self);

    void fullRefresh();
    void processBatch(IndexSet toAdd[2], IndexSet toRemove[2]);
    void queryAdditions(const IndexSet toAdd[2], const IndexSet toRemove[2], DeviceTable queried[2]);
    void processRemovals(IndexSet toRemove[2]);
    void processAdditions(IndexSet toAdd[2], DeviceTable queried[2]);
    void awaitQueries(pa_operation* const* operations, size_t count);
    void sendEvent(int32_t event, const std::string& name, int32_t value);

    static void sinkInfoCallback(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
    static void sourceInfoCallback(pa_context* context, const pa_source_info* info, int eol, void* userdata);
    static void queryStateCallback(pa_operation* operation, void* userdata);
    void recordDevice(DeviceTable* table, uint32_t index, const char* name, pa_proplist* properties,
                      const pa_channel_map& channelMap);

    const kivsoundbackend_globalCallbacks* m_Callbacks;
    pa_threaded_mainloop* m_MainLoop;
    pa_context* m_Context;
    int32_t m_Readers;
    bool m_Writer;
    bool m_Quit;
    bool m_RefreshPending;
    // Refreshes asked for and refreshes installed, counted so that one asked for while another
    // was running is not taken for done.
    std::atomic<unsigned> m_RefreshesRequested;
    std::atomic<unsigned> m_RefreshesInstalled;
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
