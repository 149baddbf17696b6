/*
 * Loads a plug-in library by path, resolves its exports by name and drives one backend object
 * through them, recording what comes back. Calls go out through the Host methods, those for
 * devices inside the DSP lock; replies arrive in four static callbacks that find their Host again
 * through the context pointer. The callbacks, the snapshots and the waits share one mutex and one
 * condition variable, and test handlers are called with that mutex released. A Plugin must outlive
 * each Host built on it, because the Host keeps a reference and finalizes through it. The rest
 * counts threads and descriptors through /proc and measures how long the process stood still.
 */
#include "test_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include <thread>

namespace kivtest {

#define KIVTEST_EXPORT_NAME(name) "kivsoundbackend_" #name,
// The fixed size guards the list in one direction: a sixteenth export would not compile, while a
// shorter list would leave null pointers at the end.
const char* const kExportNames[15] = {KIVSOUNDBACKEND_FOR_EACH_EXPORT(KIVTEST_EXPORT_NAME)};

bool onPipeWireRig()
{
    // An unset variable gives null, which must not reach strcmp and counts as not being the
    // PipeWire rig.
    const char* server = getenv("RIG_SERVER");
    return server && strcmp(server, "pipewire") == 0;
}
#undef KIVTEST_EXPORT_NAME

namespace {

// Fn is deduced from the slot, so the cast gives the type the member declares. Failures add up
// instead of stopping at the first: two absent names give "missing export a, missing export b".
template <typename Fn>
void resolve(void* library, const char* name, Fn& slot, std::string& error)
{
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    if (!slot)
        error += std::string(error.empty() ? "" : ", ") + "missing export " + name;
}

// Returns -1 when the directory cannot be opened. Skipping names with a leading dot drops "." and
// "..". Reading /proc/self/fd opens a descriptor that lists itself: with 0, 1 and 2 open the loop
// counts 4 and the result is 3.
int countDirEntries(const char* path)
{
    DIR* dir = opendir(path);
    if (!dir)
        return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - (strcmp(path, "/proc/self/fd") == 0 ? 1 : 0);  // the DIR's own descriptor
}

}  // namespace

Plugin::Plugin(const std::string& path) : m_Path(path)
{
    // RTLD_NOW makes an unresolved function symbol fail here rather than at its first call;
    // RTLD_LOCAL keeps the library's symbols from satisfying those of libraries loaded later.
    m_Library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_Library) {
        // dlerror clears its message as it returns it, so a second call could give null; the
        // result is kept and tested once.
        const char* why = dlerror();
        m_Error = "dlopen " + path + ": " + (why ? why : "unknown");
        // Every export pointer stays null after this return, so error() has to be checked before
        // any call through the object.
        return;
    }
    // Each member is named as the export without its prefix.
#define KIVTEST_RESOLVE(name) resolve(m_Library, "kivsoundbackend_" #name, name, m_Error);
    KIVSOUNDBACKEND_FOR_EACH_EXPORT(KIVTEST_RESOLVE)
#undef KIVTEST_RESOLVE
}

Plugin::~Plugin()
{
    if (m_Library)
        dlclose(m_Library);
}

std::string Plugin::errorName(int code) const
{
    // Starts as null so that a code for which no name is delivered shows as "(null)"; building a
    // std::string from a null pointer is undefined.
    const char* name = nullptr;
    getErrorString(code, &name);
    return name ? name : "(null)";
}

Host::Host(Plugin& plugin, bool withLog) : m_Plugin(plugin)
{
    // The backend gets this object's address, and the static callbacks cast it back. The Host
    // therefore has to stay where it is, which the deleted copy operations ensure.
    m_Callbacks.userContext = this;
    m_Callbacks.deviceEventCallback = &Host::onEvent;
    m_Callbacks.playbackCallback = &Host::onPlayback;
    m_Callbacks.captureCallback = &Host::onCapture;
    m_Callbacks.logCallback = withLog ? &Host::onLog : nullptr;
}

Host::~Host()
{
    finalize();
}

int Host::initialize()
{
    const int rc = m_Plugin.initialize(&m_Handle, &m_Callbacks);
    // Only a zero result arms finalize, so after a failed initialize neither finalize nor the
    // destructor calls the plug-in's finalize.
    m_Initialized = rc == 0;
    return rc;
}

int Host::finalize()
{
    if (!m_Initialized)
        return 0;
    // Cleared before the call, so the plug-in is finalized at most once per successful initialize,
    // even when finalize returns an error; a repeated call gives 0.
    m_Initialized = false;
    const int rc = m_Plugin.finalize(m_Handle);
    m_Handle = nullptr;
    return rc;
}

void Host::lockDSP()
{
    m_Plugin.lockDSP(m_Handle);
}

void Host::unlockDSP()
{
    m_Plugin.unlockDSP(m_Handle);
}

int Host::open(char type, const std::string& id, uint32_t owner, Format* format)
{
    Format local;
    // A caller without interest in the format still needs valid out-parameters, so a local takes
    // them. Its -1 defaults let a caller that passes a fresh Format see which fields were left
    // unwritten.
    Format* f = format ? format : &local;
    lockDSP();
    const int rc = m_Plugin.openDevice(m_Handle, type, id.c_str(), owner, &f->channels, &f->bitsPerSample,
                                       &f->samplesPerSecond, &f->mask);
    unlockDSP();
    return rc;
}

int Host::start(char type, const std::string& id, uint32_t owner)
{
    lockDSP();
    const int rc = m_Plugin.startDevice(m_Handle, type, id.c_str(), owner);
    unlockDSP();
    return rc;
}

int Host::stop(char type, const std::string& id, uint32_t owner)
{
    lockDSP();
    const int rc = m_Plugin.stopDevice(m_Handle, type, id.c_str(), owner);
    unlockDSP();
    return rc;
}

int Host::close(char type, const std::string& id, uint32_t owner)
{
    lockDSP();
    const int rc = m_Plugin.closeDevice(m_Handle, type, id.c_str(), owner);
    unlockDSP();
    return rc;
}

int Host::associate(const std::string& captureId, const char* playbackId, uint32_t owner, Format* format)
{
    Format local;
    Format* f = format ? format : &local;
    lockDSP();
    // playbackId goes through as the raw pointer, so a test can pass null; captureId, being a
    // string, cannot be null.
    const int rc = m_Plugin.associateAECDevice(m_Handle, captureId.c_str(), playbackId, owner, &f->channels,
                                               &f->bitsPerSample, &f->samplesPerSecond, &f->mask);
    unlockDSP();
    return rc;
}

std::vector<Device> Host::enumerate(char type, int* rc)
{
    std::vector<Device> devices;
    // The lambda captures nothing so that it converts to a plain function pointer; the vector
    // travels as the user argument. Strings are built from the given lengths, not up to a
    // terminator. After an error the list holds whatever was delivered before it.
    const int result = m_Plugin.enumDevices(
        m_Handle, type,
        [](const kivsoundbackend_deviceIdAndName* record, void* user) {
            static_cast<std::vector<Device>*>(user)->push_back(
                Device{std::string(record->id, record->idLength), std::string(record->name, record->nameLength)});
        },
        &devices);
    if (rc)
        *rc = result;
    return devices;
}

void Host::setPlaybackHandler(PlaybackHandler handler)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    // A callback that copied the previous handler before this assignment may still run it after
    // the setter returns, so what that handler refers to must live on until such calls are over.
    m_PlaybackHandler = std::move(handler);
}

void Host::setCaptureHandler(CaptureHandler handler)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_CaptureHandler = std::move(handler);
}

void Host::setEventHandler(EventHandler handler)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_EventHandler = std::move(handler);
}

void Host::setLogHandler(LogHandler handler)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_LogHandler = std::move(handler);
}

void Host::recordSamples(int channels, int echoChannels)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_RecordChannels = channels;
    m_RecordEchoChannels = echoChannels;
}

std::vector<Event> Host::events()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Events;
}

std::vector<LogLine> Host::logs()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Logs;
}

std::string Host::logText(const std::string& part)
{
    std::string text;
    // logs() locks and returns a copy, so the mutex must not be held here: it is not recursive. An
    // empty part is found at position 0 of each message and so selects them all.
    for (const LogLine& line : logs())
        if (line.message.find(part) != std::string::npos)
            text += "\n  " + line.message;
    return text;
}

std::vector<CaptureBlock> Host::captures()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Captures;
}

std::vector<PlaybackRequest> Host::playbacks()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Playbacks;
}

size_t Host::captureCount()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Captures.size();
}

size_t Host::playbackCount()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Playbacks.size();
}

// Handlers and the sample recording setting survive; the counts that the waits compare against
// start again from zero.
void Host::clearRecords()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Events.clear();
    m_Logs.clear();
    m_Captures.clear();
    m_Playbacks.clear();
}

bool Host::waitUntil(const std::function<bool()>& pred, milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(m_Mutex);
    // The predicate is tested before the first sleep, so a condition already met returns at once,
    // and once more at the deadline, whose outcome is the result.
    return m_Changed.wait_for(guard, timeout, pred);
}

bool Host::waitForEvents(size_t count, milliseconds timeout)
{
    return waitUntil([&] { return m_Events.size() >= count; }, timeout);
}

bool Host::waitForCaptures(size_t count, milliseconds timeout)
{
    return waitUntil([&] { return m_Captures.size() >= count; }, timeout);
}

bool Host::waitForPlaybacks(size_t count, milliseconds timeout)
{
    return waitUntil([&] { return m_Playbacks.size() >= count; }, timeout);
}

bool Host::hasLog(const std::string& substring)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    for (const LogLine& line : m_Logs) {
        if (line.message.find(substring) != std::string::npos)
            return true;
    }
    return false;
}

bool Host::waitForLog(const std::string& substring, milliseconds timeout)
{
    // Searches the lines itself because hasLog would lock the mutex that the wait already holds.
    return waitUntil(
        [&] {
            for (const LogLine& line : m_Logs) {
                if (line.message.find(substring) != std::string::npos)
                    return true;
            }
            return false;
        },
        timeout);
}

void Host::onEvent(void* ctx, int32_t event, const char* deviceId, int32_t value)
{
    Host* self = static_cast<Host*>(ctx);
    EventHandler handler;
    {
        std::lock_guard<std::mutex> guard(self->m_Mutex);
        self->m_Events.push_back(Event{event, deviceId ? deviceId : "", value});
        // The handler is copied under the lock and run outside it, so it may use the snapshot
        // methods. The event is recorded first, so a waiter can wake before the handler has
        // finished.
        handler = self->m_EventHandler;
    }
    self->m_Changed.notify_all();
    if (handler)
        handler(event, deviceId, value);
}

int32_t Host::onPlayback(void* ctx, const char* deviceId, kivsoundbackend_playbackParams* params)
{
    Host* self = static_cast<Host*>(ctx);
    PlaybackHandler handler;
    {
        std::lock_guard<std::mutex> guard(self->m_Mutex);
        handler = self->m_PlaybackHandler;
    }
    int32_t written;
    if (handler) {
        written = handler(deviceId, params);
    } else {
        // Channels are not known here; the backend's buffer holds sampleCount frames of at
        // least one channel, and a host that fills silence must cover them all. The test that
        // needs more writes its own handler.
        written = params->sampleCount;
    }
    {
        std::lock_guard<std::mutex> guard(self->m_Mutex);
        // Recorded after the handler because its return value is part of the record; a test that
        // waited for N requests knows that N handler calls have returned.
        self->m_Playbacks.push_back(PlaybackRequest{deviceId ? deviceId : "", params->owner, params->starting != 0,
                                                    params->sampleCount, written});
    }
    self->m_Changed.notify_all();
    return written;
}

void Host::onCapture(void* ctx, const char* deviceId, const kivsoundbackend_captureParams* captured,
                     const kivsoundbackend_captureParams* echo)
{
    Host* self = static_cast<Host*>(ctx);
    CaptureHandler handler;
    {
        std::lock_guard<std::mutex> guard(self->m_Mutex);
        handler = self->m_CaptureHandler;
    }
    // The handler runs before the block is recorded, so that a test which waited for N
    // captures also sees what its handler counted of them.
    if (handler)
        handler(deviceId, captured, echo);
    {
        std::lock_guard<std::mutex> guard(self->m_Mutex);
        CaptureBlock block;
        block.deviceId = deviceId ? deviceId : "";
        block.owner = captured->owner;
        block.frames = captured->sampleCount;
        // sampleCount is in frames, so 480 frames at 2 channels copy 960 values. The channel count
        // set by recordSamples must not exceed the real one, or the copy reads past the block.
        if (self->m_RecordChannels > 0 && captured->samples)
            block.samples.assign(captured->samples, captured->samples + captured->sampleCount * self->m_RecordChannels);
        block.hasEcho = echo != nullptr;
        if (echo) {
            block.echoOwner = echo->owner;
            block.echoFrames = echo->sampleCount;
            if (self->m_RecordEchoChannels > 0 && echo->samples)
                block.echo.assign(echo->samples, echo->samples + echo->sampleCount * self->m_RecordEchoChannels);
        }
        self->m_Captures.push_back(std::move(block));
    }
    self->m_Changed.notify_all();
}

void Host::onLog(void* ctx, const char* deviceId, const char* message, int32_t level)
{
    Host* self = static_cast<Host*>(ctx);
    LogHandler handler;
    {
        std::lock_guard<std::mutex> guard(self->m_Mutex);
        // hasDeviceId keeps a null device apart from an empty id, which both store as an empty
        // string. The handler below gets the message pointer as it came, null included.
        self->m_Logs.push_back(LogLine{level, deviceId != nullptr, deviceId ? deviceId : "", message ? message : ""});
        handler = self->m_LogHandler;
    }
    self->m_Changed.notify_all();
    if (handler)
        handler(level, message);
}

int countThreads()
{
    return countDirEntries("/proc/self/task");
}

int countOpenFds()
{
    return countDirEntries("/proc/self/fd");
}

namespace {

// Each change restarts the quiet period: with quiet at 100 ms, a change seen after 60 ms means
// another 100 ms of waiting. A count that never settles ends at the kWait deadline with the last
// value read.
int settledCount(int (*count)(), milliseconds quiet)
{
    const auto end = std::chrono::steady_clock::now() + kWait;
    int counted = count();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < quiet && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(5));
        const int now = count();
        if (now != counted) {
            counted = now;
            since = std::chrono::steady_clock::now();
        }
    }
    return counted;
}

bool countReturnsTo(int (*count)(), int expected, milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The count is read before the clock, so even a zero timeout gets one reading, and a count
    // below the expected one also passes.
    while (count() > expected) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

}  // namespace

int settledThreadCount(milliseconds quiet)
{
    return settledCount(countThreads, quiet);
}

int settledFdCount(milliseconds quiet)
{
    return settledCount(countOpenFds, quiet);
}

bool threadsReturnTo(int expected, milliseconds timeout)
{
    return countReturnsTo(countThreads, expected, timeout);
}

bool fdsReturnTo(int expected, milliseconds timeout)
{
    return countReturnsTo(countOpenFds, expected, timeout);
}

// The thread starts inside the initializer list and uses m_Stop and m_LongestMs at once, which
// works because both are declared before m_Thread and so are initialized first.
StillnessWatch::StillnessWatch()
    : m_Thread([this] {
          const milliseconds tick(2);
          auto last = std::chrono::steady_clock::now();
          while (!m_Stop) {
              std::this_thread::sleep_for(tick);
              const auto now = std::chrono::steady_clock::now();
              // Time since the last wake less the intended sleep: waking after 90 ms gives 88.
              // Fractions of a millisecond are cut off, so ordinary jitter mostly counts as 0.
              const long overslept =
                  static_cast<long>(std::chrono::duration_cast<milliseconds>(now - last - tick).count());
              // Only this thread writes the maximum, so the separate compare and store cannot lose
              // an update.
              if (overslept > m_LongestMs)
                  m_LongestMs = overslept;
              last = now;
          }
      })
{
}

StillnessWatch::~StillnessWatch()
{
    m_Stop = true;
    // Destroying a joinable std::thread ends the process, so the join is required; it waits for
    // the current sleep to finish.
    m_Thread.join();
}

}  // namespace kivtest
