// Device discovery through the control interface, the enumeration and default-device answers,
// and the watcher that turns differences between two discoveries into hot-plug events.
#include <alsa/asoundlib.h>
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "../device_type.h"
#include "alsa_default_ids.h"
#include "alsa_impl.h"
#include "alsa_messages.h"
#include "lock.h"

namespace {

const char* const kDefaultIds[2] = {kPlaybackDefaultId, kCaptureDefaultId};

// Copies text into one of the record's 248-byte fields, cut at the longest length the record
// allows; returns the length stored.
uint8_t copyField(char* field, const std::string& text)
{
    const size_t length = std::min<size_t>(text.size(), KIVSOUNDBACKEND_MAX_TEXT);
    memcpy(field, text.data(), length);
    field[length] = '\0';
    return static_cast<uint8_t>(length);
}

void fillRecord(kivsoundbackend_deviceIdAndName* record, const std::string& id, const std::string& name)
{
    memset(record->reserved, 0, sizeof record->reserved);
    record->idLength = copyField(record->id, id);
    record->nameLength = copyField(record->name, name);
}

// Owners of the two info objects one discovery needs.
struct CardInfo {
    snd_ctl_card_info_t* info = nullptr;
    ~CardInfo() { if (info) snd_ctl_card_info_free(info); }
};
struct PcmInfo {
    snd_pcm_info_t* info = nullptr;
    ~PcmInfo() { if (info) snd_pcm_info_free(info); }
};

std::vector<std::string> keysMissingFrom(const DeviceList& from, const DeviceList& in)
{
    std::vector<std::string> result;
    for (const auto& entry : from) {
        if (in.find(entry.first) == in.end())
            result.push_back(entry.first);
    }
    return result;
}

} // namespace

void ALSA::discoverDevices(DeviceList lists[2])
{
    CardInfo cardInfo;
    PcmInfo pcmInfo;
    int err = snd_ctl_card_info_malloc(&cardInfo.info);
    if (err < 0)
        reportError(err, alsa_text::kSndCtlCardInfoMalloc, LOG_CRITICAL);
    err = snd_pcm_info_malloc(&pcmInfo.info);
    if (err < 0)
        reportError(err, alsa_text::kSndPcmInfoMalloc, LOG_CRITICAL);

    for (int direction = 0; direction < 2; ++direction) {
        lists[direction].clear();
        if (!cardInfo.info || !pcmInfo.info)
            continue;
        const snd_pcm_stream_t stream = direction == 0 ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE;
        int card = -1;
        err = snd_card_next(&card);
        if (err < 0) {
            reportError(err, alsa_text::kSndCardNext, LOG_CRITICAL);
            continue;
        }
        while (card >= 0) {
            char controlName[32];
            snprintf(controlName, sizeof controlName, "hw:%d", card);
            snd_ctl_t* control = nullptr;
            err = snd_ctl_open(&control, controlName, 0);
            if (err < 0) {
                reportError(err, alsa_text::kSndCtlOpen, LOG_ERROR);
            } else {
                err = snd_ctl_card_info(control, cardInfo.info);
                if (err < 0) {
                    reportError(err, alsa_text::kSndCtlCardInfo, LOG_ERROR);
                } else {
                    const std::string cardName = snd_ctl_card_info_get_name(cardInfo.info);
                    int device = -1;
                    for (;;) {
                        err = snd_ctl_pcm_next_device(control, &device);
                        if (err < 0) {
                            // A persisting error must not keep the walk in this card.
                            reportError(err, alsa_text::kSndCtlPcmNextDevice, LOG_ERROR);
                            break;
                        }
                        if (device < 0)
                            break;
                        snd_pcm_info_set_device(pcmInfo.info, device);
                        snd_pcm_info_set_subdevice(pcmInfo.info, 0);
                        snd_pcm_info_set_stream(pcmInfo.info, stream);
                        err = snd_ctl_pcm_info(control, pcmInfo.info);
                        if (err == 0) {
                            const std::string id =
                                "plughw:" + std::to_string(card) + "," + std::to_string(device);
                            // emplace keeps the first name of an id already present.
                            lists[direction].emplace(
                                id, cardName + "(" + snd_pcm_info_get_name(pcmInfo.info) + ") [" + id + "]");
                        } else if (err != -ENOENT) {
                            reportError(err, alsa_text::kSndCtlPcmInfo, LOG_ERROR);
                        }
                    }
                }
                snd_ctl_close(control);
            }
            err = snd_card_next(&card);
            if (err < 0) {
                reportError(err, alsa_text::kSndCardNext, LOG_CRITICAL);
                break;
            }
        }
    }
}

int ALSA::enumDevices(char deviceType, kivsoundbackend_enumCallback callback, void* userData)
{
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!callback)
        return KIVSB_INVALID_PARAM;
    kivsoundbackend_deviceIdAndName record;
    memset(&record, 0, sizeof record);
    Lock guard(&m_DeviceListMutex);
    for (const auto& entry : m_DeviceLists[deviceType - 1]) {
        fillRecord(&record, entry.first, entry.second);
        callback(&record, userData);
    }
    return KIVSB_OK;
}

int ALSA::getDefaultDevice(char deviceType, kivsoundbackend_deviceIdAndName* result)
{
    if (!validDeviceType(deviceType))
        return KIVSB_UNKNOWN_DEVICETYPE;
    if (!result)
        return KIVSB_INVALID_PARAM;
    fillRecord(result, kDefaultIds[deviceType - 1], "Default");
    return KIVSB_OK;
}

void* ALSA::watcherMain(void* self)
{
    static_cast<ALSA*>(self)->watch();
    pthread_exit(nullptr);
}

void ALSA::watch()
{
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    if (pthread_mutex_lock(&m_DeviceListMutex) != 0) {
        log(alsa_text::kMutexLockFailed, LOG_ERROR);
        return;
    }
    while (!m_WatcherStopRequested) {
        timespec deadline;
        if (clock_gettime(CLOCK_REALTIME, &deadline) != 0) {
            log(alsa_text::kClockGettime, LOG_ERROR);
            break;
        }
        deadline.tv_sec += 2;
        const int res = pthread_cond_timedwait(&m_DeviceListSignal, &m_DeviceListMutex, &deadline);
        if (res == ETIMEDOUT) {
            // A stop requested while the wait timed out is seen before any discovery starts.
            // The watcher's thread has no caller to hand an exception to: a refresh that ran
            // out of memory is dropped (every allocation in it happens with the list mutex
            // held, so it is still held here) and the next one tries again.
            if (!m_WatcherStopRequested) {
                try {
                    refresh();
                } catch (...) {
                    log(alsa_text::kDeviceRefreshOutOfMemory, LOG_ERROR);
                }
            }
        } else if (res != 0) {
            log(alsa_text::kCondTimedwaitFailed, LOG_ERROR);
        }
        // res == 0 without a request is a spurious wake-up: the loop check decides.
    }
    if (pthread_mutex_unlock(&m_DeviceListMutex) != 0)
        log(alsa_text::kMutexUnlockFailed, LOG_ERROR);
}

void ALSA::refresh()
{
    DeviceList fresh[2];
    discoverDevices(fresh);

    std::vector<std::string> added[2];
    std::vector<std::string> removed[2];
    bool changed = false;
    for (int i = 0; i < 2; ++i) {
        added[i] = keysMissingFrom(fresh[i], m_DeviceLists[i]);
        removed[i] = keysMissingFrom(m_DeviceLists[i], fresh[i]);
        m_DeviceLists[i].swap(fresh[i]);
        changed = changed || !added[i].empty() || !removed[i].empty();
    }
    if (!changed)
        return;

    // Events go out without the list mutex, so that a host enumerating from another thread
    // is not kept waiting by its own event handler; it already sees the new lists.
    const int res = pthread_mutex_unlock(&m_DeviceListMutex);
    KIV_ASSERT(!res);
    const kivsoundbackend_globalCallbacks& cb = m_Callbacks;
    for (int i = 0; i < 2; ++i) {
        for (const std::string& id : added[i]) {
            cb.deviceEventCallback(cb.userContext, DEVICE_EVENT_ADDED, id.c_str(), i + 1);
            cb.deviceEventCallback(cb.userContext, DEVICE_EVENT_STATE, id.c_str(), DEVICE_STATE_ACTIVE);
        }
        for (const std::string& id : removed[i]) {
            cb.deviceEventCallback(cb.userContext, DEVICE_EVENT_STATE, id.c_str(), DEVICE_STATE_NOT_PRESENT);
            cb.deviceEventCallback(cb.userContext, DEVICE_EVENT_REMOVED, id.c_str(), i + 1);
        }
    }
    const int relock = pthread_mutex_lock(&m_DeviceListMutex);
    KIV_ASSERT(!relock);
}
