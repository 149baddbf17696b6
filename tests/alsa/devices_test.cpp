// Opening, configuring and closing real PCMs of the rig through the dlopened plug-in, the
// checks of the device operations, and the echo association.
#include <string>

#include "device_fixture.h"

extern "C" void kivshim_fail_pthread_create(int count);

using namespace kivtest;

namespace {

struct OpenCase {
    char type;
    const char* id;
    int channels;
    uint32_t mask;
    const char* trace;  // the "AA " line
};

// What the host is told about each kind of PCM of the rig.
TEST_F(AlsaDevices, OpenReportsTheGrantedFormat)
{
    const OpenCase cases[] = {
        {kPlayback, "plughw:1,0", 2, 0x3, "AA plughw:1,0 5\n"},             // pulse, read/write
        {kCapture, "plughw:1,1", 1, 0x40000000, "AA plughw:1,1 5\n"},      // pulse capture: mono
        {kPlayback, "plughw:2,0", 2, 0x3, "AA plughw:2,0 5\n"},             // null, mmap
        {kCapture, "hw:4,0", 2, 0x3, "AA hw:4,0 5\n"},                      // grants two channels only
        {kPlayback, "kiv.alsa.dummy.playbackdefault", 2, 0x3, "AA kiv.alsa.dummy.playbackdefault 5\n"},
        {kCapture, "kiv.alsa.dummy.capturedefault", 1, 0x40000000, "AA kiv.alsa.dummy.capturedefault 5\n"},
        {kPlayback, "surround40", 4, 0x33, "AA surround40 0\n"},
        {kPlayback, "hw:1,0{surround41}", 5, 0x3b, "AA hw:1,0 1\n"},
        {kPlayback, "hw:1,0{surround50}", 5, 0x37, "AA hw:1,0 2\n"},
        {kPlayback, "hw:5,0{surround51}", 6, 0x3f, "AA hw:5,0 3\n"},
        {kPlayback, "plug:surround51", 6, 0x3f, "AA plug:surround51 3\n"},
        {kPlayback, "surround71", 8, 0x63f, "AA surround71 4\n"},
        {kPlayback, "plughw:6,0{surround71}", 8, 0x63f, "AA plughw:6,0 4\n"},  // file over null
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.id);
        Format format;
        testing::internal::CaptureStdout();
        const int rc = host.open(c.type, c.id, 77, &format);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);
        ASSERT_EQ(rc, 0) << (host.logs().empty() ? "" : host.logs().back().message);
        EXPECT_EQ(format.channels, c.channels);
        EXPECT_EQ(format.bitsPerSample, 16);
        EXPECT_EQ(format.samplesPerSecond, 48000);
        EXPECT_EQ(format.mask, c.mask);
        EXPECT_EQ(host.close(c.type, c.id, 77), 0);
    }
    EXPECT_TRUE(host.logs().empty());
}

struct FailCase {
    char type;
    const char* id;
    const char* faults;   // shim rules, or empty
    const char* message;  // the one message logged
    int level;
};

// snd_pcm_hw_params prepares the PCM itself; where it does so with a tail call (x86-64) the
// shim takes that call for the plug-in's own. Counts the prepares the shim sees in one open,
// so that a rule can skip to the plug-in's own, last one.
int preparesSeenAsOurs(const char* id)
{
    const std::string injected = std::string("snd_pcm_prepare ") + id + " -> injected 0";
    const auto count = [&] {
        const std::string log = shimLog();
        int n = 0;
        for (size_t at = log.find(injected); at != std::string::npos; at = log.find(injected, at + 1))
            ++n;
        return n;
    };
    const int before = count();
    Plugin plugin{KIV_ALSA_BACKEND};
    Host host{plugin, false};
    EXPECT_EQ(host.initialize(), 0);
    setFaults(std::string("snd_pcm_prepare ") + id + " 0 -1\n");
    EXPECT_EQ(host.open(kCapture, id, 1), 0);
    EXPECT_EQ(host.close(kCapture, id, 1), 0);
    setFaults("");
    const int seen = count() - before;
    EXPECT_GE(seen, 1);
    return seen;
}

// Every failing step names itself; the open returns -200 and leaves nothing behind.
TEST_F(AlsaDevices, AFailedOpenLogsItsStepAndLeavesNothingBehind)
{
    const std::string prepareFault =
        "snd_pcm_prepare plughw:1,1 -5 1 skip " + std::to_string(preparesSeenAsOurs("plughw:1,1") - 1) + "\n";
    const FailCase cases[] = {
        {kPlayback, "plughw:9,0", "", "snd_pcm_open: No such file or directory", 1},
        {kPlayback, "hw:4,0{surround51}", "",
         "snd_pcm_hw_params_get_channels_max: Alsa reported more that 8 channels, defaulting to 2", 2},
        {kPlayback, "plughw:2,0", "snd_pcm_open plughw:2,0 -19 1\n", "snd_pcm_open: No such device", 1},
        // The prepare is reported under the name of the step before it.
        {kCapture, "plughw:1,1", prepareFault.c_str(), "snd_pcm_sw_params: Input/output error", 1},
    };
    // Warm-up: the first open loads the configuration and plug-ins for good.
    ASSERT_EQ(host.open(kPlayback, "plughw:1,0", 1), 0);
    ASSERT_EQ(host.close(kPlayback, "plughw:1,0", 1), 0);
    const int fds = settledFdCount();
    const int threads = countThreads();
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.id);
        setFaults(c.faults);
        host.clearRecords();
        Format format;
        EXPECT_EQ(host.open(c.type, c.id, 5, &format), -200);
        const std::vector<LogLine> logs = host.logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].message, c.message);
        EXPECT_EQ(logs[0].level, c.level);
        EXPECT_FALSE(logs[0].hasDeviceId);
        EXPECT_EQ(host.close(c.type, c.id, 5), -121) << "a failed open leaves no device";
        EXPECT_TRUE(fdsReturnTo(fds));
        EXPECT_TRUE(threadsReturnTo(threads));
    }
    setFaults("");
    EXPECT_EQ(host.open(kPlayback, "plughw:2,0", 5), 0) << "the id can be opened afterwards";
    EXPECT_EQ(host.close(kPlayback, "plughw:2,0", 5), 0);
}

TEST_F(AlsaDevices, ChecksComeInTheirFixedOrder)
{
    int32_t c, b, s;
    uint32_t m;
    void* h = host.handle();
    // Device type first, before the null pointers and the table.
    for (char type : {char(0), char(3)}) {
        EXPECT_EQ(plugin.openDevice(h, type, "plughw:2,0", 1, nullptr, nullptr, nullptr, nullptr), -5);
        EXPECT_EQ(plugin.startDevice(h, type, "nothing", 1), -5);
        EXPECT_EQ(plugin.stopDevice(h, type, "nothing", 1), -5);
        EXPECT_EQ(plugin.closeDevice(h, type, "nothing", 1), -5);
    }
    // Null out-pointers create nothing.
    EXPECT_EQ(plugin.openDevice(h, kPlayback, "plughw:2,0", 1, &c, &b, &s, nullptr), -10);
    EXPECT_EQ(plugin.openDevice(h, kPlayback, "plughw:2,0", 1, nullptr, &b, &s, &m), -10);
    EXPECT_EQ(plugin.closeDevice(h, kPlayback, "plughw:2,0", 1), -121);

    ASSERT_EQ(host.open(kPlayback, "plughw:2,0", 1), 0);
    EXPECT_EQ(host.open(kPlayback, "plughw:2,0", 2), -120);
    EXPECT_EQ(plugin.openDevice(h, kPlayback, "plughw:2,0", 1, nullptr, &b, &s, &m), -10) << "-10 before -120";
    EXPECT_EQ(host.open(kCapture, "plughw:2,0", 2), 0) << "the same id once per type";
    EXPECT_EQ(host.open(kPlayback, "plughw:2,0{surround51}", 3), 0) << "another id, the same PCM";

    for (char type : {kPlayback, kCapture}) {
        EXPECT_EQ(host.start(type, "plughw:2,1", 1), -121);
        EXPECT_EQ(host.stop(type, "plughw:2,1", 1), -121);
        EXPECT_EQ(host.close(type, "plughw:2,1", 1), -121);
        const uint32_t wrong = type == kPlayback ? 2 : 1;
        EXPECT_EQ(host.start(type, "plughw:2,0", wrong), -144);
        EXPECT_EQ(host.stop(type, "plughw:2,0", wrong), -144);
        EXPECT_EQ(host.close(type, "plughw:2,0", wrong), -144);
    }
    EXPECT_EQ(host.open(kPlayback, "plughw:2,0", 1), -120) << "a rejected close changed nothing";
    EXPECT_EQ(host.close(kPlayback, "plughw:2,0", 1), 0);
    EXPECT_EQ(host.close(kCapture, "plughw:2,0", 2), 0);
    EXPECT_EQ(host.close(kPlayback, "plughw:2,0{surround51}", 3), 0);
    EXPECT_EQ(host.close(kPlayback, "plughw:2,0", 1), -121);
}

// Opened and closed without a start: close releases the PCM, every time.
TEST_F(AlsaDevices, OpenAndCloseWithoutStartReleasesThePcm)
{
    ASSERT_EQ(host.open(kPlayback, "plughw:1,0", 1), 0);
    ASSERT_EQ(host.close(kPlayback, "plughw:1,0", 1), 0);
    const int fds = settledFdCount();
    const int threads = countThreads();
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(host.open(kPlayback, "plughw:1,0", 1), 0);
        ASSERT_EQ(host.open(kCapture, "plughw:1,1", 1), 0);
        ASSERT_EQ(host.open(kPlayback, "plughw:2,0", 1), 0);
        EXPECT_GT(countOpenFds(), fds);
        ASSERT_EQ(host.close(kPlayback, "plughw:1,0", 1), 0);
        ASSERT_EQ(host.close(kCapture, "plughw:1,1", 1), 0);
        ASSERT_EQ(host.close(kPlayback, "plughw:2,0", 1), 0);
        ASSERT_TRUE(fdsReturnTo(fds)) << "round " << round;
        ASSERT_TRUE(threadsReturnTo(threads)) << "round " << round;
    }
    EXPECT_TRUE(host.logs().empty());
}

// A device thread that cannot be created: -130, the PCM is released, nothing runs.
TEST_F(AlsaDevices, AFailedThreadCreationGivesMinus130)
{
    ASSERT_EQ(host.open(kPlayback, "plughw:2,0", 1), 0);
    ASSERT_EQ(host.close(kPlayback, "plughw:2,0", 1), 0);
    const int fds = countOpenFds();
    const int threads = countThreads();
    ASSERT_EQ(host.open(kPlayback, "plughw:2,0", 1), 0);
    kivshim_fail_pthread_create(1);
    EXPECT_EQ(host.start(kPlayback, "plughw:2,0", 1), -130);
    kivshim_fail_pthread_create(0);
    const std::vector<LogLine> logs = host.logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, "pthread_create");
    EXPECT_EQ(logs[0].level, 1);
    EXPECT_EQ(countThreads(), threads);
    EXPECT_EQ(host.start(kPlayback, "plughw:2,0", 1), -131) << "its PCM is closed";
    EXPECT_EQ(host.stop(kPlayback, "plughw:2,0", 1), 0);
    EXPECT_EQ(host.close(kPlayback, "plughw:2,0", 1), 0);
    EXPECT_EQ(countOpenFds(), fds);
}

class AlsaAssociation : public AlsaDevices {
protected:
    void SetUp() override
    {
        AlsaDevices::SetUp();
        ASSERT_EQ(host.open(kCapture, "plughw:1,1", 9), 0);
    }
    void TearDown() override { EXPECT_EQ(host.close(kCapture, "plughw:1,1", 9), 0); }
};

TEST_F(AlsaAssociation, RejectedCallsChangeNothing)
{
    int32_t c = -1, b = -1, s = -1;
    uint32_t echoOwner = 99;
    void* h = host.handle();
    EXPECT_EQ(plugin.associateAECDevice(h, "plughw:3,1", "plughw:1,0", 9, &c, &b, &s, &echoOwner), -121);
    EXPECT_EQ(plugin.associateAECDevice(h, nullptr, "plughw:1,0", 9, &c, &b, &s, &echoOwner), -121);
    EXPECT_EQ(plugin.associateAECDevice(h, "plughw:1,1", "plughw:1,0", 8, &c, &b, &s, &echoOwner), -144);
    EXPECT_EQ(plugin.associateAECDevice(h, "plughw:1,1", "plughw:1,0", 9, nullptr, &b, &s, &echoOwner), -10);
    EXPECT_EQ(echoOwner, 99u);
    EXPECT_EQ(c, -1);
    // A null echo owner: the format is reported, the association is not made.
    EXPECT_EQ(plugin.associateAECDevice(h, "plughw:1,1", "plughw:1,0", 9, &c, &b, &s, nullptr), -10);
    // A playback id that is open for capture only is probed, like one that is not open.
    host.clearRecords();
    testing::internal::CaptureStdout();
    EXPECT_EQ(plugin.associateAECDevice(h, "plughw:1,1", "plughw:9,0", 9, &c, &b, &s, &echoOwner), -200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "AA plughw:9,0 5\n") << "the probe is a device object too";
    EXPECT_TRUE(host.hasLog("snd_pcm_open: No such file or directory"));
    EXPECT_EQ(echoOwner, 99u);
    EXPECT_EQ(plugin.associateAECDevice(h, "plughw:1,1", nullptr, 9, &c, &b, &s, &echoOwner), 0) << "clearing";
    EXPECT_EQ(echoOwner, 99u) << "clearing reports nothing";
}

TEST_F(AlsaAssociation, AnOpenPlaybackDeviceReportsItsFormat)
{
    ASSERT_EQ(host.open(kPlayback, "hw:5,0{surround51}", 4), 0);
    Format format;
    EXPECT_EQ(host.associate("plughw:1,1", "hw:5,0{surround51}", 9, &format), 0);
    EXPECT_EQ(format.channels, 6);
    EXPECT_EQ(format.bitsPerSample, 16);
    EXPECT_EQ(format.samplesPerSecond, 48000);
    EXPECT_EQ(format.mask, 1u) << "echo owner";
    EXPECT_EQ(host.close(kPlayback, "hw:5,0{surround51}", 4), 0);
}

// A playback id that is not open is probed: opened, read back and closed again.
TEST_F(AlsaAssociation, APlaybackIdThatIsNotOpenIsProbed)
{
    struct ProbeCase {
        const char* id;
        int channels;
        const char* trace;
    };
    const ProbeCase cases[] = {
        {"plughw:1,0", 2, "AA plughw:1,0 5\n"},
        {"hw:5,0{surround51}", 6, "AA hw:5,0 3\n"},
        {"surround71", 8, "AA surround71 4\n"},
        {"kiv.alsa.dummy.playbackdefault", 2, "AA kiv.alsa.dummy.playbackdefault 5\n"},
    };
    const int fds = settledFdCount();
    const int threads = countThreads();
    for (const ProbeCase& c : cases) {
        SCOPED_TRACE(c.id);
        Format format;
        testing::internal::CaptureStdout();
        EXPECT_EQ(host.associate("plughw:1,1", c.id, 9, &format), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.trace);
        EXPECT_EQ(format.channels, c.channels);
        EXPECT_EQ(format.bitsPerSample, 16);
        EXPECT_EQ(format.samplesPerSecond, 48000);
        EXPECT_EQ(format.mask, 1u) << "echo owner";
        EXPECT_TRUE(fdsReturnTo(fds)) << "the probe's PCM is closed again";
        EXPECT_TRUE(threadsReturnTo(threads));
    }
    // A probe that fails returns -200 and reports nothing.
    Format untouched;
    EXPECT_EQ(host.associate("plughw:1,1", "hw:4,0{surround51}", 9, &untouched), -200);
    EXPECT_TRUE(host.hasLog("Alsa reported more that 8 channels, defaulting to 2"));
    EXPECT_EQ(untouched.channels, -1);
    EXPECT_EQ(untouched.mask, 0u);
    EXPECT_EQ(host.associate("plughw:1,1", nullptr, 9), 0);
}

}  // namespace
