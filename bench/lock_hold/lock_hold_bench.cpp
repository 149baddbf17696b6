// The longest time any export held the host's DSP lock while a fault lasted.
//   lock_hold_bench alsa|pulse frozen|session|eagain|zero [FAULT_SECONDS]
// Run inside the rig (tests/rig/with-rig.sh; RIG_SERVER=pipewire for "session"). A host thread
// cycles a playback and a capture device through open, start, stop and close, each call under
// the DSP lock, and times every one from lockDSP's return to unlockDSP. One second into the
// run the fault begins and lasts FAULT_SECONDS (default 8):
//   frozen   the sound server stopped (SIGSTOP), then continued
//   session  PipeWire's session manager killed (for good)
//   eagain   every PCM transfer answers -EAGAIN (the libasound shim, ALSA only)
//   zero     every PCM transfer moves 0 frames (the libasound shim, ALSA only)
// Two seconds after the fault the run ends; it prints one line:
//   lock_hold plugin=P fault=F max_ms=M export=E calls=N slow=S
// (S: calls that held the lock longer than 100 ms). Exit 1 if a call never returned within
// 120 s of the fault's end (the process ends; the line then says hung).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "bench_host.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Worst {
    std::mutex mutex;
    double ms = 0;
    std::string call;
    long calls = 0;
    long slow = 0;
    void note(const char* call_, double ms_)
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++calls;
        if (ms_ > 100)
            ++slow;
        if (ms_ > ms) {
            ms = ms_;
            call = call_;
        }
    }
};

pid_t envPid(const char* name)
{
    const char* text = getenv(name);
    return text ? static_cast<pid_t>(atoi(text)) : 0;
}

void writeFaults(const std::string& rules)
{
    const char* path = getenv("RIG_PCM_FAULTS");
    if (!path)
        return;
    const std::string temporary = std::string(path) + ".new";
    std::ofstream(temporary, std::ios::trunc) << rules;
    rename(temporary.c_str(), path);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s alsa|pulse frozen|session|eagain|zero [FAULT_SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string plugin = argv[1], fault = argv[2];
    const int faultSeconds = argc > 3 ? atoi(argv[3]) : 8;
    const bool alsa = plugin == "alsa";
    const char* path = alsa ? KIV_ALSA_BACKEND : KIV_PULSE_BACKEND;
    const char* playback = alsa ? "plughw:1,0" : "rig_loop";
    const char* capture = alsa ? "plughw:1,1" : "rig_mic";
    if ((fault == "eagain" || fault == "zero") && (!alsa || !getenv("RIG_PCM_FAULTS"))) {
        printf("lock_hold plugin=%s fault=%s skipped (ALSA with the shim's fault file only)\n", plugin.c_str(),
               fault.c_str());
        return 0;
    }
    if (fault == "session" && envPid("RIG_WIREPLUMBER_PID") <= 0) {
        printf("lock_hold plugin=%s fault=%s skipped (needs the PipeWire rig)\n", plugin.c_str(), fault.c_str());
        return 0;
    }

    std::unique_ptr<kivbench::BenchHost> bench = kivbench::startHost(path);
    if (!bench)
        return 1;
    kivtest::Host& host = *bench->host;
    std::atomic<int> channels{2};
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        memset(p->samples, 0, sizeof(int16_t) * p->sampleCount * channels);
        return p->sampleCount;
    });

    Worst worst;
    std::atomic<bool> done{false};
    auto timedCall = [&](const char* name, const std::function<int()>& call) {
        kivtest::Plugin& p = bench->plugin;
        p.lockDSP(host.handle());
        const auto t = Clock::now();
        const int rc = call();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
        p.unlockDSP(host.handle());
        worst.note(name, ms);
        return rc;
    };
    std::thread cycler([&] {
        kivtest::Plugin& p = bench->plugin;
        void* h = host.handle();
        uint32_t owner = 1;
        while (!done) {
            ++owner;
            int32_t c, b, r;
            uint32_t m;
            const int openedPlayback = timedCall("open", [&] { return p.openDevice(h, 1, playback, owner, &c, &b, &r, &m); });
            if (openedPlayback == 0)
                channels = c;
            const int openedCapture = timedCall("open", [&] { return p.openDevice(h, 2, capture, owner, &c, &b, &r, &m); });
            timedCall("start", [&] { return p.startDevice(h, 1, playback, owner); });
            timedCall("start", [&] { return p.startDevice(h, 2, capture, owner); });
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            timedCall("stop", [&] { return p.stopDevice(h, 1, playback, owner); });
            timedCall("stop", [&] { return p.stopDevice(h, 2, capture, owner); });
            if (openedPlayback == 0)
                timedCall("close", [&] { return p.closeDevice(h, 1, playback, owner); });
            if (openedCapture == 0)
                timedCall("close", [&] { return p.closeDevice(h, 2, capture, owner); });
        }
    });

    std::this_thread::sleep_for(std::chrono::seconds(1));
    const pid_t server = envPid("RIG_PULSE_PID");
    if (fault == "frozen") {
        kill(server, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(faultSeconds));
        kill(server, SIGCONT);
    } else if (fault == "session") {
        kill(envPid("RIG_WIREPLUMBER_PID"), SIGKILL);
        std::this_thread::sleep_for(std::chrono::seconds(faultSeconds));
    } else if (fault == "eagain" || fault == "zero") {
        const std::string value = fault == "eagain" ? "-11" : "0";
        writeFaults("snd_pcm_writei * " + value + " -1\nsnd_pcm_mmap_writei * " + value + " -1\n" +
                    "snd_pcm_readi * " + value + " -1\nsnd_pcm_mmap_readi * " + value + " -1\n");
        std::this_thread::sleep_for(std::chrono::seconds(faultSeconds));
        writeFaults("");
    } else {
        fprintf(stderr, "unknown fault %s\n", fault.c_str());
        _exit(2);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    done = true;
    // A call still waiting on the fault must come back; past 120 s it never will.
    const auto giveUp = Clock::now() + std::chrono::seconds(120);
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        cycler.join();
        joined = true;
    });
    while (!joined && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!joined) {
        printf("lock_hold plugin=%s fault=%s hung (a call did not return)\n", plugin.c_str(), fault.c_str());
        fflush(stdout);
        _exit(1);
    }
    joiner.join();
    printf("lock_hold plugin=%s fault=%s fault_s=%d max_ms=%.0f export=%s calls=%ld slow=%ld\n", plugin.c_str(),
           fault.c_str(), faultSeconds, worst.ms, worst.call.c_str(), worst.calls, worst.slow);
    bench->host.reset();
    return 0;
}
