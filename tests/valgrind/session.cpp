// One end-to-end host session on a plug-in, for memcheck: initialize, enumerate, open a
// playback and a capture device, associate them, stream for a while, stop, close, finalize.
// Usage: valgrind_session PLUGIN.so PLAYBACK_ID CAPTURE_ID
#include <stdio.h>
#include <string.h>

#include "test_host.h"

int main(int argc, char** argv)
{
    using namespace kivtest;
    if (argc != 4) {
        fprintf(stderr, "usage: %s PLUGIN.so PLAYBACK_ID CAPTURE_ID\n", argv[0]);
        return 2;
    }
    const std::string playback = argv[2], capture = argv[3];
    Plugin plugin(argv[1]);
    if (!plugin.error().empty()) {
        fprintf(stderr, "%s\n", plugin.error().c_str());
        return 1;
    }
    int failures = 0;
    auto check = [&](int rc, const char* what) {
        if (rc != 0) {
            fprintf(stderr, "%s returned %d\n", what, rc);
            ++failures;
        }
    };
    {
        Host host(plugin);
        check(host.initialize(), "initialize");
        int rc = 0;
        host.enumerate(1, &rc);
        check(rc, "enumDevices playback");
        host.enumerate(2, &rc);
        check(rc, "enumDevices capture");
        Format out, in, echo;
        check(host.open(1, playback, 1, &out), "open playback");
        // Real audio for every channel, so that nothing uninitialised reaches the library.
        const int channels = out.channels;
        host.setPlaybackHandler([channels](const char*, kivsoundbackend_playbackParams* p) {
            for (int i = 0; i < p->sampleCount * channels; ++i)
                p->samples[i] = static_cast<int16_t>(i * 37);
            return p->sampleCount;
        });
        check(host.open(2, capture, 2, &in), "open capture");
        check(host.associate(capture, playback.c_str(), 2, &echo), "associate");
        check(host.start(1, playback, 1), "start playback");
        check(host.start(2, capture, 2), "start capture");
        // memcheck runs the session many times slower; the waits have a long deadline.
        if (!host.waitForPlaybacks(50, milliseconds(60000)) || !host.waitForCaptures(50, milliseconds(60000))) {
            fprintf(stderr, "no audio flowed\n");
            ++failures;
        }
        check(host.associate(capture, nullptr, 2), "clear association");
        check(host.stop(1, playback, 1), "stop playback");
        check(host.stop(2, capture, 2), "stop capture");
        check(host.close(1, playback, 1), "close playback");
        check(host.close(2, capture, 2), "close capture");
        check(host.finalize(), "finalize");
    }
    return failures ? 1 : 0;
}
