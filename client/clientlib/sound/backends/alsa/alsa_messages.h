// The texts the ALSA plug-in gives the host's log callback, and the trace line it prints on
// stdout. They are part of the interface: hosts and their support scripts match on them, so each
// stays byte for byte as it is, and changing one is an interface change (see the ABI policy in
// the README). A new text the host may see belongs here too; the texts shared with the PulseAudio
// plug-in are in ../backend_messages.h.

#ifndef KIV_ALSA_MESSAGES_H
#define KIV_ALSA_MESSAGES_H

namespace alsa_text {

// Operation names in "<operation> failure: <library error>" lines (kReportFormat).
constexpr char kSndCtlCardInfoMalloc[] = "snd_ctl_card_info_malloc";
constexpr char kSndPcmInfoMalloc[] = "snd_pcm_info_malloc";
constexpr char kSndCardNext[] = "snd_card_next";
constexpr char kSndCtlOpen[] = "snd_ctl_open";
constexpr char kSndCtlCardInfo[] = "snd_ctl_card_info";
constexpr char kSndCtlPcmNextDevice[] = "snd_ctl_pcm_next_device";
constexpr char kSndCtlPcmInfo[] = "snd_ctl_pcm_info";

// Steps in "<step>: <detail>" lines (kDetailSeparator between the two); the detail is
// snd_strerror's text, or the one named below.
constexpr char kDetailSeparator[] = ": ";
constexpr char kSndPcmNonblock[] = "snd_pcm_nonblock";
constexpr char kSndPcmStart[] = "snd_pcm_start";
constexpr char kSndPcmOpen[] = "snd_pcm_open";
constexpr char kSndPcmHwParamsMalloc[] = "snd_pcm_hw_params_malloc";
constexpr char kSndPcmHwParamsAny[] = "snd_pcm_hw_params_any";
constexpr char kSndPcmHwParamsSetAccess[] = "snd_pcm_hw_params_set_access";
constexpr char kSndPcmHwParamsSetFormat[] = "snd_pcm_hw_params_set_format";
constexpr char kSndPcmHwParamsSetRateNear[] = "snd_pcm_hw_params_set_rate_near";
constexpr char kSndPcmHwParamsSetChannelsNear[] = "snd_pcm_hw_params_set_channels_near";
constexpr char kSndPcmHwParamsGetChannelsMax[] = "snd_pcm_hw_params_get_channels_max";
constexpr char kSndPcmHwParamsGetBufferSizeMin[] = "snd_pcm_hw_params_get_buffer_size_min";
constexpr char kSndPcmHwParamsGetBufferSizeMax[] = "snd_pcm_hw_params_get_buffer_size_max";
constexpr char kSndPcmHwParamsSetBufferTimeNear[] = "snd_pcm_hw_params_set_buffer_time_near";
constexpr char kSndPcmHwParamsGetBufferSize[] = "snd_pcm_hw_params_get_buffer_size";
constexpr char kSndPcmHwParamsSetPeriodTimeNear[] = "snd_pcm_hw_params_set_period_time_near";
constexpr char kSndPcmHwParamsGetPeriodSize[] = "snd_pcm_hw_params_get_period_size";
constexpr char kSndPcmHwParams[] = "snd_pcm_hw_params";
constexpr char kSndPcmSwParamsMalloc[] = "snd_pcm_sw_params_malloc";
constexpr char kSndPcmSwParamsCurrent[] = "snd_pcm_sw_params_current";
constexpr char kSndPcmSwParamsSetStartThreshold[] = "snd_pcm_sw_params_set_start_threshold";
constexpr char kSndPcmSwParams[] = "snd_pcm_sw_params";
// Steps named in words, and the one fixed detail.
constexpr char kNoPollDescriptors[] = "Unable to obtain poll descriptors for playback:";
constexpr char kUnderrunPrepareFailed[] = "Can't recovery from underrun, prepare failed";
constexpr char kSuspendPrepareFailed[] = "Can't recovery from suspend, prepare failed";
constexpr char kUnrecoverableError[] = "unrecoverable error";
constexpr char kTooManyChannels[] = "Alsa reported more that 8 channels, defaulting to 2";

// Lines logged as they are.
constexpr char kPipeFailed[] = "pipe failed";
constexpr char kPollFd0InvalidEvent[] = "poll on fd 0 received invalid event";
constexpr char kPollFd1InvalidEvent[] = "poll on fd 1 received invalid event";
constexpr char kPthreadCreate[] = "pthread_create";
constexpr char kPthreadJoin[] = "pthread_join";
constexpr char kInvalidPollDescriptorsCount[] = "Invalid poll descriptors count";
constexpr char kMallocFailed[] = "malloc failed";
constexpr char kMutexLockFailed[] = "pthread_mutex_lock failed";
constexpr char kClockGettime[] = "clock_gettime";
constexpr char kDeviceRefreshOutOfMemory[] = "device refresh failed: out of memory";
constexpr char kCondTimedwaitFailed[] = "pthread_cond_timedwait failed";
constexpr char kMutexUnlockFailed[] = "pthread_mutex_unlock failed";
constexpr char kMutexInitFailed[] = "pthread_mutex_init failed";
constexpr char kMutexDestroyFailed[] = "pthread_mutex_destroy failed";
constexpr char kInvalidChannelCount[] = "invalid channel count";
constexpr char kCondInitFailed[] = "pthread_cond_init failed";
constexpr char kThreadCreateFailed[] = "pthread_create failed";
constexpr char kCondSignalFailed[] = "pthread_cond_signal(m_DeviceListSignal) failed";
constexpr char kPlaybackInvalidState[] = "playback is in invalid state";
constexpr char kCaptureInvalidState[] = "capture is in invalid state";
// "<text><device id>": a stop that could not wait for the device thread (it waits in the sound
// library for a server); the device's PCM is released once the thread ends.
constexpr char kStopLeftThread[] = "stopped while its thread waits for the sound server: ";

// Recovery lines: "recovered from <what> on <device id>", then
// " (<n> more since the last report)" when the limiter held lines back.
constexpr char kRecoveredFrom[] = "recovered from ";
constexpr char kRecoveredOn[] = " on ";
constexpr char kSuppressedOpen[] = " (";
constexpr char kSuppressedClose[] = " more since the last report)";
constexpr char kRecoveryXrun[] = "an xrun";
constexpr char kRecoverySuspend[] = "a suspend";
// At a stop, the recoveries of one kind held back since its last line (a line of their own,
// so that a host counting "recovered from" lines counts each recovery once).
constexpr char kHeldBackAtStopFormat[] = "%u more recoveries from %s on %s held back until the stop";

// Formats.
constexpr char kReportFormat[] = "%s failure: %s\n";
constexpr char kCaptureReallocFatalFormat[] =
    "Fatal error in CaptureDeviceContext::processLoop(realloc) cc:%d bps:%d fa:%ld";
constexpr char kEchoAlignedFormat[] = "echo reference of %s aligned to %s (%s): lead %.1f ms";

// Causes named in the echo alignment line.
constexpr char kCauseStart[] = "start";
constexpr char kCauseCaptureOverrun[] = "capture overrun";
constexpr char kCausePlaybackRecovery[] = "playback recovery";
constexpr char kCausePlaybackStall[] = "playback stall";
constexpr char kCauseCaptureStall[] = "capture stall";
constexpr char kCauseAssociationChanged[] = "association changed";
// A stream skipped frames without a word, and the echo showed it.
constexpr char kCauseEchoMoved[] = "echo moved";

// Trace line on stdout when a device object is made: "AA <pcm name> <layout index>", the PCM
// and surround layout its id resolved to.
constexpr char kOpenTraceFormat[] = "AA %s %d\n";

}  // namespace alsa_text

#endif  // KIV_ALSA_MESSAGES_H
