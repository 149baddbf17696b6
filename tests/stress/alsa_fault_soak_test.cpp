// Storms of injected PCM faults on running ALSA devices, through the libasound shim's fault
// file: xruns, suspends with resumes that keep answering "again", unplugged devices, short
// transfers, while random host threads open, start, stop and close. Every export must return,
// no calling-rule promise may break, and once the faults stop a device streams again; after
// finalize no thread or descriptor is left.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "random_host.h"
#include "stress_support.h"
#include "test_host.h"

namespace kivtest {
namespace {

void writeFaults(const std::string& rules)
{
    const char* path = getenv("RIG_PCM_FAULTS");
    ASSERT_NE(path, nullptr);
    const std::string temporary = std::string(path) + ".new";
    {
        std::ofstream out(temporary);
        out << rules;
    }
    ASSERT_EQ(rename(temporary.c_str(), path), 0);  // the shim re-reads the file when it changes
}

// One storm of a kind: a few random rules on random devices.
std::string stormRules(const std::string& kind, std::mt19937& rng)
{
    static const char* const kGlobs[] = {"hw:*", "hw:1,*", "hw:2,0", "hw:3,*", "plughw:*", "*"};
    auto glob = [&] { return std::string(kGlobs[rng() % 6]); };
    auto skip = [&] { return " skip " + std::to_string(rng() % 30); };
    std::string rules;
    for (int n = 1 + rng() % 3; n > 0; --n) {
        if (kind == "xrun") {
            static const char* const kCalls[] = {"snd_pcm_writei", "snd_pcm_mmap_writei", "snd_pcm_readi",
                                                 "snd_pcm_mmap_readi", "snd_pcm_avail_update"};
            rules += std::string(kCalls[rng() % 5]) + " " + glob() + " -32 " + std::to_string(1 + rng() % 4) + skip() + "\n";
            if (rng() % 3 == 0)
                rules += "snd_pcm_state " + glob() + " XRUN 1" + skip() + "\n";
        } else if (kind == "suspend") {
            rules += "snd_pcm_avail_update " + glob() + " -86 1" + skip() + "\n";
            rules += "snd_pcm_state " + glob() + " SUSPENDED 1" + skip() + "\n";
            rules += "snd_pcm_resume " + glob() + " -11 " + std::to_string(rng() % 6) + "\n";
        } else if (kind == "unplug") {
            static const char* const kCalls[] = {"snd_pcm_writei", "snd_pcm_mmap_writei", "snd_pcm_readi",
                                                 "snd_pcm_mmap_readi", "snd_pcm_avail_update", "snd_pcm_prepare",
                                                 "snd_pcm_start"};
            rules += std::string(kCalls[rng() % 7]) + " " + glob() + " -19 -1" + skip() + "\n";
            if (rng() % 2)
                rules += "snd_pcm_state " + glob() + " DISCONNECTED -1" + skip() + "\n";
        } else {  // short transfers and "try again"
            rules += "snd_pcm_writei " + glob() + " half " + std::to_string(1 + rng() % 5) + skip() + "\n";
            rules += "snd_pcm_readi " + glob() + " -11 " + std::to_string(1 + rng() % 5) + skip() + "\n";
        }
    }
    return rules;
}

TEST(AlsaFaultSoak, StormsOnRunningDevices)
{
    Plugin plugin(KIV_ALSA_BACKEND);
    ASSERT_EQ(plugin.error(), "");
    ASSERT_NE(getenv("RIG_PCM_FAULTS"), nullptr) << "not run inside the rig";
    {
        Host warmUp(plugin);
        ASSERT_EQ(warmUp.initialize(), 0);
    }
    const char* dir = getenv("RIG_DIR");
    if (FILE* in = fopen((std::string(dir ? dir : "/tmp") + "/rig_in.raw").c_str(), "a"))
        fclose(in);
    const int seconds = stressSeconds(40);
    const uint32_t seed = stressSeed("StormsOnRunningDevices");
    Watchdog dog("the ALSA fault storms", std::chrono::seconds(seconds + 120));
    const int threadsBefore = countThreads();
    const int fdsBefore = countOpenFds();

    BackendRules rules;
    rules.name = "alsa-faults";
    rules.tolerateDeviceFailures = true;
    rules.playbackIds = {"hw:1,0", "hw:3,0", "plughw:10,0", "hw:5,0{surround51}"};
    rules.captureIds = {"hw:1,1", "hw:3,1", "plughw:1,1"};
    RandomHost host(plugin, rules, seed);
    ASSERT_EQ(host.initialize(), 0);

    std::atomic<bool> done{false};
    int storms = 0;
    std::thread stormer([&] {
        std::mt19937 rng(seed);
        static const char* const kKinds[] = {"xrun", "suspend", "unplug", "short"};
        while (!done) {
            // The kinds one after another, then mixed.
            const std::string kind = kKinds[storms < 40 ? (storms / 10) % 4 : rng() % 4];
            writeFaults(stormRules(kind, rng));
            ++storms;
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 250));
            if (rng() % 5 == 0) {
                writeFaults("");
                std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 200));
            }
        }
        writeFaults("");
    });
    host.run(3, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
    done = true;
    stormer.join();
    host.closeEverything();
    fprintf(stderr, "%d storms, %ld calls, %ld data callbacks\n", storms, host.calls(), host.dataCallbacks());
    EXPECT_EQ(host.problems(), 0) << host.report();

    // Without faults a device streams again.
    Host& h = host.host();
    h.clearRecords();
    ASSERT_EQ(h.open(1, "hw:1,0", 3), 0);
    ASSERT_EQ(h.start(1, "hw:1,0", 3), 0);
    EXPECT_TRUE(h.waitForPlaybacks(20));
    EXPECT_EQ(h.stop(1, "hw:1,0", 3), 0);
    EXPECT_EQ(h.close(1, "hw:1,0", 3), 0);
    EXPECT_EQ(host.finalize(), 0);
    EXPECT_TRUE(threadsReturnTo(threadsBefore)) << countThreads() << " threads, " << threadsBefore << " before";
    EXPECT_TRUE(fdsReturnTo(fdsBefore)) << describeFds();
}

}  // namespace
}  // namespace kivtest
