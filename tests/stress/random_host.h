// A host that drives one backend object from several threads with random but legal call
// sequences: each thread owns some (type, id) slots and walks them through open, start, stop
// and close, associates its capture devices with any playback id, holds the DSP lock for a
// while, enumerates, and now and then makes a call that must be refused without effect (wrong
// owner, device not open). Along the way it checks what the calling rules promise the host:
// data callbacks never overlap each other or a host's locked section, arrive only for started
// devices, and carry their device's owner value.
#ifndef KIVTEST_RANDOM_HOST_H
#define KIVTEST_RANDOM_HOST_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "test_host.h"

namespace kivtest {

// What differs between the plug-ins, as far as a host can tell.
struct BackendRules {
    std::string name;
    std::vector<std::string> playbackIds;
    std::vector<std::string> captureIds;
    bool closeStopsStartedDevice = false;  // pulse: close of a started device is legal
    bool echoNeedsOpenPlayback = false;    // pulse: associate answers -145 for a closed one
    // Faults are being injected or the server changes under the host: library failures are
    // accepted (and the device treated as the code says) instead of counted as errors.
    bool tolerateDeviceFailures = false;
};

class RandomHost {
public:
    RandomHost(Plugin& plugin, BackendRules rules, uint32_t seed);
    ~RandomHost();
    RandomHost(const RandomHost&) = delete;
    RandomHost& operator=(const RandomHost&) = delete;

    int initialize() { return m_Host.initialize(); }
    int finalize() { return m_Host.finalize(); }
    Host& host() { return m_Host; }

    // Runs `threads` host threads until the deadline; the slots are dealt out among them.
    void run(int threads, std::chrono::steady_clock::time_point until);
    // Stops and closes every device still open, as a host does before finalize.
    void closeEverything();

    // Problems seen, with the first few described; 0 when every promise held.
    int problems() const { return m_Problems.load(); }
    std::string report();
    long calls() const { return m_Calls.load(); }
    long dataCallbacks() const { return m_DataCallbacks.load(); }

private:
    enum class State { Closed, Open, Started, Stopped };
    struct Slot {
        char type;
        std::string id;
        uint32_t owner = 0;
        State state = State::Closed;
        int32_t channels = 0;
    };

    void hostThread(int index, int threads, uint32_t seed, std::chrono::steady_clock::time_point until);
    void lockedSection(std::vector<Slot*>& mine, std::mt19937& rng);
    void operate(Slot& slot, std::mt19937& rng);
    void refusedCall(Slot& slot, std::mt19937& rng);
    void expect(int rc, int wanted, const Slot& slot, const char* call);
    bool acceptedFailure(int rc) const;
    void problem(const std::string& what);
    void onData(const char* deviceId, char type, int32_t owner);
    Slot* findSlot(char type, const char* id);

    Host m_Host;
    BackendRules m_Rules;
    uint32_t m_Seed;
    std::vector<Slot> m_Slots;  // fixed once built; slot states change only under the DSP lock

    std::atomic<int> m_HostsHolding{0};
    std::atomic<int> m_InCallback{0};
    std::atomic<int> m_Problems{0};
    std::atomic<long> m_Calls{0};
    std::atomic<long> m_DataCallbacks{0};
    std::mutex m_ReportMutex;
    std::string m_Report;
};

}  // namespace kivtest

#endif
