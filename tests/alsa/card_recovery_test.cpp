// Recovery of the ALSA plug-in's device threads on the rig's test card, from xruns that real
// lateness causes (the host holding the DSP lock past the buffer, a stopped process) and from
// what a card does on request (an xrun, a suspend that stays busy for a few resumes, an
// unplug).
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>

#include "card_fixture.h"

using namespace kivtest;

namespace {

using Clock = std::chrono::steady_clock;

class AlsaCardRecovery : public AlsaCard {
protected:
    void SetUp() override
    {
        AlsaCard::SetUp();
        countCallbacks(host, callbacks);
    }

    bool waitForCallbacks(int count) { return waitForCount(callbacks, count); }
    static bool waitForCardLog(int card, const std::string& what, int times)
    {
        return pollUntil([&] { return countOf(cardLog(card), what) >= times; }, milliseconds(10000),
                         milliseconds(5));
    }

    std::atomic<int> callbacks{0};
};

struct LateCase {
    char type;
    const char* id;
    const char* xrun;  // the card's log line
};

// The host holds the DSP lock for 150 ms, longer than the 40 ms buffer: the device thread
// waits for the lock, the card runs dry (or overflows) for real, and streaming goes on after.
TEST_F(AlsaCardRecovery, AHostHoldingTheLockPastTheBufferCausesAnXrunThatIsRecovered)
{
    const LateCase cases[] = {
        {kPlayback, "plughw:20,0", "xrun playback underrun"},
        {kPlayback, "plughw:20,3", "xrun playback underrun"},
        {kCapture, "plughw:20,2", "xrun capture overrun"},
        {kCapture, "plughw:20,3", "xrun capture overrun"},
    };
    // Each case starts from the threads of none before it (a thread may end a little after
    // its join, a close left to the PCM closer a while after the stop).
    const int baseline = settledThreadCount();
    for (const LateCase& c : cases) {
        EXPECT_TRUE(threadsReturnTo(baseline)) << "the threads of the case before ended";
        SCOPED_TRACE(c.id);
        host.clearRecords();
        callbacks = 0;
        const int before = countOf(cardLog(20), c.xrun);
        ASSERT_EQ(host.open(c.type, c.id, 6), 0);
        // Settled: a thread of the case before (a close's) may still be on its way out.
        const int opened = settledThreadCount();
        ASSERT_EQ(host.start(c.type, c.id, 6), 0);
        ASSERT_TRUE(waitForCallbacks(10));
        host.lockDSP();
        std::this_thread::sleep_for(milliseconds(150));
        host.unlockDSP();
        EXPECT_TRUE(waitForCardLog(20, c.xrun, before + 1)) << "a real xrun";
        const int after = callbacks;
        EXPECT_TRUE(waitForCallbacks(after + 20)) << "streaming went on";
        EXPECT_EQ(settledThreadCount(), opened + 1) << "the device thread still runs";
        EXPECT_EQ(host.stop(c.type, c.id, 6), 0);
        EXPECT_EQ(host.close(c.type, c.id, 6), 0);
        EXPECT_TRUE(errorLogs(host).empty()) << errorLogs(host)[0].message;
        EXPECT_GE(recoveryReports(host), 1) << "the host hears of the recovery";
    }
}

// kivhost plays on the card in a process of its own; stopped for 300 ms it underruns on
// the card's clock, and after SIGCONT it plays on to the end.
TEST_F(AlsaCardRecovery, AStoppedProcessUnderrunsAndPlaysOn)
{
    const std::string underrun = "xrun playback underrun";
    const int before = countOf(cardLog(20), underrun);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(KIVHOST, KIVHOST, "play", "--backend", KIV_ALSA_BACKEND, "--device", "plughw:20,0", "--tone", "440",
              "-d", "3", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(kill(child, SIGSTOP), 0);
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(kill(child, SIGCONT), 0);
    int status = 0;
    withDeadline("kivhost play", [&] { ASSERT_EQ(waitpid(child, &status, 0), child); });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // At least the one the stop caused (a loaded machine may add its own).
    EXPECT_GE(countOf(cardLog(20), underrun), before + 1) << cardLog(20);
}

struct RequestCase {
    const char* what;
    char type;
    const char* id;
    const char* request;
    const char* cardLine;  // the card's log line the request leads to
    int times;
    const char* shimLine;  // a shim log line the request leads to, if any
};

// What a card does on request; the thread recovers from each and goes on without a word.
TEST_F(AlsaCardRecovery, StreamingGoesOnAfterWhatTheCardIsAskedToDo)
{
    const RequestCase cases[] = {
        {"playback xrun, mmap", kPlayback, "plughw:20,0", "xrun playback\n", "xrun playback requested", 1, nullptr},
        {"playback xrun, read/write", kPlayback, "plughw:20,3", "xrun\n", "xrun playback requested", 1, nullptr},
        {"capture xrun, mmap", kCapture, "plughw:20,2", "xrun capture\n", "xrun capture requested", 1, nullptr},
        {"capture xrun, read/write", kCapture, "plughw:20,3", "xrun\n", "xrun capture requested", 1, nullptr},
        {"playback suspend, busy for three resumes", kPlayback, "plughw:20,0", "suspend 3\n", "resume playback busy",
         3, "snd_pcm_resume plughw:20,0 -> card busy -11"},
        {"capture suspend, busy for two resumes", kCapture, "plughw:20,3", "suspend 2\n", "resume capture busy", 2,
         "snd_pcm_resume plughw:20,3 -> card busy -11"},
        {"playback suspend, at once", kPlayback, "plughw:20,3", "suspend\n", "resume playback\n", 1, nullptr},
    };
    // Each case starts from the threads of none before it (a thread may end a little after
    // its join, a close left to the PCM closer a while after the stop).
    const int baseline = settledThreadCount();
    for (const RequestCase& c : cases) {
        EXPECT_TRUE(threadsReturnTo(baseline)) << "the threads of the case before ended";
        SCOPED_TRACE(c.what);
        host.clearRecords();
        callbacks = 0;
        const int before = countOf(cardLog(20), c.cardLine);
        const int shimBefore = c.shimLine ? countOf(shimLog(), c.shimLine) : 0;
        ASSERT_EQ(host.open(c.type, c.id, 6), 0);
        const int opened = settledThreadCount();
        ASSERT_EQ(host.start(c.type, c.id, 6), 0);
        ASSERT_TRUE(waitForCallbacks(5));
        cardRequest(20, c.request);
        EXPECT_TRUE(waitForCardLog(20, c.cardLine, before + c.times)) << cardLog(20);
        if (c.shimLine) {
            // The shim logs a call when it returns, after the card has logged its answer.
            pollUntil([&] { return countOf(shimLog(), c.shimLine) >= shimBefore + c.times; }, milliseconds(5000),
                      milliseconds(5));
            EXPECT_EQ(countOf(shimLog(), c.shimLine), shimBefore + c.times);
        }
        const int after = callbacks;
        EXPECT_TRUE(waitForCallbacks(after + 20)) << "streaming went on";
        EXPECT_EQ(settledThreadCount(), opened + 1);
        EXPECT_EQ(host.stop(c.type, c.id, 6), 0);
        EXPECT_EQ(host.close(c.type, c.id, 6), 0);
        EXPECT_TRUE(errorLogs(host).empty()) << errorLogs(host)[0].message;
        EXPECT_GE(recoveryReports(host), 1) << "the host hears of the recovery";
    }
}

struct InjectedCase {
    const char* what;
    char type;
    const char* id;
    const char* faults;
    const char* message;  // the thread's last words; empty: it goes on streaming
};

// The shim's injected faults on the card's PCMs: each access mode's transfer, the state, and a
// device gone for good.
TEST_F(AlsaCardRecovery, InjectedFaultsOnTheCard)
{
    const InjectedCase cases[] = {
        {"mmap write xrun", kPlayback, "plughw:20,0", "snd_pcm_mmap_writei plughw:20,0 -32 1 skip 5\n", ""},
        {"read/write write xrun", kPlayback, "plughw:20,3", "snd_pcm_writei plughw:20,3 -32 1 skip 5\n", ""},
        {"mmap read xrun", kCapture, "plughw:20,2", "snd_pcm_mmap_readi plughw:20,2 -32 1 skip 5\n", ""},
        {"read/write read xrun", kCapture, "plughw:20,3", "snd_pcm_readi plughw:20,3 -32 1 skip 5\n", ""},
        {"state xrun", kPlayback, "plughw:20,0", "snd_pcm_state plughw:20,0 XRUN 1 skip 20\n", ""},
        {"mmap write, device gone", kPlayback, "plughw:20,0", "snd_pcm_mmap_writei plughw:20,0 -19 -1 skip 5\n",
         "unrecoverable error: No such device"},
        {"read/write read, device gone", kCapture, "plughw:20,3", "snd_pcm_readi plughw:20,3 -19 -1 skip 5\n",
         "unrecoverable error: No such device"},
    };
    // Each case starts from the threads of none before it (a thread may end a little after
    // its join, a close left to the PCM closer a while after the stop).
    const int baseline = settledThreadCount();
    for (const InjectedCase& c : cases) {
        EXPECT_TRUE(threadsReturnTo(baseline)) << "the threads of the case before ended";
        SCOPED_TRACE(c.what);
        host.clearRecords();
        callbacks = 0;
        ASSERT_EQ(host.open(c.type, c.id, 6), 0);
        const int opened = settledThreadCount();
        setFaults(c.faults);
        ASSERT_EQ(host.start(c.type, c.id, 6), 0);
        if (*c.message) {
            EXPECT_TRUE(host.waitForLog(c.message, milliseconds(10000)));
            EXPECT_TRUE(threadsReturnTo(opened)) << "the thread ended";
        } else {
            EXPECT_TRUE(waitForCallbacks(40)) << "streaming went on";
            EXPECT_EQ(settledThreadCount(), opened + 1);
            EXPECT_TRUE(errorLogs(host).empty()) << errorLogs(host)[0].message;
        }
        setFaults("");
        EXPECT_EQ(host.stop(c.type, c.id, 6), 0);
        EXPECT_EQ(host.close(c.type, c.id, 6), 0);
    }
}

// A suspend that meets a playback before it started (the first buffer written, the start
// threshold not yet seen): the resume brings the PCM back PREPARED with a full buffer, which
// no later write can start; the recovery must start it, or the host hears nothing until stop.
TEST_F(AlsaCardRecovery, APlaybackSuspendedBeforeItStartedPlaysAfterTheResume)
{
    ASSERT_EQ(host.open(kPlayback, "plughw:20,0", 6), 0);
    cardRequest(20, "suspend 1\n");
    std::this_thread::sleep_for(milliseconds(10));  // past the card's look at its file
    ASSERT_EQ(host.start(kPlayback, "plughw:20,0", 6), 0);
    EXPECT_TRUE(waitForCardLog(20, "resume playback\n", 1));
    EXPECT_TRUE(waitForCallbacks(20)) << "the playback started after its resume\n" << cardLog(20);
    EXPECT_EQ(host.stop(kPlayback, "plughw:20,0", 6), 0);
    EXPECT_EQ(host.close(kPlayback, "plughw:20,0", 6), 0);
}

// An unplugged card: the running thread ends with its message, the device stays started
// until the host stops it, and the card cannot be opened until it is back.
TEST_F(AlsaCardRecovery, AnUnpluggedCardEndsTheThreadAndRefusesOpens)
{
    for (char type : {kPlayback, kCapture}) {
        const char* id = type == kPlayback ? "plughw:20,0" : "plughw:20,2";
        SCOPED_TRACE(id);
        host.clearRecords();
        callbacks = 0;
        ASSERT_EQ(host.open(type, id, 6), 0);
        const int opened = settledThreadCount();
        ASSERT_EQ(host.start(type, id, 6), 0);
        ASSERT_TRUE(waitForCallbacks(5));
        cardRequest(20, "unplug\n");
        // Which of the two the thread meets first depends on where it was: the state check
        // (DISCONNECTED) or a transfer (-ENODEV).
        const std::string invalid = type == kPlayback ? "playback is in invalid state" : "capture is in invalid state";
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!host.hasLog(invalid) && !host.hasLog("unrecoverable error: No such device") && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_TRUE(threadsReturnTo(opened)) << "the thread ended";
        ASSERT_FALSE(host.logs().empty());
        EXPECT_EQ(host.logs()[0].level, 1);
        EXPECT_EQ(host.start(type, id, 6), -131) << "still started";
        EXPECT_EQ(host.stop(type, id, 6), 0);
        EXPECT_EQ(host.close(type, id, 6), 0);
        EXPECT_EQ(host.open(kPlayback, "plughw:20,3", 7), -200);
        EXPECT_TRUE(host.hasLog("snd_pcm_open: No such device"));
        EXPECT_EQ(host.open(kPlayback, "plughw:21,0", 7), 0) << "another card is still there";
        EXPECT_EQ(host.close(kPlayback, "plughw:21,0", 7), 0);
        cardRequest(20, "replug\n");
        ASSERT_EQ(host.open(kPlayback, "plughw:20,3", 7), 0) << "back";
        EXPECT_EQ(host.close(kPlayback, "plughw:20,3", 7), 0);
    }
}

}  // namespace
