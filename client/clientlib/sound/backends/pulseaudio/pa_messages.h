// The texts the PulseAudio plug-in gives the host's log callback. They are part of the
// interface: hosts and their support scripts match on them, so each stays byte for byte as it
// is, and changing one is an interface change (see the ABI policy in the README). A new text the
// host may see belongs here too; the texts shared with the ALSA plug-in are in
// ../backend_messages.h.

#ifndef KIV_PA_MESSAGES_H
#define KIV_PA_MESSAGES_H

namespace pa_text {

// Operation names in "<operation> failure: <library error>" lines (kReportFormat).
constexpr char kOpInitialize[] = "initialize";
constexpr char kOpStreamWrite[] = "pa_stream_request_cb_write/pa_stream_write";
constexpr char kOpSetAecDevice[] = "setAECDevice";
constexpr char kOpEchoPeek[] = "lockedCallback/pa_stream_peek (echo)";
constexpr char kOpCapturePeek[] = "lockedCallback/pa_stream_peek";
constexpr char kOpCaptureDrop[] = "lockedCallback/pa_stream_drop";
constexpr char kOpOpeningStream[] = "opening stream";
constexpr char kOpStreamStart[] = "pa_stream_success_cb_start";
constexpr char kOpStreamStop[] = "pa_stream_success_cb_stop";
constexpr char kOpContextConnect[] = "pa_context_connect";
constexpr char kOpConnection[] = "Connection";

// Lines logged as they are.
constexpr char kUnknownSpeaker[] = "This device has unknown speaker. Defaulting to stereo";
constexpr char kSpeakerListedTwice[] = "Speaker listed twice. Defaulting to stereo";
constexpr char kDeviceNotFoundStereo[] = "could not find device, returning default stereo mapping";
constexpr char kDeviceListFailed[] = "creating the device list failed";
constexpr char kMainLoopStartFailed[] = "pa_threaded_mainloop_start failed";
constexpr char kContextConnectFailed[] = "pa_context_connect failed";
constexpr char kConnected[] = "connected to pulse audio server";
constexpr char kConnectFailed[] = "failed to connect to pulse audio server";
constexpr char kDisconnected[] = "disconnected from pulse audio server";
constexpr char kSubscribeFailed[] = "Could not subscribe to events";
constexpr char kDefaultSinkOutOfMemory[] = "storing the default sink name failed: out of memory";
constexpr char kServerEventOutOfMemory[] = "a server event was dropped: out of memory";
constexpr char kCloseStreamOutOfMemory[] = "closing a stream: out of memory, its context released at once";
constexpr char kDataRequestOutOfMemory[] = "a data request was dropped: out of memory";
constexpr char kOpeningEchoStream[] = "Opening echo stream ";

// Formats; a stream fault line names kFaultUnderflow or kFaultOverflow.
constexpr char kReportFormat[] = "%s failure: %s\n";
constexpr char kStreamFaultSuppressedFormat[] = "%s occurred on device %s (%u more since the last note)";
constexpr char kStreamFaultFormat[] = "%s occurred on device %s";
// A note of its own, so that a host counting the notes above counts each fault once.
constexpr char kStreamFaultHeldBackFormat[] = "%s on device %s: %u more held back until the stop";
constexpr char kFaultUnderflow[] = "Underflow";
constexpr char kFaultOverflow[] = "Overflow";
constexpr char kEchoSlippingFormat[] =
    "Echo reference of %s: %s, slipping %lld frames one at a time back to a lead of %.2f ms";
constexpr char kEchoAlignedFormat[] = "Echo reference of %s aligned (%s): lead %.2f ms, offset %lld frames";

// Reasons named in the echo reference lines.
constexpr char kReasonEchoOverflow[] = "echo stream overflow";
constexpr char kReasonCaptureStarted[] = "capture started";
constexpr char kReasonCaptureOverflow[] = "capture overflow";
constexpr char kReasonEchoStarted[] = "echo stream started";
constexpr char kReasonStreamsMoved[] = "the streams moved against each other";
constexpr char kReasonClockDrift[] = "clock drift";
constexpr char kReasonServerStall[] = "server stall";
// A stream skipped frames that no report or hand-over showed, and the echo did.
constexpr char kReasonEchoMoved[] = "the echo moved";

}  // namespace pa_text

#endif  // KIV_PA_MESSAGES_H
