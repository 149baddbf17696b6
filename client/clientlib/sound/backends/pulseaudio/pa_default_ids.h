#ifndef PA_DEFAULT_IDS_H
#define PA_DEFAULT_IDS_H

// The fixed ids of the default devices: getDefaultDevice reports them, open and echo
// association take them for the server's default sink or source. They are never in the
// enumeration.
constexpr char kPlaybackDefaultId[] = "kiv.pa.dummy.playbackdefault";
constexpr char kCaptureDefaultId[] = "kiv.pa.dummy.capturedefault";

#endif
