// The device list: subscription events are only recorded here on the main-loop thread; the
// device-list thread asks the server about them and keeps the tables the host enumerates.
//
// Lock order. The device-list thread never holds the write lock while it needs the main loop:
// it queries the server into tables of its own first (main-loop lock only) and takes the write
// lock afterwards, just to install the answers and tell the host. A reader that already holds
// the main-loop lock (a playback open under the DSP lock asking for a channel map) therefore
// waits at most for that install, which needs nothing the reader holds.
//
// The tables themselves are written by the device-list thread alone, so that thread may read
// them without the lock; every other thread reads them under the read lock.
#include "pa_device_list.h"

#include <string.h>

#include <vector>

#include "../device_type.h"
#include "../kiv_assert.h"
#include "mlock.h"
#include "pa_device_record.h"
#include "pa_messages.h"

PA_DeviceList::PA_DeviceList(const kivsoundbackend_globalCallbacks* callbacks, pa_threaded_mainloop* mainLoop,
                             pa_context* context)
    : m_Callbacks(callbacks),
      m_MainLoop(mainLoop),
      m_Context(context),
      m_Readers(0),
      m_Writer(false),
      m_Quit(false),
      m_RefreshPending(false),
      m_RefreshesRequested(0),
      m_RefreshesInstalled(0)
{
    int res = pthread_mutex_init(&m_ListMutex, nullptr);
    KIV_ASSERT(!res);
    res = pthread_mutex_init(&m_WorkMutex, nullptr);
    KIV_ASSERT(!res);
    res = pthread_cond_init(&m_WorkCond, nullptr);
    KIV_ASSERT(!res);
    res = pthread_cond_init(&m_ListCond, nullptr);
    KIV_ASSERT(!res);
    res = pthread_create(&m_Thread, nullptr, threadHome, this);
    KIV_ASSERT(!res);
}

PA_DeviceList::~PA_DeviceList()
{
    {
        MLock lock(&m_WorkMutex);
        m_Quit = true;
        const int res = pthread_cond_signal(&m_WorkCond);
        KIV_ASSERT(!res);
    }
    // The thread finishes the batch it may be working on first; its last host event is sent
    // before the join returns, so nothing reaches the host once this destructor is done.
    int res = pthread_join(m_Thread, nullptr);
    KIV_ASSERT(!res);
    res = pthread_cond_destroy(&m_ListCond);
    KIV_ASSERT(!res);
    res = pthread_cond_destroy(&m_WorkCond);
    KIV_ASSERT(!res);
    res = pthread_mutex_destroy(&m_WorkMutex);
    KIV_ASSERT(!res);
    res = pthread_mutex_destroy(&m_ListMutex);
    KIV_ASSERT(!res);
}

void PA_DeviceList::connectedToServer()
{
    MLock lock(&m_WorkMutex);
    m_RefreshPending = true;
    ++m_RefreshesRequested;
    const int res = pthread_cond_signal(&m_WorkCond);
    KIV_ASSERT(!res);
}

void PA_DeviceList::addDevice(char deviceType, int index)
{
    if (!validDeviceType(deviceType))
        return;
    MLock lock(&m_WorkMutex);
    m_ToAdd[deviceType - 1].insert(index);
    const int res = pthread_cond_signal(&m_WorkCond);
    KIV_ASSERT(!res);
}

void PA_DeviceList::removeDevice(char deviceType, int index)
{
    if (!validDeviceType(deviceType))
        return;
    MLock lock(&m_WorkMutex);
    // A device that came and went before the thread saw it is forgotten: never queried, never
    // reported.
    if (m_ToAdd[deviceType - 1].erase(index))
        return;
    if (m_ToRemove[deviceType - 1].insert(index).second) {
        const int res = pthread_cond_signal(&m_WorkCond);
        KIV_ASSERT(!res);
    }
}

bool PA_DeviceList::isCurrent() const
{
    const unsigned requested = m_RefreshesRequested;
    return requested != 0 && m_RefreshesInstalled == requested;
}

void* PA_DeviceList::threadHome(void* self)
{
    PA_DeviceList* list = static_cast<PA_DeviceList*>(self);
    for (;;) {
        IndexSet toAdd[2];
        IndexSet toRemove[2];
        bool refresh = false;
        bool batch = false;
        unsigned refreshNumber = 0;
        {
            MLock lock(&list->m_WorkMutex);
            if (list->m_Quit)
                break;
            refresh = list->m_RefreshPending;
            list->m_RefreshPending = false;
            refreshNumber = list->m_RefreshesRequested;
            if (!refresh) {
                // Events arriving from now on collect in the member sets for the next batch.
                for (int direction = 0; direction < 2; ++direction) {
                    toAdd[direction].swap(list->m_ToAdd[direction]);
                    toRemove[direction].swap(list->m_ToRemove[direction]);
                }
                batch = !toAdd[0].empty() || !toAdd[1].empty() || !toRemove[0].empty() || !toRemove[1].empty();
                if (!batch) {
                    const int res = pthread_cond_wait(&list->m_WorkCond, &list->m_WorkMutex);
                    KIV_ASSERT(!res);
                }
            }
        }
        if (refresh) {
            list->fullRefresh();
            list->m_RefreshesInstalled = refreshNumber;
        }
        else if (batch)
            list->processBatch(toAdd, toRemove);
    }
    pthread_exit(nullptr);
}

void PA_DeviceList::fullRefresh()
{
    DeviceTable fresh[2];
    PendingQuery sinks = {this, &fresh[0]};
    PendingQuery sources = {this, &fresh[1]};
    pa_threaded_mainloop_lock(m_MainLoop);
    pa_operation* operations[2] = {
        pa_context_get_sink_info_list(m_Context, sinkInfoCallback, &sinks),
        pa_context_get_source_info_list(m_Context, sourceInfoCallback, &sources),
    };
    awaitQueries(operations, 2);
    pa_threaded_mainloop_unlock(m_MainLoop);

    // A refresh tells the host nothing: it learns the devices present at connection time by
    // enumerating.
    DeviceListLockWrite();
    m_Devices[0].swap(fresh[0]);
    m_Devices[1].swap(fresh[1]);
    DeviceListUnlockWrite();
}

void PA_DeviceList::processBatch(IndexSet toAdd[2], IndexSet toRemove[2])
{
    DeviceTable queried[2];
    queryAdditions(toAdd, toRemove, queried);
    DeviceListLockWrite();
    processRemovals(toRemove);
    processAdditions(toAdd, queried);
    DeviceListUnlockWrite();
}

void PA_DeviceList::queryAdditions(const IndexSet toAdd[2], const IndexSet toRemove[2], DeviceTable queried[2])
{
    PendingQuery pending[2] = {{this, &queried[0]}, {this, &queried[1]}};
    std::vector<pa_operation*> operations;
    for (int direction = 0; direction < 2; ++direction) {
        for (const int32_t index : toAdd[direction]) {
            // Known and staying: nothing to ask. Known but removed in this same batch: it may
            // be back under the same index, so it is asked for again.
            if (m_Devices[direction].count(index) && !toRemove[direction].count(index))
                continue;
            if (operations.empty())
                pa_threaded_mainloop_lock(m_MainLoop);
            const uint32_t serverIndex = static_cast<uint32_t>(index);
            operations.push_back(
                direction == 0 ? pa_context_get_sink_info_by_index(m_Context, serverIndex, sinkInfoCallback, &pending[0])
                               : pa_context_get_source_info_by_index(m_Context, serverIndex, sourceInfoCallback,
                                                                     &pending[1]));
        }
    }
    if (operations.empty())
        return;
    awaitQueries(operations.data(), operations.size());
    pa_threaded_mainloop_unlock(m_MainLoop);
}

void PA_DeviceList::processRemovals(IndexSet toRemove[2])
{
    for (int direction = 0; direction < 2; ++direction) {
        DeviceTable& table = m_Devices[direction];
        for (const int32_t index : toRemove[direction]) {
            const DeviceTable::iterator entry = table.find(index);
            if (entry == table.end())
                continue;  // a monitor source, or a device this list never had
            sendEvent(DEVICE_EVENT_STATE, entry->second.name, DEVICE_STATE_NOT_PRESENT);
            sendEvent(DEVICE_EVENT_REMOVED, entry->second.name, direction + 1);
            table.erase(entry);
        }
        toRemove[direction].clear();
    }
}

void PA_DeviceList::processAdditions(IndexSet toAdd[2], DeviceTable queried[2])
{
    for (int direction = 0; direction < 2; ++direction) {
        DeviceTable& table = m_Devices[direction];
        for (const int32_t index : toAdd[direction]) {
            if (table.count(index))
                continue;
            const DeviceTable::iterator answer = queried[direction].find(index);
            if (answer == queried[direction].end())
                continue;  // gone again before the server answered, or a monitor source
            const DeviceInfo& added = table.emplace(index, answer->second).first->second;
            sendEvent(DEVICE_EVENT_ADDED, added.name, direction + 1);
            sendEvent(DEVICE_EVENT_STATE, added.name, DEVICE_STATE_ACTIVE);
        }
        toAdd[direction].clear();
    }
}

// Main-loop lock held. Waits until the server has answered every request (or the context has
// given them up) and releases them. A null request is one the context refused outright, for
// instance because the connection is gone; it has nothing to wait for.
void PA_DeviceList::awaitQueries(pa_operation* const* operations, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (operations[i])
            pa_operation_set_state_callback(operations[i], queryStateCallback, m_MainLoop);
    }
    for (size_t i = 0; i < count; ++i) {
        if (!operations[i])
            continue;
        while (pa_operation_get_state(operations[i]) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(m_MainLoop);
        pa_operation_unref(operations[i]);
    }
}

// A request that ends without its end-of-list call (the connection died and the context
// cancelled it) would leave the device-list thread waiting for good, and with it the backend's
// teardown; its state change wakes the thread instead.
void PA_DeviceList::queryStateCallback(pa_operation*, void* userdata)
{
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

void PA_DeviceList::sinkInfoCallback(pa_context*, const pa_sink_info* info, int eol, void* userdata)
{
    PendingQuery* query = static_cast<PendingQuery*>(userdata);
    if (eol) {
        pa_threaded_mainloop_signal(query->list->m_MainLoop, 0);
        return;
    }
    if (!info || !info->name)
        return;
    query->list->recordDevice(query->table, info->index, info->name, info->proplist, info->channel_map);
}

void PA_DeviceList::sourceInfoCallback(pa_context*, const pa_source_info* info, int eol, void* userdata)
{
    PendingQuery* query = static_cast<PendingQuery*>(userdata);
    if (eol) {
        pa_threaded_mainloop_signal(query->list->m_MainLoop, 0);
        return;
    }
    if (!info || !info->name)
        return;
    if (info->monitor_of_sink != PA_INVALID_INDEX)
        return;  // a sink's monitor is the echo path, not a microphone
    query->list->recordDevice(query->table, info->index, info->name, info->proplist, info->channel_map);
}

void PA_DeviceList::recordDevice(DeviceTable* table, uint32_t index, const char* name, pa_proplist* properties,
                                 const pa_channel_map& channelMap)
{
    const char* description = properties ? pa_proplist_gets(properties, PA_PROP_DEVICE_DESCRIPTION) : nullptr;
    DeviceInfo info;
    info.name = name;
    info.description = deviceDisplayName(description, name);
    info.channelMap = channelMap;
    table->emplace(static_cast<int32_t>(index), info);
}

void PA_DeviceList::sendEvent(int32_t event, const std::string& name, int32_t value)
{
    if (m_Callbacks->deviceEventCallback)
        m_Callbacks->deviceEventCallback(m_Callbacks->userContext, event, name.c_str(), value);
}

int PA_DeviceList::enumDevices(char deviceType, kivsoundbackend_enumCallback callback, void* userData)
{
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!callback)
        return KIVSB_INVALID_PARAM;
    kivsoundbackend_deviceIdAndName record;
    memset(&record, 0, sizeof record);
    DeviceListLockRead();
    for (const auto& entry : m_Devices[deviceType - 1]) {
        if (fillDeviceRecord(&record, entry.second.name, entry.second.description))
            callback(&record, userData);
    }
    DeviceListUnlockRead();
    return 0;
}

pa_channel_map PA_DeviceList::getChannelMap(char deviceType, const std::string& name)
{
    KIV_ASSERT(deviceType==1);
    pa_channel_map result;
    bool found = false;
    DeviceListLockRead();
    for (const auto& entry : m_Devices[0]) {
        if (entry.second.name == name) {
            result = entry.second.channelMap;
            found = true;
            break;
        }
    }
    DeviceListUnlockRead();
    if (found)
        return result;
    if (m_Callbacks->logCallback)
        m_Callbacks->logCallback(m_Callbacks->userContext, name.c_str(), pa_text::kDeviceNotFoundStereo, LOG_ERROR);
    pa_channel_map_init_stereo(&result);
    return result;
}

void PA_DeviceList::DeviceListLockRead()
{
    MLock lock(&m_ListMutex);
    while (m_Writer) {
        const int res = pthread_cond_wait(&m_ListCond, &m_ListMutex);
        KIV_ASSERT(!res);
    }
    ++m_Readers;
}

void PA_DeviceList::DeviceListUnlockRead()
{
    MLock lock(&m_ListMutex);
    --m_Readers;
    if (m_Readers == 0) {
        const int res = pthread_cond_broadcast(&m_ListCond);
        KIV_ASSERT(!res);
    }
}

void PA_DeviceList::DeviceListLockWrite()
{
    MLock lock(&m_ListMutex);
    while (m_Writer || m_Readers != 0) {
        const int res = pthread_cond_wait(&m_ListCond, &m_ListMutex);
        KIV_ASSERT(!res);
    }
    m_Writer = true;
}

void PA_DeviceList::DeviceListUnlockWrite()
{
    MLock lock(&m_ListMutex);
    m_Writer = false;
    const int res = pthread_cond_broadcast(&m_ListCond);
    KIV_ASSERT(!res);
}
