// Recovery of the device threads from faults the rig's PCMs cannot produce by themselves
// (xruns in the middle of a transfer, suspends, unplugs), injected by the libasound shim.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "device_fixture.h"

using namespace kivtest;

namespace {

using Clock = std::chrono::steady_clock;

class AlsaRecovery : public AlsaDevices {
protected:
    void SetUp() override
    {
        AlsaDevices::SetUp();
        countCallbacks(host, callbacks, std::chrono::microseconds(300));  // paces the unpaced PCMs
        // Warm-up: the first open of a pulse PCM loads the plug-ins for good.
        EXPECT_EQ(host.open(kCapture, "plughw:1,1", 1), 0);
        EXPECT_EQ(host.close(kCapture, "plughw:1,1", 1), 0);
        threads = countThreads();
    }

    bool waitForCallbacks(int count) { return waitForCount(callbacks, count); }
    bool waitForShimLog(const std::string& what, int times)
    {
        return pollUntil([&] { return countOf(shimLog(), what) >= times; });
    }

    // The lines at error level or worse: a recovery is reported at warning level only.
    std::vector<LogLine> errorLogs()
    {
        std::vector<LogLine> errors;
        for (const LogLine& line : host.logs()) {
            if (line.level < LOG_WARNING)
                errors.push_back(line);
        }
        return errors;
    }

    std::atomic<int> callbacks{0};
    int threads = 0;
};

struct RecoveryCase {
    const char* what;
    char type;
    const char* id;
    const char* faults;
    const char* injected;  // a shim log line that every fault of the case writes
    int times;             // how often
    const char* recovery;  // what the warning line names
};

// After each of these the thread goes on streaming and reports the recovery once, as a warning
// that names the device (the faults of a case come within a second).
TEST_F(AlsaRecovery, StreamingGoesOnAfterARecoverableFault)
{
    const RecoveryCase cases[] = {
        {"playback xrun in the middle of a write", kPlayback, "plughw:1,0",
         "snd_pcm_writei plughw:1,0 half 1 skip 4\nsnd_pcm_writei plughw:1,0 -32 1 skip 5\n",
         "snd_pcm_writei plughw:1,0 -> injected -32", 1, "an xrun"},
        {"playback xrun of an mmap write", kPlayback, "plughw:2,0",
         "snd_pcm_mmap_writei plughw:2,0 half 1 skip 4\nsnd_pcm_mmap_writei plughw:2,0 -32 1 skip 5\n",
         "snd_pcm_mmap_writei plughw:2,0 -> injected -32", 1, "an xrun"},
        {"playback xrun seen in the state", kPlayback, "plughw:1,0", "snd_pcm_state plughw:1,0 XRUN 2 skip 5\n",
         "snd_pcm_state plughw:1,0 -> injected 4", 2, "an xrun"},
        {"playback xrun from avail", kPlayback, "plughw:1,0", "snd_pcm_avail_update plughw:1,0 -32 1 skip 5\n",
         "snd_pcm_avail_update plughw:1,0 -> injected -32", 1, "an xrun"},
        {"playback suspend, resume busy three times", kPlayback, "plughw:1,0",
         "snd_pcm_state plughw:1,0 SUSPENDED 1 skip 5\nsnd_pcm_resume plughw:1,0 -11 3\n",
         "snd_pcm_resume plughw:1,0 -> injected -11", 3, "a suspend"},
        {"playback suspend from a write", kPlayback, "plughw:1,0",
         "snd_pcm_writei plughw:1,0 -86 1 skip 5\nsnd_pcm_resume plughw:1,0 -11 2\n",
         "snd_pcm_resume plughw:1,0 -> injected -11", 2, "a suspend"},
        {"playback suspend whose resume fails: prepared again", kPlayback, "plughw:1,0",
         "snd_pcm_state plughw:1,0 SUSPENDED 1 skip 5\nsnd_pcm_resume plughw:1,0 -19 1\n",
         "snd_pcm_resume plughw:1,0 -> injected -19", 1, "a suspend"},
        {"capture xrun in the middle of a read", kCapture, "plughw:1,1",
         "snd_pcm_readi plughw:1,1 half 1 skip 4\nsnd_pcm_readi plughw:1,1 -32 1 skip 5\n",
         "snd_pcm_readi plughw:1,1 -> injected -32", 1, "an xrun"},
        {"capture xrun of an mmap read", kCapture, "plughw:2,0",
         "snd_pcm_mmap_readi plughw:2,0 half 1 skip 4\nsnd_pcm_mmap_readi plughw:2,0 -32 1 skip 5\n",
         "snd_pcm_mmap_readi plughw:2,0 -> injected -32", 1, "an xrun"},
        {"capture xrun seen in the state", kCapture, "plughw:1,1", "snd_pcm_state plughw:1,1 XRUN 2 skip 20\n",
         "snd_pcm_state plughw:1,1 -> injected 4", 2, "an xrun"},
        {"capture suspend, resume busy three times", kCapture, "plughw:1,1",
         "snd_pcm_avail_update plughw:1,1 -86 1 skip 20\nsnd_pcm_resume plughw:1,1 -11 3\n",
         "snd_pcm_resume plughw:1,1 -> injected -11", 3, "a suspend"},
        // The capture PCM is prepared and must be started again, or it would stay silent.
        {"capture suspend whose resume fails: prepared and started again", kCapture, "plughw:1,1",
         "snd_pcm_state plughw:1,1 SUSPENDED 1 skip 20\nsnd_pcm_resume plughw:1,1 -19 1\n",
         "snd_pcm_resume plughw:1,1 -> injected -19", 1, "a suspend"},
    };
    // Each case starts from the threads of none before it (a thread may end a little after
    // its join, a close left to the PCM closer a while after the stop).
    const int baseline = countThreads();
    for (const RecoveryCase& c : cases) {
        EXPECT_TRUE(threadsReturnTo(baseline)) << "the threads of the case before ended";
        SCOPED_TRACE(c.what);
        host.clearRecords();
        callbacks = 0;
        const int before = countOf(shimLog(), c.injected);
        ASSERT_EQ(host.open(c.type, c.id, 6), 0);
        // A pulse PCM has a thread of its own. The thread that ran the open, or one that the
        // case before joined, may still be counted for a moment after its join (seen once on a
        // loaded machine: one thread short at the check below).
        const int opened = settledThreadCount();
        setFaults(c.faults);                // after the open: its own prepare is not faked
        ASSERT_EQ(host.start(c.type, c.id, 6), 0);
        EXPECT_TRUE(waitForShimLog(c.injected, before + c.times));
        const int atFault = callbacks;
        EXPECT_TRUE(waitForCallbacks(atFault + 10)) << "the thread went on";
        EXPECT_EQ(countThreads(), opened + 1) << "the device thread still runs";
        EXPECT_EQ(host.stop(c.type, c.id, 6), 0);
        EXPECT_EQ(host.close(c.type, c.id, 6), 0);
        // A paced PCM held up by the fault may underrun for real once it goes on: that
        // recovery is reported too, as a line of its own kind.
        const std::string expected = std::string("recovered from ") + c.recovery + " on " + c.id;
        int named = 0;
        for (const LogLine& log : host.logs()) {
            EXPECT_EQ(log.level, LOG_WARNING) << log.message;
            EXPECT_GT(recoveriesTold(log.message, c.recovery, c.id) + recoveriesTold(log.message, "an xrun", c.id), 0u)
                << log.message;
            named += log.message == expected;
        }
        // One line, the other faults of the case within its second; a real xrun of a loaded
        // machine may come a second later.
        EXPECT_GE(named, 1);
        EXPECT_LE(named, std::string(c.recovery) == "an xrun" ? 2 : 1) << "the other faults of the case within its second";
        setFaults("");
    }
}

// An xrun on every write of the unpaced null PCM, for a few seconds: thousands of recoveries
// make about one line a second, and the lines' counts add up to what happened.
TEST_F(AlsaRecovery, AStormOfRecoveriesIsReportedAboutOnceASecondWithItsCount)
{
    const std::string injected = "snd_pcm_mmap_writei plughw:2,0 -> injected -32";
    const int before = countOf(shimLog(), injected);
    ASSERT_EQ(host.open(kPlayback, "plughw:2,0", 6), 0);
    setFaults("snd_pcm_mmap_writei plughw:2,0 -32 -1\n");
    const auto started = Clock::now();
    ASSERT_EQ(host.start(kPlayback, "plughw:2,0", 6), 0);
    std::this_thread::sleep_for(milliseconds(2500));
    withDeadline("stop during a storm of xruns", [&] { EXPECT_EQ(host.stop(kPlayback, "plughw:2,0", 6), 0); });
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(host.close(kPlayback, "plughw:2,0", 6), 0);
    setFaults("");
    const int recoveries = countOf(shimLog(), injected) - before;
    ASSERT_GT(recoveries, 100) << "a storm";
    // Its thousands of lines would slow down every later reader of the log (the shim opens the
    // file anew for each line, so emptying it is safe; later tests count from what they find).
    if (const char* log = getenv("RIG_SHIM_LOG")) {
        EXPECT_EQ(truncate(log, 0), 0);
    }

    int lines = 0, heldBackLines = 0;
    long reported = 0;
    const std::vector<LogLine> logs = host.logs();
    for (const LogLine& log : logs) {
        EXPECT_EQ(log.level, LOG_WARNING);
        const unsigned told = recoveriesTold(log.message, "an xrun", "plughw:2,0");
        ASSERT_GT(told, 0u) << log.message;
        reported += told;
        if (log.message.rfind("recovered from ", 0) == 0) {
            ++lines;
        } else {
            EXPECT_EQ(&log, &logs.back()) << "told at the stop, after every other line";
            ++heldBackLines;
        }
    }
    // A line at the start and then one a second at most; no line held back longer than that.
    EXPECT_GE(lines, 2);
    EXPECT_LE(lines, static_cast<int>(seconds) + 1);
    // What the limiter still held back at the stop is told then: nothing goes uncounted.
    EXPECT_LE(heldBackLines, 1);
    EXPECT_EQ(reported, recoveries) << "the counts cover the whole storm";
}

struct EndCase {
    const char* what;
    char type;
    const char* id;
    const char* faults;
    const char* message;
};

// After these the thread ends with its message; the device stays started until the host
// stops it.
TEST_F(AlsaRecovery, AnUnrecoverableFaultEndsTheThreadWithItsMessage)
{
    const EndCase cases[] = {
        {"unplug during a write", kPlayback, "plughw:1,0", "snd_pcm_writei plughw:1,0 -19 -1 skip 5\n",
         "unrecoverable error: No such device"},
        {"unplug during an mmap read", kCapture, "plughw:2,0", "snd_pcm_mmap_readi plughw:2,0 -19 -1 skip 5\n",
         "unrecoverable error: No such device"},
        {"unplug seen in the playback state", kPlayback, "plughw:1,0",
         "snd_pcm_state plughw:1,0 DISCONNECTED -1 skip 5\n", "playback is in invalid state"},
        {"unplug seen in the capture state", kCapture, "plughw:1,1",
         "snd_pcm_state plughw:1,1 DISCONNECTED -1 skip 20\n", "capture is in invalid state"},
        {"xrun whose prepare fails", kPlayback, "plughw:1,0",
         "snd_pcm_state plughw:1,0 XRUN 1 skip 5\nsnd_pcm_prepare plughw:1,0 -19 1\n",
         "Can't recovery from underrun, prepare failed: No such device"},
        {"suspend whose resume and prepare fail", kCapture, "plughw:1,1",
         "snd_pcm_state plughw:1,1 SUSPENDED 1 skip 20\nsnd_pcm_resume plughw:1,1 -19 1\n"
         "snd_pcm_prepare plughw:1,1 -19 1\n",
         "Can't recovery from suspend, prepare failed: No such device"},
        {"capture xrun whose restart fails", kCapture, "plughw:1,1",
         "snd_pcm_state plughw:1,1 XRUN 1 skip 20\nsnd_pcm_start plughw:1,1 -19 1 skip 1\n",
         "snd_pcm_start: No such device"},
    };
    // Each case starts from the threads of none before it (a thread may end a little after
    // its join, a close left to the PCM closer a while after the stop).
    const int baseline = countThreads();
    for (const EndCase& c : cases) {
        EXPECT_TRUE(threadsReturnTo(baseline)) << "the threads of the case before ended";
        SCOPED_TRACE(c.what);
        host.clearRecords();
        ASSERT_EQ(host.open(c.type, c.id, 6), 0);
        const int opened = countThreads();
        setFaults(c.faults);
        ASSERT_EQ(host.start(c.type, c.id, 6), 0);
        EXPECT_TRUE(host.waitForLog(c.message, milliseconds(10000)));
        EXPECT_TRUE(threadsReturnTo(opened)) << "the thread ended";
        // A real xrun before the injected fault (a loaded machine) is told as a warning of its
        // own; the fault's message is the one error.
        std::vector<LogLine> logs;
        for (const LogLine& line : host.logs()) {
            if (!(line.level == LOG_WARNING && recoveriesTold(line.message, "an xrun", c.id) > 0))
                logs.push_back(line);
        }
        ASSERT_EQ(logs.size(), 1u) << (logs.empty() ? "" : logs[0].message);
        EXPECT_EQ(logs[0].message, c.message);
        EXPECT_EQ(logs[0].level, 1);
        setFaults("");
        EXPECT_EQ(host.start(c.type, c.id, 6), -131) << "still started";
        EXPECT_EQ(host.stop(c.type, c.id, 6), 0);
        EXPECT_EQ(host.close(c.type, c.id, 6), 0);
    }
}

TEST_F(AlsaRecovery, AStopDuringTheWaitForAResumeEndsTheThread)
{
    for (char type : {kPlayback, kCapture}) {
        const char* id = type == kPlayback ? "plughw:1,0" : "plughw:1,1";
        SCOPED_TRACE(id);
        setFaults(std::string("snd_pcm_state ") + id + " SUSPENDED 1 skip 5\nsnd_pcm_resume " + id + " -11 -1\n");
        const std::string busy = std::string("snd_pcm_resume ") + id + " -> injected -11";
        const int before = countOf(shimLog(), busy);
        ASSERT_EQ(host.open(type, id, 6), 0);
        ASSERT_EQ(host.start(type, id, 6), 0);
        EXPECT_TRUE(waitForShimLog(busy, before + 3)) << "waiting for the resume";
        // Under the DSP lock, as the host stops devices.
        host.lockDSP();
        withDeadline("stop during a suspend", [&] { EXPECT_EQ(plugin.stopDevice(host.handle(), type, id, 6), 0); });
        host.unlockDSP();
        EXPECT_TRUE(threadsReturnTo(threads)) << "thread joined, PCM closed";
        EXPECT_EQ(host.close(type, id, 6), 0);
        setFaults("");
    }
    const std::string lines = host.logText();
    EXPECT_TRUE(lines.empty()) << "logged:" << lines;
}

// What reached the device (a file PCM over null) after xruns and short writes in the middle
// of blocks: every frame of every block, once, in order.
TEST_F(AlsaRecovery, AWriteGoesOnWithTheRestOfTheBlockAfterAnXrun)
{
    const std::string file = rigPath("rig_out_fast.raw");
    unlink(file.c_str());
    std::mutex mutex;
    std::vector<int16_t> expected;
    int16_t serial = 1;
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::lock_guard<std::mutex> guard(mutex);
        for (int i = 0; i < 2 * p->sampleCount; ++i) {
            p->samples[i] = serial;
            expected.push_back(serial);
            serial = static_cast<int16_t>(serial == 32767 ? 1 : serial + 1);
        }
        ++callbacks;
        return p->sampleCount;
    });
    const std::string halfWrite = "snd_pcm_mmap_writei plughw:6,0 -> injected half";
    const std::string xrun = "snd_pcm_mmap_writei plughw:6,0 -> injected -32";
    const int halvesBefore = countOf(shimLog(), halfWrite);
    const int xrunsBefore = countOf(shimLog(), xrun);
    const std::string suspend = "snd_pcm_mmap_writei plughw:6,0 -> injected -86";
    const int suspendsBefore = countOf(shimLog(), suspend);
    ASSERT_EQ(host.open(kPlayback, "plughw:6,0", 6), 0);
    setFaults("snd_pcm_mmap_writei plughw:6,0 half 2 skip 3\n"
              "snd_pcm_mmap_writei plughw:6,0 -32 1 skip 5\n"
              "snd_pcm_mmap_writei plughw:6,0 half 1 skip 8\n"
              "snd_pcm_mmap_writei plughw:6,0 -86 1 skip 9\n");
    ASSERT_EQ(host.start(kPlayback, "plughw:6,0", 6), 0);
    EXPECT_TRUE(waitForShimLog(suspend, suspendsBefore + 1));
    EXPECT_TRUE(waitForCallbacks(callbacks + 5));
    EXPECT_EQ(host.stop(kPlayback, "plughw:6,0", 6), 0);
    EXPECT_EQ(host.close(kPlayback, "plughw:6,0", 6), 0);
    EXPECT_EQ(countOf(shimLog(), halfWrite), halvesBefore + 3);
    EXPECT_EQ(countOf(shimLog(), xrun), xrunsBefore + 1);
    const std::vector<char> bytes = readFile(file);
    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_EQ(bytes.size(), expected.size() * 2);
    EXPECT_EQ(memcmp(bytes.data(), expected.data(), bytes.size()), 0);
    EXPECT_TRUE(errorLogs().empty());
}

// A playback xrun: what was stored before it is never paired again, the capture device is
// realigned once (and says so), and its echo blocks stay whole.
TEST_F(AlsaRecovery, APlaybackRecoveryRealignsTheEchoOnce)
{
    const std::string injected = "snd_pcm_state plughw:1,0 -> injected 4";
    const int before = countOf(shimLog(), injected);
    std::mutex mutex;
    int32_t stored = 0;        // frames handed to the device so far; frame i carries serial i + 1
    int32_t storedAtReset = -1;
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* p) {
        std::lock_guard<std::mutex> guard(mutex);
        if (storedAtReset < 0 && countOf(shimLog(), injected) > before)
            storedAtReset = stored;
        for (int f = 0; f < p->sampleCount; ++f) {
            const int32_t serial = ++stored;
            p->samples[2 * f] = static_cast<int16_t>(serial & 0x7fff);
            p->samples[2 * f + 1] = static_cast<int16_t>(serial >> 15);
        }
        return p->sampleCount;
    });
    struct Block {
        int captured;
        int echoed;  // -1: null echo
        std::vector<int32_t> serials;  // 0: silence
    };
    std::vector<Block> blocks;
    host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams* captured,
                               const kivsoundbackend_captureParams* echo) {
        std::lock_guard<std::mutex> guard(mutex);
        Block b{captured->sampleCount, echo ? echo->sampleCount : -1, {}};
        for (int f = 0; echo && f < echo->sampleCount; ++f)
            b.serials.push_back(echo->samples[2 * f] | (static_cast<int32_t>(echo->samples[2 * f + 1]) << 15));
        blocks.push_back(b);
    });
    ASSERT_EQ(host.open(kPlayback, "plughw:1,0", 1), 0);
    ASSERT_EQ(host.open(kCapture, "plughw:1,1", 2), 0);
    ASSERT_EQ(host.associate("plughw:1,1", "plughw:1,0", 2), 0);
    setFaults("snd_pcm_state plughw:1,0 XRUN 1 skip 150\n");
    ASSERT_EQ(host.start(kPlayback, "plughw:1,0", 1), 0);
    ASSERT_EQ(host.start(kCapture, "plughw:1,1", 2), 0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            // After the xrun the pairing waits up to a second for steady stamps, and a loaded
            // machine reads the capture late: three seconds of playback cover both.
            if (storedAtReset >= 0 && stored > storedAtReset + 3 * 48000)
                break;
        }
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(host.stop(kPlayback, "plughw:1,0", 1), 0);
    EXPECT_EQ(host.stop(kCapture, "plughw:1,1", 2), 0);
    EXPECT_EQ(host.close(kPlayback, "plughw:1,0", 1), 0);
    EXPECT_EQ(host.close(kCapture, "plughw:1,1", 2), 0);

    std::lock_guard<std::mutex> guard(mutex);
    bool paired = false, after = false, resumed = false;
    for (const Block& b : blocks) {
        if (b.echoed < 0) {
            EXPECT_FALSE(paired) << "no null echo once paired";
            continue;
        }
        paired = true;
        EXPECT_EQ(b.echoed, b.captured) << "an echo block spans its capture block";
        for (int32_t serial : b.serials) {
            if (serial > storedAtReset)
                resumed = true;
            else if (resumed && serial != 0)
                ADD_FAILURE() << "serial " << serial << " from before the xrun paired after it";
            after |= serial > storedAtReset;
        }
    }
    EXPECT_TRUE(after);
    EXPECT_TRUE(errorLogs().empty());
    std::vector<std::string> aligned;
    for (const LogLine& line : host.logs()) {
        if (line.level == LOG_INFO)
            aligned.push_back(line.message);
    }
    // The start first and the recovery once. A loaded machine may add real stalls or xruns on
    // either side, each realigning once; one that comes while the pairing still settles from
    // the injected xrun merges with it, and the one log line names the latest cause.
    // A realignment where the echo tells gives the lead by the clocks, within the few ms they
    // err by of the chosen one.
    const std::string start = "echo reference of plughw:1,1 aligned to plughw:1,0 (start): lead 10.0 ms";
    auto alignedBy = [&](const char* cause) {
        const std::string prefix = std::string("echo reference of plughw:1,1 aligned to plughw:1,0 (") + cause + "): lead ";
        return std::count_if(aligned.begin(), aligned.end(), [&](const std::string& line) {
            if (line.compare(0, prefix.size(), prefix) != 0)
                return false;
            const double lead = atof(line.c_str() + prefix.size());
            EXPECT_NEAR(lead, 10.0, 5.0) << line;
            return true;
        });
    };
    ASSERT_FALSE(aligned.empty());
    EXPECT_EQ(aligned[0], start);
    std::string told;
    for (const LogLine& line : host.logs())
        told += line.message + "\n";
    const long realignments = alignedBy("playback recovery");
    unsigned xruns = 0;
    for (const LogLine& line : host.logs())
        xruns += recoveriesTold(line.message, "an xrun", "plughw:1,0");
    EXPECT_GE(xruns, 1u);
    EXPECT_LE(realignments, static_cast<long>(xruns)) << "one realignment per xrun at most\n" << told;
    long loaded = 0;
    for (const char* cause : {"playback stall", "capture overrun", "capture stall"})
        loaded += alignedBy(cause);
    EXPECT_GE(realignments + loaded, 1) << "the xrun realigns\n" << told;
    // Against realigning over and over: two real disturbances at most on a loaded machine (two
    // seen beside the injected xrun), besides the xruns themselves.
    EXPECT_LE(loaded, 2) << told;
    EXPECT_EQ(aligned.size(), 1 + realignments + loaded) << "no other realignment\n" << told;
}

// A capture start that ALSA refuses creates no thread; the device can be started again.
TEST_F(AlsaRecovery, ARefusedCaptureStartGivesMinus200)
{
    setFaults("snd_pcm_start plughw:1,1 -5 1\n");
    ASSERT_EQ(host.open(kCapture, "plughw:1,1", 6), 0);
    const int opened = countThreads();
    EXPECT_EQ(host.start(kCapture, "plughw:1,1", 6), -200);
    EXPECT_TRUE(host.hasLog("snd_pcm_start: Input/output error"));
    // A thread of the PCM's own (a pulse PCM's) or one finishing an earlier close may come and
    // go on a loaded machine; a capture thread left behind would stay.
    EXPECT_TRUE(threadsReturnTo(opened)) << countThreads() << " threads, " << opened << " after the open";
    EXPECT_EQ(host.start(kCapture, "plughw:1,1", 6), 0);
    EXPECT_TRUE(waitForCallbacks(3));
    EXPECT_EQ(host.stop(kCapture, "plughw:1,1", 6), 0);
    EXPECT_EQ(host.close(kCapture, "plughw:1,1", 6), 0);
}

}  // namespace
