// How long the device operations can keep a host waiting under its DSP lock, and what the
// device threads cost while their PCM gives them nothing to do: a frozen sound server, PCMs
// that refuse every transfer, and plain streaming on the server-backed PCMs.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>

#include "device_fixture.h"

using namespace kivtest;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double processCpuSeconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU of the whole process per wall second over a sleep of the test's own thread.
double cpuShareOver(milliseconds window)
{
    const double cpu = processCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(window);
    return (processCpuSeconds() - cpu) / secondsSince(start);
}

// The rig's sound server, frozen (SIGSTOP) for as long as this lives; thawed on every way out,
// so that a failing check leaves no frozen server behind for the rest of the test. On the
// PipeWire rig both PipeWire itself (what its ALSA PCM talks to) and pipewire-pulse stop.
class FrozenServer {
public:
    FrozenServer()
    {
        for (const char* name : {"RIG_PIPEWIRE_PID", "RIG_PULSE_PID"}) {
            const char* pid = getenv(name);
            if (pid && atol(pid) > 0 && kill(static_cast<pid_t>(atol(pid)), SIGSTOP) == 0)
                m_Pids.push_back(static_cast<pid_t>(atol(pid)));
        }
    }
    ~FrozenServer() { thaw(); }
    bool frozen() const { return !m_Pids.empty(); }
    void thaw()
    {
        for (auto pid = m_Pids.rbegin(); pid != m_Pids.rend(); ++pid)
            kill(*pid, SIGCONT);
        m_Pids.clear();
    }

private:
    std::vector<pid_t> m_Pids;
};

// Generous for a loaded two-core machine, yet far below the client library's own time-outs
// (tens of seconds) that these operations waited for before.
constexpr double kStopBoundSeconds = 2.0;
constexpr double kStartBoundSeconds = 3.0;
constexpr double kOpenBoundSeconds = 4.0;

class AlsaBounds : public AlsaDevices {
protected:
    void SetUp() override
    {
        AlsaDevices::SetUp();
        countCallbacks(host, callbacks);
    }

    bool waitForCallbacks(int count) { return waitForCount(callbacks, count); }

    void openAndStart(const std::vector<std::pair<char, std::string>>& devices, uint32_t owner)
    {
        for (const auto& device : devices) {
            ASSERT_EQ(host.open(device.first, device.second, owner), 0) << device.second;
            ASSERT_EQ(host.start(device.first, device.second, owner), 0) << device.second;
        }
    }

    void expectStopWithinBound(char type, const std::string& id, uint32_t owner)
    {
        const double took = timedStop(type, id, owner);
        EXPECT_LT(took, kStopBoundSeconds) << id << ": stop took " << took << " s";
    }

    // An operation as the host makes it, under the DSP lock; its time in seconds.
    double timedUnderLock(const char* what, const std::function<void()>& operation)
    {
        double took = 0;
        host.lockDSP();
        withDeadline(what, [&] {
            const auto start = Clock::now();
            operation();
            took = secondsSince(start);
        }, std::chrono::seconds(60));
        host.unlockDSP();
        return took;
    }

    double timedStop(char type, const std::string& id, uint32_t owner)
    {
        const double took = timedUnderLock("stopDevice", [&] {
            EXPECT_EQ(plugin.stopDevice(host.handle(), type, id.c_str(), owner), 0);
        });
        printf("stop %s: %.3f s\n", id.c_str(), took);
        return took;
    }

    // After the server is back: the PCM opens, streams and stops as before it froze.
    void expectStreamsAgain(char type, const std::string& id)
    {
        SCOPED_TRACE(id);
        callbacks = 0;
        ASSERT_EQ(host.open(type, id, 4), 0);
        ASSERT_EQ(host.start(type, id, 4), 0);
        EXPECT_TRUE(waitForCallbacks(10)) << "streams again once the server is back";
        EXPECT_LT(timedStop(type, id, 4), kStopBoundSeconds);
        EXPECT_EQ(host.close(type, id, 4), 0);
    }

    std::atomic<int> callbacks{0};
};

// The server stops answering while playback and capture stream: each stop returns within its
// bound, a capture start and an open against the frozen server too, and once the server is
// back the same PCMs stream again.
TEST_F(AlsaBounds, AFrozenServerHoldsNoStopOrStartBeyondItsBound)
{
    const std::vector<std::pair<char, std::string>> streaming = {
        {kPlayback, "plughw:1,0"}, {kCapture, "plughw:1,1"},
        {kPlayback, "kiv.alsa.dummy.playbackdefault"}, {kCapture, "kiv.alsa.dummy.capturedefault"}};
    ASSERT_NO_FATAL_FAILURE(openAndStart(streaming, 3));
    ASSERT_EQ(host.open(kCapture, "rig_pulse_in", 3), 0);  // opened, started only once frozen
    ASSERT_TRUE(waitForCallbacks(40));
    {
        FrozenServer server;
        ASSERT_TRUE(server.frozen()) << "RIG_PULSE_PID names no server";
        // Long enough for every buffer to fill up or run dry.
        std::this_thread::sleep_for(milliseconds(1500));

        int rc = 0;
        const double startTook = timedUnderLock("startDevice against a frozen server", [&] {
            rc = plugin.startDevice(host.handle(), kCapture, "rig_pulse_in", 3);
        });
        printf("start against the frozen server: %d after %.3f s\n", rc, startTook);
        EXPECT_LT(startTook, kStartBoundSeconds) << "start took " << startTook << " s";
        EXPECT_TRUE(rc == 0 || rc == -200) << rc;

        for (const auto& device : streaming)
            expectStopWithinBound(device.first, device.second, 3);
        expectStopWithinBound(kCapture, "rig_pulse_in", 3);
        for (const auto& device : streaming)
            EXPECT_EQ(host.close(device.first, device.second, 3), 0);
        EXPECT_EQ(host.close(kCapture, "rig_pulse_in", 3), 0);

        // A new connection to the frozen server: the open gives up within its bound.
        for (const auto& device : streaming) {
            const double took = timedUnderLock("openDevice against a frozen server", [&] {
                int32_t channels = 0, bits = 0, rate = 0;
                uint32_t mask = 0;
                rc = plugin.openDevice(host.handle(), device.first, device.second.c_str(), 5, &channels, &bits, &rate,
                                       &mask);
            });
            printf("open %s against the frozen server: %d after %.3f s\n", device.second.c_str(), rc, took);
            EXPECT_LT(took, kOpenBoundSeconds) << device.second << ": open took " << took << " s";
            if (rc == 0) {
                EXPECT_EQ(host.close(device.first, device.second, 5), 0);
            }
        }
    }
    // Thawed: the same PCMs work again.
    for (const auto& device : streaming)
        expectStreamsAgain(device.first, device.second);
}

struct FrozenRecoveryCase {
    char type;
    const char* id;
    const char* faults;
};

// An xrun met while the server is frozen: the recovery's prepare (and a capture's restart)
// waits inside the client library for a server that does not answer. A stop must not wait for
// it, and once the server is back the PCM opens and streams again.
TEST_F(AlsaBounds, ARecoveryStuckOnAFrozenServerHoldsNoStop)
{
    const FrozenRecoveryCase cases[] = {
        {kPlayback, "plughw:1,0", "snd_pcm_state plughw:1,0 XRUN 1\n"},
        {kCapture, "plughw:1,1", "snd_pcm_state plughw:1,1 XRUN 1\n"},
        {kPlayback, "kiv.alsa.dummy.playbackdefault", "snd_pcm_state * XRUN 1\n"},
    };
    for (const FrozenRecoveryCase& c : cases) {
        SCOPED_TRACE(c.faults);
        callbacks = 0;
        ASSERT_EQ(host.open(c.type, c.id, 3), 0);
        ASSERT_EQ(host.start(c.type, c.id, 3), 0);
        ASSERT_TRUE(waitForCallbacks(10));
        {
            FrozenServer server;
            ASSERT_TRUE(server.frozen()) << "RIG_PULSE_PID names no server";
            setFaults(c.faults);
            // The thread meets the fault within a poll or two and is then stuck in its recovery.
            std::this_thread::sleep_for(milliseconds(300));
            expectStopWithinBound(c.type, c.id, 3);
            setFaults("");
            EXPECT_EQ(host.close(c.type, c.id, 3), 0);
        }
        expectStreamsAgain(c.type, c.id);
    }
}

struct LateReportCase {
    char type;
    const char* id;
    const char* faults;
    // Armed with the host holding the DSP lock, where the thread waits for it: the stop's own
    // play-out meets the late report, not the thread.
    bool armedByTheStop;
    bool threadLeftRunning;
};

// A delay report that the sound library answers only seconds later: a pulse PCM's waits for
// timing from its server, and one frozen right after it outdated the last timing sends none
// until the client library gives up (30 s). The stop keeps its bound all the same, the host
// hears nothing more of the device, its PCM opens and streams again at once, and the thread
// left behind ends once its report returns.
TEST_F(AlsaBounds, AReportLateFromTheLibraryHoldsNoStopAndNoCallback)
{
    const LateReportCase cases[] = {
        {kPlayback, "plughw:2,0", "snd_pcm_status plughw:2,0 late:3000 1\n", false, true},
        {kCapture, "plughw:2,0", "snd_pcm_status plughw:2,0 late:3000 1\n", false, true},
        {kPlayback, "plughw:2,0", "snd_pcm_delay plughw:2,0 late:3000 1\n", true, false},
    };
    // A capture pays for its reports only with an echo device.
    ASSERT_EQ(host.open(kPlayback, "plughw:1,0", 2), 0);
    const int threads = countThreads();
    for (const LateReportCase& c : cases) {
        SCOPED_TRACE(std::string(c.type == kPlayback ? "playback, " : "capture, ") + c.faults);
        host.clearRecords();
        callbacks = 0;
        ASSERT_EQ(host.open(c.type, c.id, 3), 0);
        if (c.type == kCapture) {
            ASSERT_EQ(host.associate(c.id, "plughw:1,0", 3), 0);
        }
        ASSERT_EQ(host.start(c.type, c.id, 3), 0);
        ASSERT_TRUE(waitForCallbacks(10));
        const int injectedBefore = countOf(shimLog(), "-> injected late");
        double took = 0;
        if (c.armedByTheStop) {
            // Timed from the stop on, after the wait that lets the thread reach the lock.
            timedUnderLock("stopDevice with a late report", [&] {
                std::this_thread::sleep_for(milliseconds(100));
                setFaults(c.faults);
                const auto start = Clock::now();
                EXPECT_EQ(plugin.stopDevice(host.handle(), c.type, c.id, 3), 0);
                took = secondsSince(start);
            });
        } else {
            setFaults(c.faults);
            ASSERT_TRUE(pollUntil([&] { return countOf(shimLog(), "-> injected late") > injectedBefore; }));
            took = timedStop(c.type, c.id, 3);
        }
        printf("stop of %s with a late report: %.3f s\n", c.id, took);
        EXPECT_LT(took, kStopBoundSeconds);
        EXPECT_EQ(countOf(shimLog(), "-> injected late"), injectedBefore + 1) << "the late report was met";
        const int afterStop = callbacks;
        EXPECT_EQ(host.close(c.type, c.id, 3), 0);
        bool leftRunning = false;
        for (const LogLine& log : host.logs())
            leftRunning |= log.message == std::string("stopped while its thread waits for the sound server: ") + c.id;
        EXPECT_EQ(leftRunning, c.threadLeftRunning);

        // The same PCM at once, while the report is still out.
        ASSERT_EQ(host.open(c.type, c.id, 4), 0);
        ASSERT_EQ(host.start(c.type, c.id, 4), 0);
        EXPECT_TRUE(pollUntil([&] { return callbacks >= afterStop + 10; })) << "streams again";
        EXPECT_LT(timedStop(c.type, c.id, 4), kStopBoundSeconds);
        EXPECT_EQ(host.close(c.type, c.id, 4), 0);
        // Once the report has returned, the old thread ends without a callback; the next open
        // or close releases its device.
        const int afterSecondStop = callbacks;
        std::this_thread::sleep_for(milliseconds(3200));
        EXPECT_EQ(callbacks, afterSecondStop) << "no callback after the stops";
        setFaults("");
        ASSERT_EQ(host.open(c.type, c.id, 5), 0);
        EXPECT_EQ(host.close(c.type, c.id, 5), 0);
        EXPECT_TRUE(threadsReturnTo(threads)) << "the thread left running ended";
    }
    EXPECT_EQ(host.close(kPlayback, "plughw:1,0", 2), 0);
}

struct StormCase {
    char type;
    const char* id;
};

// Every transfer answers -EAGAIN, or moves 0 frames, for as long as the device runs: the thread
// waits between its tries instead of spinning, and a stop still ends it at once.
TEST_F(AlsaBounds, ATransferThatNeverMovesAFrameBurnsNoCoreAndStopsAtOnce)
{
    const StormCase cases[] = {
        {kPlayback, "plughw:1,0"},  // server-backed: read/write on pulse, mmap on PipeWire
        {kPlayback, "plughw:2,0"},  // null: mmap, always ready
        {kCapture, "plughw:1,1"},
        {kCapture, "plughw:2,0"},
    };
    // Warm-up: the first open of a pulse PCM loads the plug-ins for good.
    ASSERT_EQ(host.open(kCapture, "plughw:1,1", 1), 0);
    ASSERT_EQ(host.close(kCapture, "plughw:1,1", 1), 0);
    const int threads = countThreads();
    for (const char* value : {"-11", "0"}) {
        for (const StormCase& c : cases) {
            SCOPED_TRACE(std::string(c.id) + " transfers answer " + value);
            host.clearRecords();
            ASSERT_EQ(host.open(c.type, c.id, 5), 0);
            // Both transfers of the direction: whichever access the PCM granted.
            const std::string rule = std::string(" ") + c.id + " " + value + " -1\n";
            setFaults(c.type == kPlayback ? "snd_pcm_writei" + rule + "snd_pcm_mmap_writei" + rule
                                          : "snd_pcm_readi" + rule + "snd_pcm_mmap_readi" + rule);
            ASSERT_EQ(host.start(c.type, c.id, 5), 0);
            // The storm is on once the shim has answered a few calls.
            const std::string injected = std::string(" ") + c.id + " -> injected " + value;
            const auto deadline = Clock::now() + std::chrono::seconds(10);
            while (shimLog().find(injected) == std::string::npos && Clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(5));
            ASSERT_NE(shimLog().find(injected), std::string::npos);
            const double share = cpuShareOver(milliseconds(1000));
            printf("%s %s: transfers answering %s: %.1f %% of a core\n", c.type == kPlayback ? "playback" : "capture",
                   c.id, value, share * 100);
            EXPECT_LT(share, 0.5) << "the process used " << share * 100 << " % of a core";
            const double took = timedStop(c.type, c.id, 5);
            EXPECT_LT(took, 1.0) << "stop took " << took << " s";
            EXPECT_EQ(host.close(c.type, c.id, 5), 0);
            setFaults("");
            EXPECT_TRUE(threadsReturnTo(threads));
            EXPECT_TRUE(host.logs().empty()) << host.logs()[0].message;
        }
    }
}

// Streaming on the server-backed PCMs: the device threads sleep between periods. A thread that
// polled a descriptor that stays readable, or read every few frames as they trickle in, would
// use a large part of a core here.
TEST_F(AlsaBounds, StreamingOnServerPcmsCostsLittleCpu)
{
    const std::vector<std::vector<std::pair<char, const char*>>> sets = {
        {{kCapture, "plughw:1,1"}},
        {{kCapture, "kiv.alsa.dummy.capturedefault"}},
        {{kPlayback, "plughw:1,0"}},
        {{kPlayback, "plughw:1,0"}, {kCapture, "plughw:1,1"}},
    };
    for (const auto& set : sets) {
        SCOPED_TRACE(set.front().second + std::string(set.size() > 1 ? " and more" : ""));
        callbacks = 0;
        for (const auto& device : set) {
            ASSERT_EQ(host.open(device.first, device.second, 7), 0);
            ASSERT_EQ(host.start(device.first, device.second, 7), 0);
        }
        ASSERT_TRUE(waitForCallbacks(20));
        const int before = callbacks;
        const double share = cpuShareOver(milliseconds(2000));
        printf("streaming %s (%zu devices): %.1f %% of a core\n", set.front().second, set.size(), share * 100);
        EXPECT_LT(share, 0.3) << "the process used " << share * 100 << " % of a core";
        // Two seconds hold some two hundred periods; a loaded machine that starves the server
        // leaves a handful (9 seen), and a thread that polled would burn its core all the same.
        EXPECT_GT(callbacks - before, 0) << "audio flowed";
        for (const auto& device : set) {
            EXPECT_LT(timedStop(device.first, device.second, 7), kStopBoundSeconds);
            EXPECT_EQ(host.close(device.first, device.second, 7), 0);
        }
    }
    // A recovery from a real xrun on a loaded machine is reported at warning level; that is
    // no fault of the thread.
    for (const LogLine& log : host.logs())
        EXPECT_EQ(log.level, LOG_WARNING) << log.message;
}

// On the PipeWire rig, the session manager dies while the devices stream: the streams stall for
// good, and still every stop returns within its bound. Last in this file: the rig has no
// session manager after it.
TEST_F(AlsaBounds, WithTheSessionManagerGoneEveryStopKeepsItsBound)
{
    const char* pid = getenv("RIG_WIREPLUMBER_PID");
    if (!pid || atol(pid) <= 0)
        GTEST_SKIP() << "no session manager in this rig (PulseAudio)";
    const std::vector<std::pair<char, std::string>> streaming = {
        {kPlayback, "plughw:1,0"}, {kCapture, "plughw:1,1"},
        {kPlayback, "kiv.alsa.dummy.playbackdefault"}, {kPlayback, "rig_pulse_out"}};
    ASSERT_NO_FATAL_FAILURE(openAndStart(streaming, 3));
    ASSERT_TRUE(waitForCallbacks(40));
    ASSERT_EQ(kill(static_cast<pid_t>(atol(pid)), SIGKILL), 0);
    std::this_thread::sleep_for(milliseconds(1500));
    for (const auto& device : streaming) {
        expectStopWithinBound(device.first, device.second, 3);
        EXPECT_EQ(host.close(device.first, device.second, 3), 0);
    }
}

}  // namespace
