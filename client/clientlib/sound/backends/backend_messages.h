// The texts both plug-ins give the host's log callback from the export guards and the callback
// wrappers. They are part of the interface: hosts and their support scripts match on them, so
// each stays byte for byte as it is, and changing one is an interface change (see the ABI policy
// in the README). A new text the host may see belongs here too.

#ifndef KIV_BACKEND_MESSAGES_H
#define KIV_BACKEND_MESSAGES_H

namespace host_text {

// Formats.
constexpr char kReentryRefusedFormat[] = "%s called from inside a callback of the same backend object: refused";
constexpr char kExportFailedFormat[] = "%s failed: %s";
constexpr char kHostThrewFormat[] = "the host's %s callback threw an exception; it was dropped";

// What an export's failure line names.
constexpr char kOutOfMemory[] = "out of memory";
constexpr char kUnknownException[] = "unknown exception";
constexpr char kInitializeOutOfMemory[] = "kivsoundbackend_initialize failed: out of memory";
constexpr char kInitializeException[] = "kivsoundbackend_initialize failed: exception";

// Host callbacks named in kHostThrewFormat.
constexpr char kEnumerationCallback[] = "enumeration";
constexpr char kDeviceEventCallback[] = "device-event";
constexpr char kPlaybackCallback[] = "playback";
constexpr char kCaptureCallback[] = "capture";

}  // namespace host_text

#endif  // KIV_BACKEND_MESSAGES_H
