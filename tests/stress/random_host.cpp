/*
 * Drives one backend object with random calls from several host threads, mixes in calls that must
 * be refused, and counts the results that break the expected rules. A table of slots, built from
 * the device ids in the rules, models the state each device should be in. Host threads change the
 * slots under the DSP lock while data callbacks read them, and two counters cross-check that the
 * lock really keeps both sides apart. The caller initializes the object, lets run() return and
 * then calls closeEverything(), because run() may leave devices open.
 */
#include "random_host.h"

#include <string.h>

#include <algorithm>
#include <thread>

namespace kivtest {

namespace {

const char kPlayback = 1;
const char kCapture = 2;
const int kOwnerMismatch = -144;
// Used in two ways: refusedCall() expects it for a closed slot, and operate() takes it from a
// start as the sign that the stream has ended.
const int kNotOpen = -121;
const int kEchoDeviceNotOpen = -145;

}  // namespace

// The slots are built before the handlers are installed, since both handlers look devices up in
// them. The body reads m_Rules because the argument has already been moved from.
RandomHost::RandomHost(Plugin& plugin, BackendRules rules, uint32_t seed)
    : m_Host(plugin), m_Rules(std::move(rules)), m_Seed(seed)
{
    for (const std::string& id : m_Rules.playbackIds)
        m_Slots.push_back(Slot{kPlayback, id});
    for (const std::string& id : m_Rules.captureIds)
        m_Slots.push_back(Slot{kCapture, id});
    m_Host.setPlaybackHandler([this](const char* id, kivsoundbackend_playbackParams* params) {
        // An id without a slot is reported in here; its buffer is then left untouched, as the
        // channel count is unknown.
        onData(id, kPlayback, params->owner);
        // Silence for every channel: the slot knows the device's channel count.
        if (Slot* slot = findSlot(kPlayback, id))
            memset(params->samples, 0, sizeof(int16_t) * static_cast<size_t>(params->sampleCount) * slot->channels);
        return params->sampleCount;
    });
    m_Host.setCaptureHandler([this](const char* id, const kivsoundbackend_captureParams* captured,
                                    const kivsoundbackend_captureParams*) { onData(id, kCapture, captured->owner); });
}

RandomHost::~RandomHost() = default;

// Null when the rules name no such device of that type. A caller that reads or changes the slot's
// state must hold the DSP lock, or be a data callback running under it.
RandomHost::Slot* RandomHost::findSlot(char type, const char* id)
{
    for (Slot& slot : m_Slots)
        if (slot.type == type && slot.id == id)
            return &slot;
    return nullptr;
}

void RandomHost::problem(const std::string& what)
{
    // The count goes on past ten, but only the first ten texts are kept, so one repeating fault
    // cannot flood the report.
    if (++m_Problems <= 10) {
        std::lock_guard<std::mutex> guard(m_ReportMutex);
        m_Report += m_Rules.name + ": " + what + "\n";
    }
}

std::string RandomHost::report()
{
    std::lock_guard<std::mutex> guard(m_ReportMutex);
    return m_Report;
}

// Runs on the backend's data threads, holding the DSP lock, so the slot states it reads were
// written under the same lock.
void RandomHost::onData(const char* deviceId, char type, int32_t owner)
{
    ++m_DataCallbacks;
    // fetch_add returns the old value: anything but 0 means another callback is still between this
    // line and the fetch_sub at the end.
    if (m_InCallback.fetch_add(1) != 0)
        problem("two data callbacks of one backend object ran at the same time");
    // Host threads raise this counter after getting the lock and lower it before giving it back,
    // so a non-zero value here means a real overlap.
    if (m_HostsHolding.load() != 0)
        problem("a data callback ran while a host thread held the DSP lock");
    Slot* slot = findSlot(type, deviceId);
    if (!slot)
        problem(std::string("a data callback for an unknown device ") + deviceId);
    else if (slot->state != State::Started)
        problem("a data callback for " + slot->id + ", which is not started");
    else if (static_cast<uint32_t>(owner) != slot->owner)
        problem("a data callback for " + slot->id + " with another owner value");
    m_InCallback.fetch_sub(1);
}

bool RandomHost::acceptedFailure(int rc) const
{
    // Library failures (ALSA -200, pulse -125, start -130, stop -135, a stream the server
    // ended -121, not ready -119) while faults are injected or devices vanish.
    return m_Rules.tolerateDeviceFailures && rc < 0;
}

// Counts the call and judges its result. With failures tolerated any negative code passes, even
// where another was wanted: for a wanted -144, a -200 is accepted but a 0 is still a problem.
void RandomHost::expect(int rc, int wanted, const Slot& slot, const char* call)
{
    ++m_Calls;
    if (rc == wanted || acceptedFailure(rc))
        return;
    // Fetched only after the early return, so that calls with the expected result do not pay for
    // it.
    const std::vector<LogLine> logs = m_Host.logs();
    // A start waits for the server's confirmation only so long under the host's lock; a loaded
    // machine that stops the server for longer makes it give up (-130, the time-out logged),
    // as a host must expect.
    if (std::string(call) == "start" && rc == -130 &&
        std::any_of(logs.begin(), logs.end(), [](const LogLine& line) {
            return line.message.find("start failure: Timeout") != std::string::npos;
        }))
        return;
    std::string what = std::string(call) + " " + slot.id + " returned " + std::to_string(rc) + ", expected " +
                       std::to_string(wanted);
    if (!logs.empty())
        what += " (last log line: " + logs.back().message + ")";
    problem(what);
}

void RandomHost::run(int threads, std::chrono::steady_clock::time_point until)
{
    std::vector<std::thread> workers;
    // Each worker gets its own random sequence that repeats for the same seed: seed 100 gives 100,
    // 8019 and 15938 for three threads.
    for (int i = 0; i < threads; ++i)
        workers.emplace_back(&RandomHost::hostThread, this, i, threads, m_Seed + 7919u * i, until);
    for (std::thread& worker : workers)
        worker.join();
}

void RandomHost::hostThread(int index, int threads, uint32_t seed, std::chrono::steady_clock::time_point until)
{
    std::mt19937 rng(seed);
    std::vector<Slot*> mine;
    // Deals the slots out by stride, so no two workers operate the same device: with 3 threads and
    // 8 slots, worker 0 gets slots 0, 3 and 6. The pointers are kept for the whole run, so m_Slots
    // must not grow meanwhile.
    for (size_t i = index; i < m_Slots.size(); i += threads)
        mine.push_back(&m_Slots[i]);
    Plugin& p = m_Host.plugin();
    while (std::chrono::steady_clock::now() < until) {
        const unsigned pick = rng() % 100;
        // Out of 100 picks, 8 enumerate and 4 ask for the default device, both without the DSP
        // lock; the other 88 go to a locked section. A worker without slots, when there are more
        // threads than slots, skips those.
        if (pick < 8) {
            int rc = 0;
            m_Host.enumerate(rng() % 2 ? kPlayback : kCapture, &rc);
            ++m_Calls;
            if (rc != 0 && !(m_Rules.tolerateDeviceFailures && rc == -101))
                problem("enumDevices returned " + std::to_string(rc));
        } else if (pick < 12) {
            kivsoundbackend_deviceIdAndName record;
            if (p.getDefaultDevice(m_Host.handle(), rng() % 2 ? kPlayback : kCapture, &record) != 0)
                problem("getDefaultDevice failed");
            ++m_Calls;
        } else if (!mine.empty()) {
            lockedSection(mine, rng);
        }
        if (rng() % 4 == 0)
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        if (rng() % 64 == 0)
            m_Host.clearRecords();  // the records of every callback would otherwise pile up
    }
}

// Needs at least one slot in mine, because the pick below takes a remainder by its size.
void RandomHost::lockedSection(std::vector<Slot*>& mine, std::mt19937& rng)
{
    m_Host.lockDSP();
    if (m_HostsHolding.fetch_add(1) != 0)
        problem("two host threads held the DSP lock at the same time");
    if (m_InCallback.load() != 0)
        problem("the DSP lock was granted while a data callback ran");
    for (int n = 1 + rng() % 3; n > 0; --n) {
        Slot& slot = *mine[rng() % mine.size()];
        if (rng() % 10 == 0)
            refusedCall(slot, rng);
        else
            operate(slot, rng);
    }
    // Sometimes the host's own processing takes a while; the device threads then wait.
    const unsigned hold = rng() % 100;
    if (hold < 20)
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    else if (hold < 22)
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 60));
    // Must come before the unlock: afterwards a data callback or another host could get the lock,
    // still see 1 here and report an overlap that never happened.
    m_HostsHolding.fetch_sub(1);
    m_Host.unlockDSP();
}

// Makes one call that fits the slot's state and moves the state on to match the result. The DSP
// lock must be held.
void RandomHost::operate(Slot& slot, std::mt19937& rng)
{
    Plugin& p = m_Host.plugin();
    void* h = m_Host.handle();
    const char* id = slot.id.c_str();
    switch (slot.state) {
    case State::Closed: {
        int32_t channels = 0, bits = 0, rate = 0;
        uint32_t mask = 0;
        const uint32_t owner = rng();
        const int rc = p.openDevice(h, slot.type, id, owner, &channels, &bits, &rate, &mask);
        expect(rc, 0, slot, "open");
        // After a tolerated failure the slot stays closed, so a later turn tries the open again
        // with a new owner value.
        if (rc == 0) {
            slot.owner = owner;
            slot.channels = channels;
            slot.state = State::Open;
        }
        break;
    }
    case State::Open:
    case State::Started: {
        // An open device starts on picks below 7 and closes on 7 to 9; a started one stops below 8
        // and closes directly on 8 or 9, if the rules allow that. For capture, picks 0 and 1 go to
        // the echo association instead.
        const unsigned pick = rng() % 10;
        if (slot.type == kCapture && pick < 2) {
            // Any playback id of this backend, or none.
            const std::vector<std::string>& ids = m_Rules.playbackIds;
            const bool clear = ids.empty() || rng() % 4 == 0;
            const std::string playback = clear ? "" : ids[rng() % ids.size()];
            int32_t channels = 0, bits = 0, rate = 0;
            uint32_t echoOwner = 0;
            const int rc = p.associateAECDevice(h, id, clear ? nullptr : playback.c_str(), slot.owner, &channels,
                                                &bits, &rate, &echoOwner);
            int wanted = 0;
            if (!clear && m_Rules.echoNeedsOpenPlayback) {
                // This slot may belong to another worker; its state can be read here because
                // changes to it are made under the DSP lock. Open, started and stopped all count
                // as open.
                const Slot* target = findSlot(kPlayback, playback.c_str());
                if (!target || target->state == State::Closed)
                    wanted = kEchoDeviceNotOpen;
            }
            expect(rc, wanted, slot, "associate");
        } else if (slot.state == State::Open && pick < 7) {
            const int rc = p.startDevice(h, slot.type, id, slot.owner);
            expect(rc, 0, slot, "start");
            if (rc == 0)
                slot.state = State::Started;
            else if (rc == kNotOpen)
                slot.state = State::Stopped;  // the stream ended under it: only close is left
        } else if (slot.state == State::Started && (pick < 8 || !m_Rules.closeStopsStartedDevice)) {
            expect(p.stopDevice(h, slot.type, id, slot.owner), 0, slot, "stop");
            slot.state = State::Stopped;  // also when the stop failed: the device is done
        } else {
            expect(p.closeDevice(h, slot.type, id, slot.owner), 0, slot, "close");
            slot.state = State::Closed;
        }
        break;
    }
    case State::Stopped:
        expect(p.closeDevice(h, slot.type, id, slot.owner), 0, slot, "close");
        slot.state = State::Closed;
        break;
    }
}

// Calls the calling rules answer with a code and nothing else.
void RandomHost::refusedCall(Slot& slot, std::mt19937& rng)
{
    Plugin& p = m_Host.plugin();
    void* h = m_Host.handle();
    const char* id = slot.id.c_str();
    const bool open = slot.state != State::Closed;
    // The added 1 to 1000 makes the value differ from the real owner even when the unsigned sum
    // wraps: 4294967295 + 1 gives 0. A closed slot has no owner to miss, so any value does.
    const uint32_t owner = open ? slot.owner + 1 + rng() % 1000 : rng();
    const int wanted = open ? kOwnerMismatch : kNotOpen;
    switch (rng() % 3) {
    case 0: expect(p.startDevice(h, slot.type, id, owner), wanted, slot, "start (refused)"); break;
    case 1: expect(p.stopDevice(h, slot.type, id, owner), wanted, slot, "stop (refused)"); break;
    default: expect(p.closeDevice(h, slot.type, id, owner), wanted, slot, "close (refused)"); break;
    }
}

// Stops before closing even where the rules let a close do both. A slot is marked closed whatever
// the call returned, so a second run finds nothing left to do.
void RandomHost::closeEverything()
{
    Plugin& p = m_Host.plugin();
    m_Host.lockDSP();
    for (Slot& slot : m_Slots) {
        if (slot.state == State::Started) {
            expect(p.stopDevice(m_Host.handle(), slot.type, slot.id.c_str(), slot.owner), 0, slot, "stop");
            slot.state = State::Stopped;
        }
        if (slot.state != State::Closed) {
            expect(p.closeDevice(m_Host.handle(), slot.type, slot.id.c_str(), slot.owner), 0, slot, "close");
            slot.state = State::Closed;
        }
    }
    m_Host.unlockDSP();
}

}  // namespace kivtest
