// A reader that holds the main-loop lock, as a playback open under the DSP lock does when it
// asks for a channel map, must never wait for a device-list update that needs the main loop.
// Readers hammer the list under the main-loop lock while sinks are loaded and unloaded in a
// burst and full refreshes are requested; a deadlock shows as readers or events that stop
// moving, and ends the process (a deadlocked thread cannot be unwound).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "device_list_rig.h"

using namespace devlist;

namespace {

// Ends the process when the counters stop moving while the scenario runs.
class Watchdog {
public:
    Watchdog(const std::vector<const std::atomic<long>*>& counters, milliseconds stall)
        : m_Counters(counters), m_Stall(stall), m_Thread([this] { watch(); })
    {
    }
    ~Watchdog()
    {
        m_Done = true;
        m_Thread.join();
    }

private:
    // Every counter must move: one reader stuck for good is the deadlock.
    void watch()
    {
        const auto start = std::chrono::steady_clock::now();
        std::vector<long> last(m_Counters.size(), -1);
        std::vector<std::chrono::steady_clock::time_point> lastMove(m_Counters.size(), start);
        while (!m_Done) {
            std::this_thread::sleep_for(milliseconds(50));
            const auto now = std::chrono::steady_clock::now();
            for (size_t i = 0; i < m_Counters.size(); ++i) {
                const long value = m_Counters[i]->load();
                if (value != last[i]) {
                    last[i] = value;
                    lastMove[i] = now;
                }
                if (now - lastMove[i] > m_Stall) {
                    fprintf(stderr, "deadlock: reader %zu stuck for %lld ms\n", i,
                            static_cast<long long>(m_Stall.count()));
                    fflush(stderr);
                    _exit(3);
                }
            }
        }
    }

    std::vector<const std::atomic<long>*> m_Counters;
    milliseconds m_Stall;
    std::atomic<bool> m_Done{false};
    std::thread m_Thread;
};

void collectNothing(const kivsoundbackend_deviceIdAndName*, void*) {}

TEST(DeviceListLockOrder, ReadersHoldingTheMainLoopNeverWaitForAnUpdate)
{
    Recorder recorder;
    ListRig rig(recorder);
    ASSERT_TRUE(rig.waitConnected());
    ASSERT_TRUE(rig.waitListed(DEVICE_TYPE_PLAYBACK, "rig_51"));

    const int kSinks = 24;
    std::atomic<bool> stop{false};
    std::atomic<long> channelMapReads{0}, enumerations{0};
    // The playback open: main-loop lock (through the DSP lock), then the channel map of a sink
    // that comes and goes, held a little so that the lock is often taken when a batch starts.
    std::thread opener([&] {
        int i = 0;
        while (!stop) {
            pa_threaded_mainloop_lock(rig.mainLoop());
            rig.list().getChannelMap(DEVICE_TYPE_PLAYBACK, "dl_lock" + std::to_string(i++ % kSinks));
            rig.list().getChannelMap(DEVICE_TYPE_PLAYBACK, "rig_51");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            pa_threaded_mainloop_unlock(rig.mainLoop());
            ++channelMapReads;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    // A host breaking the rule against enumerating under the DSP lock is not deadlocked either.
    std::thread enumerator([&] {
        while (!stop) {
            pa_threaded_mainloop_lock(rig.mainLoop());
            rig.list().enumDevices(DEVICE_TYPE_PLAYBACK, collectNothing, nullptr);
            pa_threaded_mainloop_unlock(rig.mainLoop());
            ++enumerations;
            std::this_thread::sleep_for(std::chrono::microseconds(700));
        }
    });

    bool ok = true;
    {
        Watchdog watchdog({&channelMapReads, &enumerations}, milliseconds(30000));
        Modules modules;
        std::vector<int> loaded;
        // A refresh installs what the server has without events, so the test follows the
        // tables rather than counting events.
        auto listedCount = [&] {
            int count = 0;
            for (const Device& device : rig.enumerate(DEVICE_TYPE_PLAYBACK))
                if (device.id.compare(0, 7, "dl_lock") == 0)
                    ++count;
            return count;
        };
        auto waitListedCount = [&](int expected) {
            const auto deadline = std::chrono::steady_clock::now() + milliseconds(30000);
            while (listedCount() != expected) {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(milliseconds(5));
            }
            return true;
        };
        for (int round = 0; round < 3 && ok; ++round) {
            for (int i = 0; i < kSinks; ++i) {
                loaded.push_back(modules.add(loadNullSink("dl_lock" + std::to_string(i))));
                if (round > 0 && i % 8 == 0)
                    rig.list().connectedToServer();  // a full refresh is a writer too
            }
            ok = ok && waitListedCount(kSinks);
            for (int module : loaded)
                modules.unload(module);
            loaded.clear();
            if (round > 0)
                rig.list().connectedToServer();
            ok = ok && waitListedCount(0);
        }
        stop = true;
        opener.join();
        enumerator.join();
    }
    EXPECT_TRUE(ok) << "the tables stopped following the server";
    EXPECT_GE(recorder.events().size(), 4u * kSinks) << "the first round has no refreshes: every pair arrives";
    EXPECT_GT(channelMapReads.load(), 0);
    EXPECT_GT(enumerations.load(), 0);
}

}  // namespace
