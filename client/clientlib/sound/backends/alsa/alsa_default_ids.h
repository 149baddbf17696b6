#ifndef ALSA_DEFAULT_IDS_H
#define ALSA_DEFAULT_IDS_H

// The fixed ids of the default devices: getDefaultDevice reports them, open and echo
// association take them for the PCM "default". They are never in the enumeration.
constexpr char kPlaybackDefaultId[] = "kiv.alsa.dummy.playbackdefault";
constexpr char kCaptureDefaultId[] = "kiv.alsa.dummy.capturedefault";

#endif
