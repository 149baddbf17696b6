// ALSA hot-plug event latency: from the moment the card list changes (the libasound shim's
// card file, replaced atomically) to the device event of alsa_backend's watcher, for a card
// plugged in and the same card pulled out again. The watcher looks every 2 s, so the figure
// is spread over 0 to 2 s plus one discovery.
//
// Usage (inside the rig, with the shim preloaded: RIG_USE_SHIM=1): alsa_hotplug_bench [CHANGES]
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_host.h"
#include "measure.h"

using namespace kivbench;

namespace {

void writeCards(const std::string& path, bool withHotCard)
{
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "card 1 Rig Card\npcm 1 0 p Out\npcm 1 1 c In\n";
        if (withHotCard)
            out << "card 7 Hot Card\npcm 7 0 pc Hot\n";
    }
    rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    const int changes = argc > 1 ? atoi(argv[1]) : 10;
    const char* cards = getenv("RIG_CARDS");
    if (!cards || !getenv("LD_PRELOAD")) {
        fprintf(stderr, "run inside the rig with the shim: RIG_USE_SHIM=1 tests/rig/with-rig.sh 64|32 %s\n", argv[0]);
        return 2;
    }
    writeCards(cards, false);
    const std::unique_ptr<BenchHost> bench = startHost(KIV_ALSA_BACKEND, false);
    if (!bench)
        return 1;
    kivtest::Host& host = *bench->host;
    srand(static_cast<unsigned>(nowNs()));
    std::vector<double> added, removed;
    for (int i = 0; i < changes; ++i) {
        for (bool plug : {true, false}) {
            // A random phase against the watcher's 2 s cycle, so that the samples cover it.
            host.waitUntil([] { return false; }, std::chrono::milliseconds(rand() % 2000));
            const size_t before = host.events().size();
            const int64_t t = nowNs();
            writeCards(cards, plug);
            if (!host.waitForEvents(before + 1, std::chrono::milliseconds(6000))) {
                fprintf(stderr, "no event after the card was %s\n", plug ? "plugged" : "pulled");
                return 1;
            }
            (plug ? added : removed).push_back((nowNs() - t) / 1e6);
            // Let the whole burst of events of this change arrive before the next change.
            host.waitUntil([] { return false; }, std::chrono::milliseconds(100));
        }
    }
    host.finalize();
    const Summary a = summarize(added), r = summarize(removed);
    printf("ALSA hot-plug (%s), %d changes each way: added p50 %.0f ms p99 %.0f ms, removed p50 %.0f ms p99 %.0f ms\n",
           archName(), changes, a.p50, a.p99, r.p50, r.p99);
    result("hotplug", "alsa_backend", "change_to_event_p50", a.p50, "ms");
    result("hotplug", "alsa_backend", "change_to_event_p99", a.p99, "ms");
    result("hotplug", "alsa_backend", "removal_to_event_p50", r.p50, "ms");
    result("hotplug", "alsa_backend", "removal_to_event_p99", r.p99, "ms");
    return 0;
}
