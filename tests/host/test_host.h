// The test host: loads a plug-in exactly as the application does (dlopen, the fifteen exports
// resolved by name), supplies the callbacks and records what arrives, thread-safely, with
// waits that have a deadline.
#ifndef KIVTEST_TEST_HOST_H
#define KIVTEST_TEST_HOST_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kivsoundbackend.h"

namespace kivtest {

using std::chrono::milliseconds;

// Default deadline of every wait: generous, because tests run on loaded two-core machines, where
// a sanitizer build once took over 5 s to list a sink of a fresh connection. Only waits for
// what must come use it, so a longer one costs nothing while the tests pass.
constexpr milliseconds kWait{15000};

// The test runs in the PipeWire rig (RIG_SERVER=pipewire), not PulseAudio's.
bool onPipeWireRig();

// The names of the fifteen exports, in the order a host meets them.
extern const char* const kExportNames[15];

// One dlopened plug-in with its exports.
class Plugin {
public:
    explicit Plugin(const std::string& path);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Empty when the library loaded and every export resolved; otherwise what went wrong.
    const std::string& error() const { return m_Error; }
    const std::string& path() const { return m_Path; }

    kivsoundbackend_isSupported_fn isSupported = nullptr;
    kivsoundbackend_getInfo_fn getInfo = nullptr;
    kivsoundbackend_waitForClosedDevices_fn waitForClosedDevices = nullptr;
    kivsoundbackend_getErrorString_fn getErrorString = nullptr;
    kivsoundbackend_initialize_fn initialize = nullptr;
    kivsoundbackend_finalize_fn finalize = nullptr;
    kivsoundbackend_lockDSP_fn lockDSP = nullptr;
    kivsoundbackend_unlockDSP_fn unlockDSP = nullptr;
    kivsoundbackend_openDevice_fn openDevice = nullptr;
    kivsoundbackend_startDevice_fn startDevice = nullptr;
    kivsoundbackend_stopDevice_fn stopDevice = nullptr;
    kivsoundbackend_closeDevice_fn closeDevice = nullptr;
    kivsoundbackend_associateAECDevice_fn associateAECDevice = nullptr;
    kivsoundbackend_getDefaultDevice_fn getDefaultDevice = nullptr;
    kivsoundbackend_enumDevices_fn enumDevices = nullptr;

    // The name getErrorString delivers through its out-parameter.
    std::string errorName(int code) const;

private:
    std::string m_Path;
    std::string m_Error;
    void* m_Library = nullptr;
};

struct Event {
    int event;
    std::string id;
    int value;
    bool operator==(const Event& o) const { return event == o.event && id == o.id && value == o.value; }
};

struct LogLine {
    int level;
    bool hasDeviceId;
    std::string deviceId;
    std::string message;
};

struct Device {
    std::string id;
    std::string name;
};

struct Format {
    int32_t channels = -1;
    int32_t bitsPerSample = -1;
    int32_t samplesPerSecond = -1;
    uint32_t mask = 0;  // channel mask (open) or echo owner (associate)
};

// One capture callback as it arrived.
struct CaptureBlock {
    std::string deviceId;
    int32_t owner = 0;
    std::vector<int16_t> samples;  // kept only when recording samples is on
    int32_t frames = 0;
    bool hasEcho = false;
    int32_t echoOwner = 0;
    std::vector<int16_t> echo;     // kept only when recording samples is on
    int32_t echoFrames = 0;
};

// One playback request as it arrived (the frames the handler wrote are kept when recording).
struct PlaybackRequest {
    std::string deviceId;
    int32_t owner = 0;
    bool starting = false;
    int32_t requested = 0;
    int32_t returned = 0;
};

using PlaybackHandler = std::function<int32_t(const char* deviceId, kivsoundbackend_playbackParams* params)>;
using CaptureHandler = std::function<void(const char* deviceId, const kivsoundbackend_captureParams* captured,
                                          const kivsoundbackend_captureParams* echo)>;
using EventHandler = std::function<void(int event, const char* deviceId, int value)>;
using LogHandler = std::function<void(int level, const char* message)>;

// A host driving one backend object of a plug-in.
class Host {
public:
    // withLog false passes a null log callback.
    explicit Host(Plugin& plugin, bool withLog = true);
    ~Host();  // finalizes if still initialized
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    int initialize();
    int finalize();
    void* handle() const { return m_Handle; }
    Plugin& plugin() { return m_Plugin; }
    const kivsoundbackend_globalCallbacks& callbacks() const { return m_Callbacks; }

    // Device operations, each under the DSP lock as the calling rules demand.
    int open(char type, const std::string& id, uint32_t owner, Format* format = nullptr);
    int start(char type, const std::string& id, uint32_t owner);
    int stop(char type, const std::string& id, uint32_t owner);
    int close(char type, const std::string& id, uint32_t owner);
    int associate(const std::string& captureId, const char* playbackId, uint32_t owner, Format* format = nullptr);
    void lockDSP();
    void unlockDSP();

    // Enumeration (never under the DSP lock); result code through rc when given.
    std::vector<Device> enumerate(char type, int* rc = nullptr);

    // Handlers run on the backend's threads, after the call is recorded. The default playback
    // handler writes silence and returns the count asked for.
    void setPlaybackHandler(PlaybackHandler handler);
    void setCaptureHandler(CaptureHandler handler);
    void setEventHandler(EventHandler handler);
    // Runs on whichever thread logs, possibly with a backend lock held (ALSA discovery).
    void setLogHandler(LogHandler handler);
    // Keep the samples of capture blocks, reading frames of the given channel counts (the
    // host's own knowledge from open and associate); 0 turns it off, the default.
    void recordSamples(int channels, int echoChannels);

    // Snapshots of what arrived.
    std::vector<Event> events();
    std::vector<LogLine> logs();
    // The messages that contain `part` (all if empty), each on a line of its own, for a
    // failure to show.
    std::string logText(const std::string& part = std::string());
    std::vector<CaptureBlock> captures();
    std::vector<PlaybackRequest> playbacks();
    size_t captureCount();
    size_t playbackCount();
    void clearRecords();

    // Waits, true when the condition held before the deadline.
    bool waitForEvents(size_t count, milliseconds timeout = kWait);
    bool waitForLog(const std::string& substring, milliseconds timeout = kWait);
    bool waitForCaptures(size_t count, milliseconds timeout = kWait);
    bool waitForPlaybacks(size_t count, milliseconds timeout = kWait);
    // pred runs with the record lock held and must not call into the host.
    bool waitUntil(const std::function<bool()>& pred, milliseconds timeout = kWait);
    bool hasLog(const std::string& substring);

private:
    static void onEvent(void* ctx, int32_t event, const char* deviceId, int32_t value);
    static int32_t onPlayback(void* ctx, const char* deviceId, kivsoundbackend_playbackParams* params);
    static void onCapture(void* ctx, const char* deviceId, const kivsoundbackend_captureParams* captured,
                          const kivsoundbackend_captureParams* echo);
    static void onLog(void* ctx, const char* deviceId, const char* message, int32_t level);

    Plugin& m_Plugin;
    kivsoundbackend_globalCallbacks m_Callbacks;
    void* m_Handle = nullptr;
    bool m_Initialized = false;

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<Event> m_Events;
    std::vector<LogLine> m_Logs;
    std::vector<CaptureBlock> m_Captures;
    std::vector<PlaybackRequest> m_Playbacks;
    int m_RecordChannels = 0;
    int m_RecordEchoChannels = 0;
    PlaybackHandler m_PlaybackHandler;
    CaptureHandler m_CaptureHandler;
    EventHandler m_EventHandler;
    LogHandler m_LogHandler;
};

// Threads and open descriptors of this process, for leak checks around a scenario.
int countThreads();
int countOpenFds();
// Waits until the process is back at the given thread count or below (a joined thread leaves
// the kernel's view only shortly after the join returns, so a count taken just after a close
// may still hold a thread that then goes: what is checked is that none is left behind).
bool threadsReturnTo(int expected, milliseconds timeout = kWait);
// The same for descriptors: a PCM close that outlasted its wait finishes on a thread of its
// own, and its connection's descriptors go only then.
bool fdsReturnTo(int expected, milliseconds timeout = kWait);
// The thread (descriptor) count once it has held for `quiet` (a thread that a close or a join
// just ended may still be counted): a baseline for checks that a thread came and went.
int settledThreadCount(milliseconds quiet = milliseconds(100));
int settledFdCount(milliseconds quiet = milliseconds(100));

// How long this process stood still while it lived: a thread that wakes every few ms and
// keeps the longest it overslept. A machine that stalls every process at once (a loaded
// virtual machine) shows here; a test's own stalls of the server or the DSP lock do not.
class StillnessWatch {
public:
    StillnessWatch();
    ~StillnessWatch();
    long longestMs() const { return m_LongestMs.load(); }
    // Longer than a loaded machine keeps a waiting thread (2-4 ms seen with three busy loops
    // on two cores): the machine, not the test, stopped the process.
    bool machineStoodStill() const { return longestMs() > 80; }

    StillnessWatch(const StillnessWatch&) = delete;
    StillnessWatch& operator=(const StillnessWatch&) = delete;

private:
    std::atomic<bool> m_Stop{false};
    std::atomic<long> m_LongestMs{0};
    std::thread m_Thread;
};

}  // namespace kivtest

#endif
