/*
 * Turns a device id into a PCM name and an optional surround layout, then opens and configures
 * that PCM through ALSA. The constructor only resolves the id; a PCM exists from a successful
 * openPcm until closePcm or the destructor. openPcm obtains the handle through the backend's
 * shared closer, which bounds the wait, and hands it to configurePcm to negotiate 16-bit
 * interleaved audio. A probe follows the same path but stops once the format is known and keeps no
 * PCM. Failures are logged with the name of the step and returned as KIVSB_ALSA.
 */
#include "device_base.h"

#include <errno.h>
#include <stdio.h>

#include <memory>

#include "alsa_default_ids.h"
#include "alsa_impl.h"
#include "alsa_messages.h"
#include "surround_layout.h"

namespace {

// Buffer and period the devices ask for, in microseconds: 40 ms of buffer, 10 ms periods.
const unsigned kBufferTimeUs = 40000;
const unsigned kPeriodTimeUs = 10000;
const unsigned kPreferredRate = 48000;

// A text shorter than the prefix compares unequal, so no length check is needed here.
bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The length check must come first: for a shorter text the unsigned subtraction would wrap and
// compare would throw std::out_of_range.
bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};

} // namespace

DeviceBase::DeviceBase(const std::string& deviceId, uint32_t owner, ALSA* alsa)
    : m_DeviceId(deviceId),
      m_PcmName(deviceId),
      m_Layout(kNoSurroundLayout),
      m_Owner(static_cast<int32_t>(owner)),
      m_Pcm(nullptr),
      m_Alsa(alsa),
      m_SampleRate(0),
      m_ChannelCount(0),
      m_BitsPerSample(0)
{
    // A layout may follow a plug prefix ("plug:surround51" keeps its name and gets layout 3) or
    // stand at the end in braces ("hw:1,0{surround51}" opens hw:1,0 with layout 3).
    std::string probe = m_PcmName;
    // Only the probe copy loses its prefix, as ALSA still needs the full name to open the PCM.
    // "plughw:0,0" does not match the first test, because its fifth character is "h" and not a
    // colon.
    if (probe.size() > 5 && startsWith(probe, "plug:"))
        probe.erase(0, 5);
    else if (probe.size() > 7 && startsWith(probe, "plughw:"))
        probe.erase(0, 7);

    // The lowest matching index wins, and text after the layout name is ignored.
    for (int32_t i = 0; i < kSurroundLayoutCount && m_Layout == kNoSurroundLayout; ++i) {
        if (startsWith(probe, surroundLayout(i).name))
            m_Layout = i;
    }
    // Reached with a match still possible only if the name itself gave no layout. For
    // "hw:1,0{surround51}" the 12-character suffix is cut from 18 characters, leaving the 6 of
    // "hw:1,0"; m_DeviceId keeps the full id.
    for (int32_t i = 0; i < kSurroundLayoutCount && m_Layout == kNoSurroundLayout; ++i) {
        const std::string suffix = std::string("{") + surroundLayout(i).name + "}";
        if (endsWith(m_PcmName, suffix)) {
            m_Layout = i;
            m_PcmName.erase(m_PcmName.size() - suffix.size());
        }
    }

    printf(alsa_text::kOpenTraceFormat, m_PcmName.c_str(), static_cast<int>(m_Layout));
    fflush(stdout);
}

DeviceBase::~DeviceBase()
{
    closePcm();
}

// Clearing the pointer makes a second call harmless, so the destructor can follow an earlier
// close.
void DeviceBase::closePcm()
{
    if (m_Pcm) {
        snd_pcm_close(m_Pcm);
        m_Pcm = nullptr;
    }
}

void DeviceBase::logError(const char* what, const char* detail, int level)
{
    const std::string message = std::string(what) + alsa_text::kDetailSeparator + detail;
    m_Alsa->log(message.c_str(), level);
}

// Overwrites the object's rate, channel count and sample size as a real open would, but leaves
// m_Pcm null.
int DeviceBase::probeFormat(int* channels, int* bitsPerSample, int* samplesPerSecond)
{
    return openPcm(channels, bitsPerSample, samplesPerSecond, requestedChannels(m_Layout), SND_PCM_STREAM_PLAYBACK,
                   true);
}

int DeviceBase::openPcm(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned requestedChannels,
                        int stream, bool probeOnly, PcmGeometry* geometry)
{
    const bool isDefault = m_DeviceId == kPlaybackDefaultId || m_DeviceId == kCaptureDefaultId;
    const char* name = isDefault ? "default" : m_PcmName.c_str();

    int err = 0;
    if (!m_Alsa->m_PcmCloser.open(&m_Pcm, name, static_cast<snd_pcm_stream_t>(stream), kOpenWaitMs, &err))
        err = -ETIMEDOUT;  // the PCM it opens later is closed by the closer
    // Covers the timeout as well as ALSA's own errors; with the pointer null, the destructor has
    // nothing to close.
    if (err < 0) {
        m_Pcm = nullptr;
        logError(alsa_text::kSndPcmOpen, snd_strerror(err), LOG_ERROR);
        return KIVSB_ALSA;
    }
    // configurePcm has freed its parameters when it returns; the PCM goes last.
    const int result =
        configurePcm(channels, bitsPerSample, samplesPerSecond, requestedChannels, stream, probeOnly, geometry);
    // A failed configuration leaves no half-set PCM behind, and a probe releases the device even
    // when it succeeds.
    if (result != 0 || probeOnly)
        closePcm();
    return result;
}

int DeviceBase::configurePcm(int* channels, int* bitsPerSample, int* samplesPerSecond, unsigned requestedChannels,
                             int stream, bool probeOnly, PcmGeometry* geometry)
{
    // Logs and yields the return code only; the parameter objects are freed by their unique_ptr,
    // and openPcm closes the PCM.
    auto fail = [this](const char* step, int code) {
        logError(step, snd_strerror(code), LOG_ERROR);
        return KIVSB_ALSA;
    };
    int err;

    snd_pcm_hw_params_t* rawHw = nullptr;
    if ((err = snd_pcm_hw_params_malloc(&rawHw)) < 0)
        return fail(alsa_text::kSndPcmHwParamsMalloc, err);
    std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(rawHw);

    if ((err = snd_pcm_hw_params_any(m_Pcm, hw.get())) < 0)
        return fail(alsa_text::kSndPcmHwParamsAny, err);
    // mmap saves a copy where the PCM offers it; read/write works everywhere else.
    int32_t readWriteAccess = 0;
    if (snd_pcm_hw_params_set_access(m_Pcm, hw.get(), SND_PCM_ACCESS_MMAP_INTERLEAVED) < 0) {
        if ((err = snd_pcm_hw_params_set_access(m_Pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
            return fail(alsa_text::kSndPcmHwParamsSetAccess, err);
        readWriteAccess = 1;
    }
    m_BitsPerSample = 16;
    if ((err = snd_pcm_hw_params_set_format(m_Pcm, hw.get(), SND_PCM_FORMAT_S16_LE)) < 0)
        return fail(alsa_text::kSndPcmHwParamsSetFormat, err);
    // The field is both request and answer: it goes in as 48000 and comes back as the nearest rate
    // the device offers, for example 44100.
    m_SampleRate = kPreferredRate;
    int dir = 0;
    if ((err = snd_pcm_hw_params_set_rate_near(m_Pcm, hw.get(), &m_SampleRate, &dir)) < 0)
        return fail(alsa_text::kSndPcmHwParamsSetRateNear, err);
    // Also overwritten with what is granted. A request for 1 that yields 2 is accepted, while a
    // request for 6 that yields 2 fails below.
    m_ChannelCount = requestedChannels;
    if ((err = snd_pcm_hw_params_set_channels_near(m_Pcm, hw.get(), &m_ChannelCount)) < 0)
        return fail(alsa_text::kSndPcmHwParamsSetChannelsNear, err);
    // A surround layout is only playable with its exact channel count; nothing is retried
    // with fewer.
    if (requestedChannels > 2 && m_ChannelCount != requestedChannels) {
        logError(alsa_text::kSndPcmHwParamsGetChannelsMax, alsa_text::kTooManyChannels,
                 LOG_WARNING);
        return KIVSB_ALSA;
    }
    *channels = static_cast<int>(m_ChannelCount);
    *bitsPerSample = 16;
    *samplesPerSecond = static_cast<int>(m_SampleRate);
    // The parameters have not been installed yet, so a probe never sets up the device's buffer.
    if (probeOnly)
        return 0;

    // Only the failures of the two range queries matter: the buffer time below decides.
    snd_pcm_uframes_t bufferSize = 0;
    if ((err = snd_pcm_hw_params_get_buffer_size_min(hw.get(), &bufferSize)) < 0)
        return fail(alsa_text::kSndPcmHwParamsGetBufferSizeMin, err);
    if ((err = snd_pcm_hw_params_get_buffer_size_max(hw.get(), &bufferSize)) < 0)
        return fail(alsa_text::kSndPcmHwParamsGetBufferSizeMax, err);
    unsigned bufferTime = kBufferTimeUs;
    dir = 1;
    if ((err = snd_pcm_hw_params_set_buffer_time_near(m_Pcm, hw.get(), &bufferTime, &dir)) < 0)
        return fail(alsa_text::kSndPcmHwParamsSetBufferTimeNear, err);
    // Replaces the range limit read above with the size that results from the chosen buffer time;
    // the start threshold is computed from it.
    if ((err = snd_pcm_hw_params_get_buffer_size(hw.get(), &bufferSize)) < 0)
        return fail(alsa_text::kSndPcmHwParamsGetBufferSize, err);
    unsigned periodTime = kPeriodTimeUs;
    dir = 1;
    if ((err = snd_pcm_hw_params_set_period_time_near(m_Pcm, hw.get(), &periodTime, &dir)) < 0)
        return fail(alsa_text::kSndPcmHwParamsSetPeriodTimeNear, err);
    snd_pcm_uframes_t periodSize = 0;
    dir = 0;
    if ((err = snd_pcm_hw_params_get_period_size(hw.get(), &periodSize, &dir)) < 0)
        return fail(alsa_text::kSndPcmHwParamsGetPeriodSize, err);
    if ((err = snd_pcm_hw_params(m_Pcm, hw.get())) < 0)
        return fail(alsa_text::kSndPcmHwParams, err);
    // The PCM holds its own configuration once the parameters are installed, so this copy can go.
    hw.reset();

    snd_pcm_sw_params_t* rawSw = nullptr;
    if ((err = snd_pcm_sw_params_malloc(&rawSw)) < 0)
        return fail(alsa_text::kSndPcmSwParamsMalloc, err);
    std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw(rawSw);
    if ((err = snd_pcm_sw_params_current(m_Pcm, sw.get())) < 0)
        return fail(alsa_text::kSndPcmSwParamsCurrent, err);
    // Playback starts by itself once as many whole periods as fit the buffer are queued;
    // capture is started explicitly.
    const snd_pcm_uframes_t threshold =
        stream == SND_PCM_STREAM_CAPTURE ? 0 : (bufferSize / periodSize) * periodSize;
    // At 48000 Hz a 1920-frame buffer with 480-frame periods gives 1920; a 1024-frame buffer would
    // give 960, since only two whole periods fit.
    if ((err = snd_pcm_sw_params_set_start_threshold(m_Pcm, sw.get(), threshold)) < 0)
        return fail(alsa_text::kSndPcmSwParamsSetStartThreshold, err);
    if ((err = snd_pcm_sw_params(m_Pcm, sw.get())) < 0)
        return fail(alsa_text::kSndPcmSwParams, err);
    sw.reset();
    // Reported under the name of the step before it: that is the text hosts know it by.
    if ((err = snd_pcm_prepare(m_Pcm)) < 0)
        return fail(alsa_text::kSndPcmSwParams, err);

    // Filled in only after every step has succeeded, so a caller's geometry is untouched on
    // failure; null means the caller does not want it.
    if (geometry) {
        geometry->readWriteAccess = readWriteAccess;
        geometry->bufferSize = bufferSize;
        geometry->periodSize = periodSize;
    }
    return 0;
}
