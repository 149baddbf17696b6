#ifndef ALSA_IMPL_H
#define ALSA_IMPL_H

#include <pthread.h>

#include <list>
#include <map>
#include <string>

#include "../host_callbacks.h"
#include "../kivsoundbackend.h"
#include "pcm_closer.h"

class DeviceBase;
class DeviceContext;
class EchoBuffer;

// Known devices of one direction: id -> display name, in byte order of the ids.
typedef std::map<std::string, std::string> DeviceList;

// The backend object behind one handle of alsa_backend.
//
// Lock order: m_DSPMutex, then a capture device's AEC lock, then a playback device's echo lock;
// m_DSPMutex before m_UnlockSignalMutex. m_DeviceListMutex is never held with any of them.
class ALSA {
public:
    explicit ALSA(const kivsoundbackend_globalCallbacks* callbacks);
    virtual ~ALSA();

    // The DSP lock.
    void lock();
    bool tryLock();
    void unlock();

    // Write ends of the unlock pipes of device threads waiting for the DSP lock, newest first.
    void addUnlockSignal(int fd);
    void removeUnlockSignal(int fd);
    void signalUnlockSignal();

    void log(const char* message, int level);
    void reportError(int err, const char* operation, int level);

    // Device discovery and the watcher.
    void discoverDevices(DeviceList lists[2]);
    int enumDevices(char deviceType, kivsoundbackend_enumCallback callback, void* userData);
    static int getDefaultDevice(char deviceType, kivsoundbackend_deviceIdAndName* result);

    // Device operations; the host calls them with the DSP lock held.
    int openDevice(char deviceType, const char* deviceId, uint32_t owner, int32_t* channels,
                   int32_t* bitsPerSample, int32_t* samplesPerSecond, uint32_t* channelMask);
    int startDevice(char deviceType, const char* deviceId, uint32_t owner);
    int stopDevice(char deviceType, const char* deviceId, uint32_t owner);
    int closeDevice(char deviceType, const char* deviceId, uint32_t owner);
    // Destroys the strays whose threads have ended (waiting for each, if waitForThreads).
    void releaseStrays(bool waitForThreads);

    // Echo reference.
    int associateAECDevice(const char* captureDeviceId, const char* playbackDeviceId, uint32_t owner,
                           int32_t* channels, int32_t* bitsPerSample, int32_t* samplesPerSecond,
                           uint32_t* echoOwner);
    // Called by capture threads holding the DSP lock, which guards m_OpenDevices.
    // captureTime: when the block's first frame was captured (monotonic seconds), or
    // EchoBuffer::kNoTime; paceTime: when the thread read the block, less its length;
    // captured: the block itself, of capturedChannels channels.
    void getEchoBuffer(const std::string& playbackDeviceId, const std::string& captureDeviceId,
                       kivsoundbackend_captureParams* echo, double seconds, double captureTime, double paceTime,
                       const kivsoundbackend_captureParams* captured, unsigned capturedChannels);
    void echoCapOverrun(const std::string& playbackDeviceId, const std::string& captureDeviceId);
    // The capture device's echo pairing with that playback device starts afresh.
    void resyncEcho(const std::string& playbackDeviceId, const std::string& captureDeviceId, const char* cause);

    // The host's callbacks behind their guards; m_Callbacks is the guarded record, which every
    // part of the backend calls as it would the host's own.
    kiv::HostCallbacks m_HostCallbacks;
    kivsoundbackend_globalCallbacks m_Callbacks;
    std::map<std::string, DeviceBase*> m_OpenDevices[2];
    // Closed devices whose thread a stop had to leave running (see DeviceContext::stop), until
    // it ends; guarded, like the tables, by the DSP lock the host holds around its calls.
    std::list<DeviceContext*> m_StrayDevices;
    pthread_mutex_t m_DSPMutex;
    pthread_mutex_t m_UnlockSignalMutex;
    pthread_mutex_t m_DeviceListMutex;
    pthread_cond_t m_DeviceListSignal;
    std::list<int> m_UnlockSignals;
    bool m_Initialized;
    DeviceList m_DeviceLists[2];
    pthread_t m_WatcherThread;
    // Destroyed after the destructor's body, when every device is closed: it waits there for
    // the PCM calls that overran their bound.
    PcmCloser m_PcmCloser;

private:
    ALSA(const ALSA&) = delete;
    ALSA& operator=(const ALSA&) = delete;

    static void* watcherMain(void* self);
    void watch();
    void refresh();

    // The destructor's stop request for the watcher, guarded by m_DeviceListMutex. A flag rather
    // than the signal alone: the watcher may be busy refreshing or delivering events when the
    // signal comes, and must still see the request at its next check.
    bool m_WatcherStopRequested;
    // How far construction got, so that destruction releases exactly what was created.
    int m_MutexesCreated;
    bool m_SignalCreated;
};

#endif
