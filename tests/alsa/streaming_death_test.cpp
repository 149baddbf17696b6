// A host whose playback callback claims more frames than it was asked for, or fewer than none,
// breaks the callback's contract: the plug-in ends the process rather than read past the block.
// A binary of its own: the child a death test starts must not share a process with streams
// that earlier tests left closing on a loaded machine.
#include <chrono>
#include <thread>

#include "device_fixture.h"

using namespace kivtest;

namespace {

TEST(AlsaStreamingDeath, AHostReturningMoreFramesThanRequestedEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int extra : {1, -1}) {
        SCOPED_TRACE(extra);
        EXPECT_DEATH(
            {
                Plugin plugin{KIV_ALSA_BACKEND};
                Host host{plugin};
                host.initialize();
                host.setPlaybackHandler([extra](const char*, kivsoundbackend_playbackParams* p) {
                    return extra > 0 ? p->sampleCount + extra : extra;
                });
                host.open(kPlayback, "plughw:2,0", 1);
                host.start(kPlayback, "plughw:2,0", 1);
                std::this_thread::sleep_for(std::chrono::seconds(20));
            },
            "samplesFilled >= 0 && samplesFilled <= framesAvail");
    }
}

}  // namespace
