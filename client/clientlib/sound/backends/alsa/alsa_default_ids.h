#ifndef ALSA_DEFAULT_IDS_H
#define ALSA_DEFAULT_IDS_H

// The fixed ids of the default devices: getDefaultDevice reports them, open and echo
// association take them for the PCM "default". They are never in the enumeration.
inline constexpr char kPlaybackDefaultId[] = "kiv.alsa.dummy.playbackdefault";
inline constexpr char kCaptureDefaultId[] = "kiv.alsa.dummy.capturedefault";

#endif
