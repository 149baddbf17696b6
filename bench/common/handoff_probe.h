// The DSP-lock hand-off as a host sees it: from its unlockDSP to the start of the playback
// callback on the device thread that waited for the lock. The probe owns the playback handler
// of the host (silence, stereo PCMs only) for as long as it lives.
#ifndef KIVBENCH_HANDOFF_PROBE_H
#define KIVBENCH_HANDOFF_PROBE_H

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "measure.h"
#include "test_host.h"

namespace kivbench {

class HandoffProbe {
public:
    explicit HandoffProbe(kivtest::Host& host) : m_Host(host)
    {
        host.setPlaybackHandler([this](const char*, kivsoundbackend_playbackParams* p) {
            if (m_Armed.exchange(false))
                m_CalledAt = nowNs();
            memset(p->samples, 0, static_cast<size_t>(p->sampleCount) * 4);
            return p->sampleCount;
        });
    }
    ~HandoffProbe() { m_Host.setPlaybackHandler(nullptr); }
    HandoffProbe(const HandoffProbe&) = delete;
    HandoffProbe& operator=(const HandoffProbe&) = delete;

    // Holds the DSP lock for hold, long enough for the device thread to come round and wait for
    // it, then releases it. The hand-off in ns, or -1 when no callback ran within patience.
    // A zero poll spins (yields) for the callback: finer, but it keeps a core busy meanwhile.
    int64_t handOff(std::chrono::microseconds hold, std::chrono::milliseconds patience,
                    std::chrono::microseconds poll = std::chrono::microseconds(0))
    {
        m_Host.lockDSP();
        std::this_thread::sleep_for(hold);
        m_CalledAt = 0;
        m_Armed = true;
        const int64_t unlockedAt = nowNs();
        m_Host.unlockDSP();
        const int64_t deadline = unlockedAt + static_cast<int64_t>(patience.count()) * 1000000;
        while (m_CalledAt.load() == 0 && nowNs() < deadline) {
            if (poll.count() > 0)
                std::this_thread::sleep_for(poll);
            else
                std::this_thread::yield();
        }
        const int64_t calledAt = m_CalledAt.load();
        return calledAt == 0 ? -1 : calledAt - unlockedAt;
    }

private:
    kivtest::Host& m_Host;
    std::atomic<bool> m_Armed{false};
    std::atomic<int64_t> m_CalledAt{0};
};

}  // namespace kivbench

#endif
