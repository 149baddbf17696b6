/*
 * Wraps a sound plug-in for the host. Backend registers static callbacks with itself as context:
 * audio goes straight to the AudioHandler on the calling thread, while events and log lines become
 * time-stamped Notes in a mutex-guarded queue that takeNotes empties. Device calls take a DspLock
 * as proof that the lock is held, whereas finalize and enumDevices assert that the calling thread
 * does not hold it. Device remembers whether it is open and started, so that its destructor can
 * stop and close it in that order.
 */
#include "backend.h"

#include <assert.h>
#include <string.h>

namespace kivhost {

const char* deviceTypeName(char type)
{
    switch (type) {
    case DEVICE_TYPE_PLAYBACK: return "playback";
    case DEVICE_TYPE_CAPTURE: return "capture";
    default: return "unknown";
    }
}

Backend::Backend(Plugin& plugin, AudioHandler& audio) : m_Plugin(plugin), m_Audio(audio)
{
    // The plug-in hands this pointer back with each callback, so the Backend must stay at the same
    // address until it is finalized.
    m_Callbacks.userContext = this;
    m_Callbacks.deviceEventCallback = &Backend::onDeviceEvent;
    m_Callbacks.playbackCallback = &Backend::onPlayback;
    m_Callbacks.captureCallback = &Backend::onCapture;
    m_Callbacks.logCallback = &Backend::onLog;
}

Backend::~Backend()
{
    finalize();
}

int Backend::initialize()
{
    return m_Plugin.initialize(&m_Handle, &m_Callbacks);
}

void Backend::finalize()
{
    // Makes a repeated call do nothing: the destructor comes through here again after an explicit
    // finalize.
    if (!m_Handle)
        return;
    assert(m_DspHolder.load() != std::this_thread::get_id() && "finalize under the DSP lock");
    m_Plugin.finalize(m_Handle);
    m_Handle = nullptr;
}

Backend::DspLock::DspLock(Backend& backend) : m_Backend(backend)
{
    m_Backend.m_Plugin.lockDSP(m_Backend.m_Handle);
    // Stored only once the lock is held, so the asserts compare against the thread that really has
    // it.
    m_Backend.m_DspHolder = std::this_thread::get_id();
}

Backend::DspLock::~DspLock()
{
    // Cleared while the lock is still held: after unlockDSP another thread may have stored its own
    // id, which a late clear would wipe out.
    m_Backend.m_DspHolder = std::thread::id();
    // A backend may serve deferred data callbacks on this thread before unlockDSP returns.
    m_Backend.m_Plugin.unlockDSP(m_Backend.m_Handle);
}

int Backend::openDevice(const DspLock&, char type, const std::string& id, uint32_t owner, Format& granted)
{
    return m_Plugin.openDevice(m_Handle, type, id.c_str(), owner, &granted.channels, &granted.bitsPerSample,
                               &granted.samplesPerSecond, &granted.channelMask);
}

int Backend::startDevice(const DspLock&, char type, const std::string& id, uint32_t owner)
{
    return m_Plugin.startDevice(m_Handle, type, id.c_str(), owner);
}

int Backend::stopDevice(const DspLock&, char type, const std::string& id, uint32_t owner)
{
    return m_Plugin.stopDevice(m_Handle, type, id.c_str(), owner);
}

int Backend::closeDevice(const DspLock&, char type, const std::string& id, uint32_t owner)
{
    return m_Plugin.closeDevice(m_Handle, type, id.c_str(), owner);
}

int Backend::associateEcho(const DspLock&, const std::string& captureId, const char* playbackId, uint32_t owner,
                           Format& echoFormat, uint32_t& echoOwner)
{
    echoFormat.channelMask = 0;  // the echo reference has no mask of its own
    return m_Plugin.associateAECDevice(m_Handle, captureId.c_str(), playbackId, owner, &echoFormat.channels,
                                       &echoFormat.bitsPerSample, &echoFormat.samplesPerSecond, &echoOwner);
}

int Backend::enumDevices(char type, std::vector<DeviceName>& devices)
{
    assert(m_DspHolder.load() != std::this_thread::get_id() && "enumeration under the DSP lock");
    devices.clear();
    // The record belongs to the backend and is valid during the call only: copy what we keep.
    auto collect = [](const kivsoundbackend_deviceIdAndName* record, void* user) {
        // strnlen stops at the end of the field, so an id or name that fills it without a
        // terminator is still copied correctly.
        static_cast<std::vector<DeviceName>*>(user)->push_back(
            {std::string(record->id, strnlen(record->id, sizeof record->id)),
             std::string(record->name, strnlen(record->name, sizeof record->name))});
    };
    return m_Plugin.enumDevices(m_Handle, type, collect, &devices);
}

int Backend::enumDevicesOnceConnected(char type, std::vector<DeviceName>& devices, std::chrono::milliseconds patience)
{
    const auto end = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int rc = enumDevices(type, devices);
        // The deadline is checked after an attempt, so even zero patience asks once. Any result
        // but KIVSB_NOT_CONNECTED, other errors included, ends the wait at once.
        if (rc != KIVSB_NOT_CONNECTED || std::chrono::steady_clock::now() >= end)
            return rc;
        // A backend that answers at once, without waiting itself, must not make this spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int Backend::defaultDevice(char type, DeviceName& device)
{
    kivsoundbackend_deviceIdAndName record;
    memset(&record, 0, sizeof record);
    // device is written only on success; on failure the caller's value stays as it was.
    const int rc = m_Plugin.getDefaultDevice(m_Handle, type, &record);
    if (rc == 0)
        device = {std::string(record.id, strnlen(record.id, sizeof record.id)),
                  std::string(record.name, strnlen(record.name, sizeof record.name))};
    return rc;
}

std::vector<Note> Backend::takeNotes()
{
    std::lock_guard<std::mutex> guard(m_NotesMutex);
    std::vector<Note> notes;
    // Swapping empties the queue without copying notes, so callbacks that want to add one are held
    // up only briefly.
    notes.swap(m_Notes);
    return notes;
}

bool Backend::waitForNotes(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(m_NotesMutex);
    // Returns at once if notes are already queued, and false if none came in time. The notes stay
    // queued for takeNotes.
    return m_NotesArrived.wait_for(guard, timeout, [this] { return !m_Notes.empty(); });
}

void Backend::queue(Note note)
{
    {
        std::lock_guard<std::mutex> guard(m_NotesMutex);
        m_Notes.push_back(std::move(note));
    }
    // Notified after the mutex is released, so a woken waiter does not block on it straight away.
    m_NotesArrived.notify_all();
}

void Backend::onDeviceEvent(void* context, int32_t event, const char* deviceId, int32_t value)
{
    Note note;
    note.kind = Note::Kind::Event;
    note.time = std::chrono::system_clock::now();
    note.event = event;
    note.value = value;
    // Keeps a null device id distinguishable from an empty one, since both end up as an empty
    // string.
    note.hasDeviceId = deviceId != nullptr;
    note.deviceId = deviceId ? deviceId : "";
    static_cast<Backend*>(context)->queue(std::move(note));
}

void Backend::onLog(void* context, const char* deviceId, const char* message, int32_t level)
{
    Note note;
    note.kind = Note::Kind::Log;
    note.time = std::chrono::system_clock::now();
    note.level = level;
    note.hasDeviceId = deviceId != nullptr;
    note.deviceId = deviceId ? deviceId : "";
    note.message = message ? message : "";
    static_cast<Backend*>(context)->queue(std::move(note));
}

int32_t Backend::onPlayback(void* context, const char* deviceId, kivsoundbackend_playbackParams* params)
{
    return static_cast<Backend*>(context)->m_Audio.play(deviceId, *params);
}

void Backend::onCapture(void* context, const char* deviceId, const kivsoundbackend_captureParams* captured,
                        const kivsoundbackend_captureParams* echo)
{
    // captured is dereferenced and must not be null; echo is passed on as a pointer, so the
    // handler has to expect null there.
    static_cast<Backend*>(context)->m_Audio.capture(deviceId, *captured, echo);
}

Device::Device(Backend& backend, char type, std::string id, uint32_t owner)
    : m_Backend(backend), m_Type(type), m_Id(std::move(id)), m_Owner(owner)
{
}

Device::~Device()
{
    if (!m_Open)
        return;
    // The destructor takes the lock itself, so the Backend must still be alive and initialized
    // when an open Device goes away.
    Backend::DspLock lock(m_Backend);
    stop(lock);
    close(lock);
}

int Device::open(const Backend::DspLock& lock, Format& granted)
{
    const int rc = m_Backend.openDevice(lock, m_Type, m_Id, m_Owner, granted);
    // After a failed open the flag stays false, so close and the destructor send nothing to the
    // plug-in.
    m_Open = rc == 0;
    return rc;
}

int Device::start(const Backend::DspLock& lock)
{
    const int rc = m_Backend.startDevice(lock, m_Type, m_Id, m_Owner);
    m_Started = rc == 0;
    return rc;
}

int Device::stop(const Backend::DspLock& lock)
{
    if (!m_Started)
        return 0;
    // Cleared before the call, so a stop that fails is not sent again by close or the destructor.
    m_Started = false;
    return m_Backend.stopDevice(lock, m_Type, m_Id, m_Owner);
}

int Device::close(const Backend::DspLock& lock)
{
    if (!m_Open)
        return 0;
    // Some backends require a started device to be stopped first.
    stop(lock);
    // The result of the stop is dropped: the device is closed even if stopping failed, and the
    // caller sees only the close result.
    m_Open = false;
    return m_Backend.closeDevice(lock, m_Type, m_Id, m_Owner);
}

}  // namespace kivhost
