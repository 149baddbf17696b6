// Several backend objects of both plug-ins in one process, each driven by several host threads
// with random legal call sequences for a bounded time, against the rig's PCMs and server: no
// deadlock (the watchdog prints every stack), no broken calling-rule promise, and afterwards
// no thread or descriptor more than before.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "random_host.h"
#include "stress_support.h"
#include "test_host.h"

namespace kivtest {
namespace {

BackendRules alsaRules(int variant)
{
    BackendRules rules;
    rules.name = "alsa#" + std::to_string(variant);
    if (variant == 0) {
        // Paced PCMs of the server, a file PCM, a surround id and the default device.
        rules.playbackIds = {"hw:1,0", "hw:3,0", "hw:5,0{surround51}", "kiv.alsa.dummy.playbackdefault"};
        rules.captureIds = {"hw:1,1", "hw:3,1", "kiv.alsa.dummy.capturedefault"};
    } else {
        // Unpaced PCMs (the null plug-in) are left out: their threads take the DSP lock back
        // at once after every block and starve the host's lockDSP (the stop loop has them).
        rules.playbackIds = {"hw:10,0", "hw:5,0", "plug:surround51", "plughw:1,0"};
        rules.captureIds = {"hw:1,1", "plughw:1,1"};
    }
    return rules;
}

BackendRules pulseRules(int variant)
{
    BackendRules rules;
    rules.name = "pulse#" + std::to_string(variant);
    rules.closeStopsStartedDevice = true;
    rules.echoNeedsOpenPlayback = true;
    if (variant == 0) {
        rules.playbackIds = {"rig_stereo", "rig_51", "rig_loop", "kiv.pa.dummy.playbackdefault"};
        rules.captureIds = {"rig_mic", "rig_silence", "kiv.pa.dummy.capturedefault"};
    } else {
        rules.playbackIds = {"rig_71", "rig_mono", "rig_stereo", "rig_aux"};
        rules.captureIds = {"rig_mic", "rig_loop.monitor"};
    }
    return rules;
}

TEST(Stress, BothPluginsSideBySide)
{
    Plugin alsa(KIV_ALSA_BACKEND);
    Plugin pulse(KIV_PULSE_BACKEND);
    ASSERT_EQ(alsa.error(), "");
    ASSERT_EQ(pulse.error(), "");
    {
        // Warm-up: runtime helper threads and the libraries' first-use state come now, not
        // during the measured run.
        Host a(alsa), p(pulse);
        ASSERT_EQ(a.initialize(), 0);
        ASSERT_EQ(p.initialize(), 0);
        p.enumerate(1);
        a.open(1, "hw:1,0", 1);
        a.close(1, "hw:1,0", 1);
    }
    const int seconds = stressSeconds(40);
    const uint32_t seed = stressSeed("BothPluginsSideBySide");
    Watchdog dog("the side-by-side stress run", std::chrono::seconds(seconds + 120));
    // The file PCM's capture side reads this; silence after its end.
    {
        FILE* in = fopen((std::string(getenv("RIG_DIR") ? getenv("RIG_DIR") : "/tmp") + "/rig_in.raw").c_str(), "w");
        ASSERT_NE(in, nullptr);
        fclose(in);
    }
    const int threadsBefore = countThreads();
    const int fdsBefore = countOpenFds();

    std::vector<std::unique_ptr<RandomHost>> hosts;
    for (int i = 0; i < 2; ++i) {
        hosts.push_back(std::make_unique<RandomHost>(alsa, alsaRules(i), seed + 101 * i));
        hosts.push_back(std::make_unique<RandomHost>(pulse, pulseRules(i), seed + 211 * i + 1));
    }
    for (auto& host : hosts) {
        ASSERT_EQ(host->initialize(), 0);
        // A host enumerates before it opens; for pulse that also waits for the connection,
        // before which every open fails.
        int rc = -1;
        host->host().enumerate(1, &rc);
        ASSERT_EQ(rc, 0);
    }

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> runners;
    for (auto& host : hosts)
        runners.emplace_back([&host, until] { host->run(3, until); });
    for (std::thread& runner : runners)
        runner.join();

    for (auto& host : hosts) {
        host->closeEverything();
        EXPECT_EQ(host->finalize(), 0);
        EXPECT_EQ(host->problems(), 0) << host->report();
        EXPECT_GT(host->dataCallbacks(), 0);
        fprintf(stderr, "%ld calls, %ld data callbacks, %d problems\n", host->calls(), host->dataCallbacks(),
                host->problems());
    }
    hosts.clear();
    EXPECT_TRUE(threadsReturnTo(threadsBefore)) << countThreads() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(fdsReturnTo(fdsBefore)) << countOpenFds() << " descriptors, " << fdsBefore << " before:\n"
                                      << describeFds();
}

}  // namespace
}  // namespace kivtest
