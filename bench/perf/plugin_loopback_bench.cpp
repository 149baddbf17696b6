// Loopback through a plug-in, as a host uses it: a chirp train played on the rig's loopback
// output, captured from its loopback input with the output as echo reference. Gives the round
// trip (supplied to delivered) with its jitter, and the echo-reference lag over the run.
//
// Usage (inside the rig): plugin_loopback_bench alsa|pulse [SECONDS [noecho]]     (default 60)
// noecho leaves the capture device without echo reference (round trip only), to tell what the
// echo association costs in latency.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>

#include "loopback_timeline.h"
#include "bench_host.h"
#include "measure.h"

using namespace kivbench;

int main(int argc, char** argv)
{
    const std::string which = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? atof(argv[2]) : 60;
    const bool alsa = which == "alsa";
    const bool withEcho = !(argc > 3 && std::string(argv[3]) == "noecho");
    if (!alsa && which != "pulse") {
        fprintf(stderr, "usage: %s alsa|pulse [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string subject = alsa ? "alsa_backend" : "pulse_backend";
    const std::string playbackId = alsa ? "plughw:1,0" : "rig_loop";
    const std::string captureId = alsa ? "plughw:1,1" : "rig_mic";

    const std::unique_ptr<BenchHost> bench = startHost(alsa ? KIV_ALSA_BACKEND : KIV_PULSE_BACKEND);
    if (!bench)
        return 1;
    kivtest::Host& host = *bench->host;

    kivtest::Format out, in, echo;
    if (host.open(1, playbackId, 1, &out) != 0 || host.open(2, captureId, 2, &in) != 0 ||
        (withEcho && host.associate(captureId, playbackId.c_str(), 2, &echo) != 0)) {
        fprintf(stderr, "cannot open %s and %s\n", playbackId.c_str(), captureId.c_str());
        return 1;
    }
    LoopbackTimeline timeline;
    int64_t supplied = 0;
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        fillChirps(static_cast<int16_t*>(p->samples), out.channels, p->sampleCount, supplied);
        supplied += p->sampleCount;
        timeline.played(nowNs(), static_cast<const int16_t*>(p->samples), out.channels, p->sampleCount);
        return p->sampleCount;
    });
    host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams* c,
                               const kivsoundbackend_captureParams* e) {
        timeline.captured(nowNs(), static_cast<const int16_t*>(c->samples), in.channels, c->sampleCount);
        timeline.echo(e ? static_cast<const int16_t*>(e->samples) : nullptr, echo.channels, e ? e->sampleCount : 0,
                      c->sampleCount);
    });
    if (host.start(1, playbackId, 1) != 0 || host.start(2, captureId, 2) != 0) {
        fprintf(stderr, "cannot start\n");
        return 1;
    }
    const double until = nowSeconds() + seconds;
    while (nowSeconds() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        host.clearRecords();  // the test host keeps every block; the timeline is all we need
    }
    host.stop(2, captureId, 2);
    host.stop(1, playbackId, 1);
    host.close(2, captureId, 2);
    host.close(1, playbackId, 1);
    host.finalize();

    printf("%s loopback %s -> %s over %.0f s (%s): %lld frames supplied, %lld captured\n", subject.c_str(),
           playbackId.c_str(), captureId.c_str(), seconds, archName(), static_cast<long long>(timeline.playedFrames()),
           static_cast<long long>(timeline.capturedFrames()));
    if (!withEcho) {
        timeline.reportRoundTrip("round_trip", subject + "_noecho", "round_trip_" + subject + "_noecho");
        return 0;
    }
    timeline.reportRoundTrip("round_trip", subject, "round_trip_" + subject);
    timeline.reportEchoLag("echo_lag", subject, "echo_lag_" + subject);
    return 0;
}
