// One backend object of a loaded plug-in, driven by the calling rules of the plug-in interface:
//  - device operations only while this thread holds the DSP lock (they take a DspLock to prove it);
//  - enumeration never under the DSP lock, and once in each direction before the first device
//    operation, which also waits for a backend's background connection to its server;
//  - callbacks never call an export: audio goes to an AudioHandler, events and log lines are
//    queued as Notes for the host's own thread;
//  - every device stopped and closed before finalize, which runs without the lock.
#ifndef KIVHOST_BACKEND_H
#define KIVHOST_BACKEND_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin.h"

namespace kivhost {

// Receives the data callbacks. The backend calls it on its own threads, always holding the DSP
// lock: so host code that holds the lock never runs at the same time, and state shared with the
// handler needs no lock of its own. It must answer quickly and never call into the backend.
class AudioHandler {
public:
    virtual ~AudioHandler() = default;
    // Write frames from the start of params.samples and return how many. Fill all of
    // params.sampleCount: some backends play the whole buffer whatever the result says.
    virtual int32_t play(const char* deviceId, kivsoundbackend_playbackParams& params) = 0;
    // echo is null when the device has no echo association or no echo audio for this block.
    virtual void capture(const char* deviceId, const kivsoundbackend_captureParams& captured,
                         const kivsoundbackend_captureParams* echo) = 0;
};

// For subcommands that never start a device.
class NoAudio : public AudioHandler {
public:
    int32_t play(const char*, kivsoundbackend_playbackParams&) override { return 0; }
    void capture(const char*, const kivsoundbackend_captureParams&, const kivsoundbackend_captureParams*) override {}
};

// A device event or a log line as the backend reported it.
struct Note {
    enum class Kind { Event, Log };
    Kind kind = Kind::Log;
    std::chrono::system_clock::time_point time;
    int event = 0;  // Event: DEVICE_EVENT_*
    int value = 0;  // Event: the device type, or the new state
    int level = 0;  // Log: LOG_*
    bool hasDeviceId = false;
    std::string deviceId;
    std::string message;  // Log
};

struct Format {
    int32_t channels = 0;
    int32_t bitsPerSample = 0;
    int32_t samplesPerSecond = 0;
    uint32_t channelMask = 0;
};

struct DeviceName {
    std::string id;
    std::string name;
};

class Backend {
public:
    Backend(Plugin& plugin, AudioHandler& audio);
    ~Backend();  // finalizes
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // 0 or the plug-in's code. Nothing else may be called before this returned 0.
    int initialize();
    // Every device must be closed, and the DSP lock not held.
    void finalize();
    bool initialized() const { return m_Handle != nullptr; }

    Plugin& plugin() { return m_Plugin; }
    void* handle() const { return m_Handle; }
    const kivsoundbackend_globalCallbacks& callbacks() const { return m_Callbacks; }

    // Holds the DSP lock for its lifetime. No data callback of this backend runs meanwhile.
    class DspLock {
    public:
        explicit DspLock(Backend& backend);
        ~DspLock();
        DspLock(const DspLock&) = delete;
        DspLock& operator=(const DspLock&) = delete;

    private:
        Backend& m_Backend;
    };

    int openDevice(const DspLock&, char type, const std::string& id, uint32_t owner, Format& granted);
    int startDevice(const DspLock&, char type, const std::string& id, uint32_t owner);
    int stopDevice(const DspLock&, char type, const std::string& id, uint32_t owner);
    int closeDevice(const DspLock&, char type, const std::string& id, uint32_t owner);
    // Sets (playbackId non-null) or clears the echo reference of an open capture device.
    int associateEcho(const DspLock&, const std::string& captureId, const char* playbackId, uint32_t owner,
                      Format& echoFormat, uint32_t& echoOwner);

    // Never under the DSP lock: a backend may need its own event thread to finish an update first.
    int enumDevices(char type, std::vector<DeviceName>& devices);
    // The first enumeration a host makes, before any device operation. A backend that connects
    // to its sound server in the background waits for the connection only here (open does not
    // wait: it fails until the connection is up) and answers NOT_CONNECTED after a short while;
    // asking again until patience runs out gives a slow server or a loaded machine its time.
    int enumDevicesOnceConnected(char type, std::vector<DeviceName>& devices, std::chrono::milliseconds patience);
    int defaultDevice(char type, DeviceName& device);

    // The events and log lines that arrived since the last call.
    std::vector<Note> takeNotes();
    // Waits until a note is queued or the timeout passes; true if one is there.
    bool waitForNotes(std::chrono::milliseconds timeout);

private:
    static void onDeviceEvent(void* context, int32_t event, const char* deviceId, int32_t value);
    static int32_t onPlayback(void* context, const char* deviceId, kivsoundbackend_playbackParams* params);
    static void onCapture(void* context, const char* deviceId, const kivsoundbackend_captureParams* captured,
                          const kivsoundbackend_captureParams* echo);
    static void onLog(void* context, const char* deviceId, const char* message, int32_t level);
    void queue(Note note);

    Plugin& m_Plugin;
    AudioHandler& m_Audio;
    kivsoundbackend_globalCallbacks m_Callbacks;
    void* m_Handle = nullptr;
    // Which thread holds the DSP lock, to catch an enumeration under it.
    std::atomic<std::thread::id> m_DspHolder{};

    std::mutex m_NotesMutex;
    std::condition_variable m_NotesArrived;
    std::vector<Note> m_Notes;
};

// A device of one backend object, so that every way out of a subcommand stops and closes it.
// Its destructor takes the DSP lock: destroy it outside the lock, and before the Backend.
class Device {
public:
    Device(Backend& backend, char type, std::string id, uint32_t owner);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int open(const Backend::DspLock& lock, Format& granted);
    int start(const Backend::DspLock& lock);
    int stop(const Backend::DspLock& lock);
    int close(const Backend::DspLock& lock);

    char type() const { return m_Type; }
    const std::string& id() const { return m_Id; }
    uint32_t owner() const { return m_Owner; }
    bool isOpen() const { return m_Open; }

private:
    Backend& m_Backend;
    char m_Type;
    std::string m_Id;
    uint32_t m_Owner;
    bool m_Open = false;
    bool m_Started = false;
};

const char* deviceTypeName(char type);

}  // namespace kivhost

#endif
