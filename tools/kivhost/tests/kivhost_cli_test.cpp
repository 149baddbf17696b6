// kivhost run as a subprocess against the private sound server and the rig's ALSA
// configuration, with the plug-ins of this build.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A scratch folder per test, inside the rig's own folder when there is one.
std::string scratchDir()
{
    const char* rig = getenv("RIG_DIR");
    std::string pattern = std::string(rig ? rig : "/tmp") + "/kivhost.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    return mkdtemp(buffer.data()) ? buffer.data() : "/tmp";
}

// Whether a run's log tells of a disturbance of the streams: a warning (an xrun, an underflow)
// or a realignment of the echo reference after its first pairing.
bool disturbed(const std::string& output)
{
    // The first pairing's causes: ALSA's "start", pulse's "capture started" or "echo stream
    // started".
    static const std::regex realigned("aligned [^\n(]*\\((?!start\\)|capture started\\)|echo stream started\\))");
    return output.find(" log warning: ") != std::string::npos || std::regex_search(output, realigned);
}

// One run of kivhost, with its output in files so that a long run cannot block on a pipe.
class Kivhost {
public:
    // changedEnvironment: "NAME=VALUE" entries that replace those of this process.
    // executable: another copy of kivhost (where it lies decides which plug-ins it finds).
    explicit Kivhost(std::vector<std::string> arguments, std::vector<std::string> changedEnvironment = {},
                     const std::string& executable = KIVHOST_EXE)
        : m_Dir(scratchDir())
    {
        arguments.insert(arguments.begin(), executable);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : changedEnvironment)
            envp.push_back(&entry[0]);
        for (char** entry = environ; *entry; ++entry) {
            const std::string name(*entry, strcspn(*entry, "="));
            if (std::none_of(changedEnvironment.begin(), changedEnvironment.end(),
                             [&](const std::string& changed) { return changed.compare(0, name.size() + 1, name + "=") == 0; }))
                envp.push_back(*entry);
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, (m_Dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (m_Dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        m_Started = posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Kivhost()
    {
        if (m_Started && m_ExitCode == kRunning) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
    }

    // The exit code, or -1 if it did not end in time (then it is killed) or died of a signal.
    int wait(seconds timeout = seconds(120))
    {
        if (!m_Started)
            return -1;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (m_ExitCode == kRunning) {
            int status;
            if (waitpid(m_Pid, &status, WNOHANG) == m_Pid) {
                m_ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                kill(m_Pid, SIGKILL);
                waitpid(m_Pid, nullptr, 0);
                m_ExitCode = -1;
                break;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return m_ExitCode;
    }
    // Waits until standard output satisfies done; false after the timeout or when the run ended.
    bool waitForOutput(const std::function<bool(const std::string&)>& done, seconds timeout = seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!done(out())) {
            if (std::chrono::steady_clock::now() > end || !running())
                return done(out());
            std::this_thread::sleep_for(milliseconds(50));
        }
        return true;
    }
    bool waitForOutput(const std::string& text, seconds timeout = seconds(30))
    {
        return waitForOutput([&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
    }
    // Only while it has not been reaped: after waitpid its pid may be another process's.
    void interrupt(int signal = SIGINT)
    {
        if (m_Started && m_ExitCode == kRunning)
            kill(m_Pid, signal);
    }
    bool running()
    {
        int status;
        if (m_ExitCode == kRunning && waitpid(m_Pid, &status, WNOHANG) == m_Pid)
            m_ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_ExitCode == kRunning;
    }

    std::string out() const { return readFile(m_Dir + "/stdout"); }
    std::string err() const { return readFile(m_Dir + "/stderr"); }
    std::string both() const { return out() + err(); }
    const std::string& dir() const { return m_Dir; }

private:
    static constexpr int kRunning = -2;
    std::string m_Dir;
    pid_t m_Pid = -1;
    bool m_Started = false;
    int m_ExitCode = kRunning;
};

// The most seconds a level-meter line of record shows ("    2.1 s  -99.9 dBFS |...|"), or 0.
double secondsRecorded(const std::string& out)
{
    static const std::regex meterLine("(^|[\\r\\n]) *([0-9]+\\.[0-9]) s +-?[0-9.]+ dBFS");
    double most = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), meterLine); it != std::sregex_iterator(); ++it)
        most = std::max(most, std::stod((*it)[2]));
    return most;
}

struct WavInfo {
    bool readable = false;
    int channels = 0;
    int rate = 0;
    long frames = 0;
};

WavInfo readWav(const std::string& path)
{
    SF_INFO info = {};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    WavInfo result;
    if (!file)
        return result;
    result = {true, info.channels, info.samplerate, static_cast<long>(info.frames)};
    sf_close(file);
    return result;
}

// The rig's devices of each backend.
struct BackendCase {
    const char* name;
    const char* defaultPlayback;
    const char* loopPlayback;  // what is played here comes back on loopCapture
    const char* loopCapture;
};

const BackendCase kBackends[] = {
    {"alsa", "kiv.alsa.dummy.playbackdefault", "plughw:1,0", "plughw:1,1"},
    {"pulse", "kiv.pa.dummy.playbackdefault", "rig_loop", "rig_mic"},
};

class PerBackend : public ::testing::TestWithParam<BackendCase> {};

TEST_P(PerBackend, DevicesListsBothTypesWithTheDefaultMarked)
{
    Kivhost run({"devices", "--backend", GetParam().name});
    const int exit = run.wait();
    ASSERT_EQ(exit, 0) << run.both();
    EXPECT_NE(run.out().find("playback devices"), std::string::npos);
    EXPECT_NE(run.out().find("capture devices"), std::string::npos);
    EXPECT_NE(run.out().find(std::string("* ") + GetParam().defaultPlayback), std::string::npos) << run.out();
    if (std::string(GetParam().name) == "pulse") {
        EXPECT_NE(run.out().find("rig_loop"), std::string::npos) << run.out();
    }
}

TEST_P(PerBackend, CheckPassesTheContract)
{
    Kivhost run({"check", GetParam().name});
    const int exit = run.wait(seconds(180));
    EXPECT_EQ(exit, 0) << run.both();
    EXPECT_EQ(run.out().find("FAIL"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find("PASS  exported symbols"), std::string::npos) << run.out();
}

TEST_P(PerBackend, PlayToneToTheDefaultDevice)
{
    Kivhost run({"play", "--backend", GetParam().name, "--duration", "1", "--tone", "1000"});
    const int exit = run.wait();
    ASSERT_EQ(exit, 0) << run.both();
    EXPECT_NE(run.out().find("played 1."), std::string::npos) << run.out();
}

TEST_P(PerBackend, PlayWavFile)
{
    // Any valid WAV will do: one second recorded by the tool itself.
    const std::string path = scratchDir() + "/in.wav";
    Kivhost make({"record", "--backend", GetParam().name, "-d", "1", "-o", path});
    make.wait();
    ASSERT_TRUE(readWav(path).readable) << make.both();
    Kivhost run({"play", "--backend", GetParam().name, "--file", path, "-d", "0"});
    const int exit = run.wait();
    ASSERT_EQ(exit, 0) << run.both();
    EXPECT_NE(run.out().find("played 1."), std::string::npos) << run.out();
}

TEST_P(PerBackend, UnknownDeviceIdIsARuntimeFailureWithTheBackendsCode)
{
    const std::vector<std::vector<std::string>> commands = {
        {"play", "--backend", GetParam().name, "--device", "kivhost-no-such-device", "-d", "1"},
        {"record", "--backend", GetParam().name, "--device", "kivhost-no-such-device", "-d", "1", "-o",
         scratchDir() + "/x.wav"},
    };
    for (const std::vector<std::string>& command : commands) {
        Kivhost run(command);
        const int exit = run.wait();
        EXPECT_EQ(exit, 1) << command[0] << ": " << run.both();
        EXPECT_TRUE(std::regex_search(run.err(), std::regex("'kivhost-no-such-device': -[0-9]+ [A-Z_]+")))
            << command[0] << ": " << run.err();
    }
}

TEST_P(PerBackend, RecordWritesACompleteWav)
{
    const std::string path = scratchDir() + "/rec.wav";
    Kivhost run({"record", "--backend", GetParam().name, "-d", "1", "-o", path});
    const int exit = run.wait();
    ASSERT_EQ(exit, 0) << run.both();
    const WavInfo wav = readWav(path);
    ASSERT_TRUE(wav.readable);
    EXPECT_GE(wav.channels, 1);
    EXPECT_GE(wav.frames, wav.rate * 9 / 10);  // a second, give or take the last block
    EXPECT_NE(run.out().find("wrote " + std::to_string(wav.frames) + " frames"), std::string::npos) << run.out();
}

TEST_P(PerBackend, RecordWithEchoReferenceWritesTwoAlignedFiles)
{
    const std::string dir = scratchDir();
    Kivhost run({"record", "--backend", GetParam().name, "--device", GetParam().loopCapture, "--echo-from",
                 GetParam().loopPlayback, "-d", "1", "-o", dir + "/rec.wav"});
    const int exit = run.wait();
    ASSERT_EQ(exit, 0) << run.both();
    const WavInfo captured = readWav(dir + "/rec.wav");
    const WavInfo echo = readWav(dir + "/rec-echo.wav");
    ASSERT_TRUE(captured.readable);
    ASSERT_TRUE(echo.readable) << run.both();
    EXPECT_EQ(echo.frames, captured.frames);
}

TEST_P(PerBackend, LoopbackFindsTheProbeWithASaneLag)
{
    const std::string prefix = scratchDir() + "/loop";
    Kivhost run({"loopback", "--backend", GetParam().name, "--playback", GetParam().loopPlayback, "--capture",
             GetParam().loopCapture, "-d", "3", "--prefix", prefix});
    const int exit = run.wait(seconds(180));
    const std::string out = run.out();
    // A loaded machine may disturb the streams (xruns, server stalls) so often that the echo
    // reference stays silent while its pairing settles again, and the tool fails for want of
    // the probe there; that is the benchmark's matter, and only a run that logged a
    // disturbance may end so.
    const bool noEchoProbe = out.find("found in the capture, 0 in the echo reference") != std::string::npos;
    if (!(exit == 1 && noEchoProbe && disturbed(run.both()))) {
        ASSERT_EQ(exit, 0) << run.both();
    }
    std::smatch found;
    ASSERT_TRUE(std::regex_search(out, found, std::regex("probes: 12 sent, ([0-9]+) found in the capture")))
        << out;
    EXPECT_GE(std::stoi(found[1]), 6) << out;  // the rig loses none; a loaded machine may lose a few
    ASSERT_TRUE(std::regex_search(out, found, std::regex("round-trip latency: median ([0-9.]+) ms"))) << out;
    EXPECT_GT(std::stod(found[1]), 0.5);
    EXPECT_LT(std::stod(found[1]), 250.0);
    if (!noEchoProbe) {
        ASSERT_TRUE(std::regex_search(out, found, std::regex("echo-reference lag: median (-?[0-9.]+) ms"))) << out;
        EXPECT_GT(std::stod(found[1]), 0.0) << "the echo reference must come before the captured echo";
        EXPECT_LT(std::stod(found[1]), 250.0);
    }
    for (const char* suffix : {".csv", ".svg", "-capture.wav", "-echo.wav"})
        EXPECT_TRUE(exists(prefix + suffix)) << prefix + suffix;
    EXPECT_NE(readFile(prefix + ".svg").find("<polyline"), std::string::npos);
    EXPECT_EQ(readFile(prefix + ".csv").find("probe,time_s,round_trip_ms,echo_lag_ms"), 0u);
}

TEST_P(PerBackend, AecScoresTheEchoReferenceAndWritesTheRun)
{
    // A short run on the rig's loopback: it must run and print finite figures; how good they
    // are is for the benchmark, not for a test on a loaded machine.
    const std::string prefix = scratchDir() + "/aec";
    Kivhost run({"aec", "--backend", GetParam().name, "--playback", GetParam().loopPlayback, "--capture",
                 GetParam().loopCapture, "-d", "4", "--erle-from", "1", "--hold-lock-at", "2", "--prefix", prefix});
    const int exit = run.wait(seconds(180));
    ASSERT_EQ(exit, 0) << run.both();
    const std::string out = run.out();
    EXPECT_NE(out.find("held the DSP lock for 100 ms"), std::string::npos) << out;
    // A loaded machine may leave no window where the reference explains the echo (the forced
    // underflow's realignment, and more of its own): the tool says so instead of a lead.
    const bool noLead = out.find("lead: no window where the reference explains the captured echo") != std::string::npos;
    std::vector<const char*> figures = {
        "ERLE speex : median (-?[0-9.]+) dB",
        "ERLE webrtc: median (-?[0-9.]+) dB",
    };
    if (!noLead)
        figures.push_back("lead: median (-?[0-9.]+) ms");
    for (const char* figure : figures) {
        std::smatch found;
        ASSERT_TRUE(std::regex_search(out, found, std::regex(figure))) << figure << "\n" << out;
        EXPECT_TRUE(std::isfinite(std::stod(found[1]))) << out;
    }
    EXPECT_NE(out.find("pairing: "), std::string::npos) << out;
    const WavInfo captured = readWav(prefix + "-capture.wav");
    const WavInfo echo = readWav(prefix + "-echo.wav");
    ASSERT_TRUE(captured.readable && echo.readable) << run.both();
    EXPECT_EQ(echo.frames, captured.frames);
    EXPECT_TRUE(readWav(prefix + "-played.wav").readable);
    EXPECT_EQ(readFile(prefix + ".csv").find("callback,time_s,first_frame,frames,echo_frames\n"), 0u);
    EXPECT_TRUE(exists(prefix + "-log.txt"));
}

TEST_P(PerBackend, InterruptEndsWatchCleanly)
{
    // Like a shell reports it: 128 + the signal, after the same clean shutdown.
    const struct {
        int signal;
        int exitCode;
    } kCases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : kCases) {
        Kivhost run({"watch", "--backend", GetParam().name});
        ASSERT_TRUE(run.waitForOutput("watching")) << run.both();
        std::this_thread::sleep_for(milliseconds(500));
        run.interrupt(c.signal);
        EXPECT_EQ(run.wait(seconds(30)), c.exitCode) << strsignal(c.signal) << "\n" << run.both();
        EXPECT_NE(run.out().find("watch ended"), std::string::npos) << run.out();
    }
}

TEST_P(PerBackend, InterruptEndsRecordWithACompleteWav)
{
    const std::string path = scratchDir() + "/rec.wav";
    Kivhost run({"record", "--backend", GetParam().name, "-o", path});
    const bool started = run.waitForOutput("recording");
    ASSERT_TRUE(started) << run.both();
    // Until a second has been written: then the run is well into streaming. The meter shows
    // whatever the last drain brought, so wait for a value, not for a text.
    ASSERT_TRUE(run.waitForOutput([](const std::string& out) { return secondsRecorded(out) >= 1.0; }))
        << run.both();
    run.interrupt();
    const int exit = run.wait(seconds(30));
    ASSERT_EQ(exit, 130) << run.both();
    const WavInfo wav = readWav(path);
    ASSERT_TRUE(wav.readable);
    EXPECT_GE(wav.frames, wav.rate);
    // The header counts every frame the tool says it wrote.
    EXPECT_NE(run.out().find("wrote " + std::to_string(wav.frames) + " frames"), std::string::npos) << run.out();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 44 + wav.frames * wav.channels * 2);
}

INSTANTIATE_TEST_SUITE_P(Rig, PerBackend, ::testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Watch, ShowsTheEventPairsOfAnAddedAndRemovedSink)
{
    Kivhost run({"watch", "--backend", "pulse"});
    ASSERT_TRUE(run.waitForOutput("watching")) << run.both();
    // The same server as kivhost's: the rig exports PULSE_SERVER for both.
    std::string module;
    {
        FILE* pactl = popen("pactl load-module module-null-sink sink_name=kivhost_watch_test", "r");
        ASSERT_NE(pactl, nullptr);
        char line[64] = {0};
        if (fgets(line, sizeof line, pactl))
            module = line;
        pclose(pactl);
    }
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(run.waitForOutput("event state kivhost_watch_test (active)")) << run.out();
    ASSERT_EQ(system(("pactl unload-module " + module).c_str()), 0);
    EXPECT_TRUE(run.waitForOutput("event removed kivhost_watch_test (playback)")) << run.out();
    run.interrupt();
    EXPECT_EQ(run.wait(seconds(30)), 130);
    const std::string out = run.out();
    const size_t added = out.find("event added kivhost_watch_test (playback)");
    ASSERT_NE(added, std::string::npos) << out;
    EXPECT_LT(added, out.find("event state kivhost_watch_test (active)"));
    EXPECT_LT(out.find("event state kivhost_watch_test (not present)"), out.find("event removed kivhost_watch_test"));
}

// A sound server that accepts the connection and never answers: the backend initializes, but
// its connection never comes up.
TEST(Backend, AServerThatNeverAnswersIsARuntimeFailureThatSaysSo)
{
    const std::string socketPath = scratchDir() + "/mute";
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);
    ASSERT_EQ(listen(listener, 8), 0);

    Kivhost run({"play", "--backend", "pulse", "-d", "1"}, {"PULSE_SERVER=unix:" + socketPath});
    EXPECT_EQ(run.wait(), 1) << run.both();
    EXPECT_NE(run.err().find("enumerate playback devices: -101 NOT_CONNECTED (no connection to the sound server"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(run.out().find("playing"), std::string::npos) << run.out();
    close(listener);
}

TEST(Backend, WithoutANameTheHighestRankThatListsDevicesIsUsed)
{
    // The rig has no sound card: ALSA (rank 110) starts but lists nothing, so PulseAudio serves.
    Kivhost run({"devices"});
    ASSERT_EQ(run.wait(), 0) << run.both();
    EXPECT_NE(run.err().find("kivhost: skipping ALSA from "), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("it lists no devices"), std::string::npos) << run.err();
    EXPECT_NE(run.err().find("kivhost: using PulseAudio (rank 100) from "), std::string::npos) << run.err();
}

std::string dirName(const std::string& path)
{
    return path.substr(0, path.find_last_of('/'));
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    return in && out && chmod(to.c_str(), mode) == 0;
}

bool makeDirs(const std::string& path)
{
    for (size_t slash = 1; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

// Where a kivhost finds plug-ins: a copy of the binary outside the build tree sees none of the
// build's plug-ins, but those of KIVSOUND_BACKEND_PATH and of the installed layout beside it.
TEST(PluginSearch, ACopiedKivhostFindsOnlyWhatItsPlaceAndTheEnvironmentGive)
{
    const std::string pulseDir = dirName(KIV_PULSE_BACKEND), alsaDir = dirName(KIV_ALSA_BACKEND);
    const std::string root = scratchDir();
    ASSERT_TRUE(makeDirs(root + "/bin"));
    const std::string copied = root + "/bin/kivhost";
    ASSERT_TRUE(copyFile(KIVHOST_EXE, copied, 0755));
    // The installed layout: the plug-in folder at its place relative to bin/.
    const std::string installedRoot = scratchDir();
    ASSERT_TRUE(makeDirs(installedRoot + "/bin"));
    ASSERT_TRUE(makeDirs(installedRoot + "/bin/" KIVHOST_INSTALLED_PLUGIN_DIR));
    const std::string installed = installedRoot + "/bin/kivhost";
    ASSERT_TRUE(copyFile(KIVHOST_EXE, installed, 0755));
    ASSERT_TRUE(copyFile(KIV_PULSE_BACKEND, installedRoot + "/bin/" KIVHOST_INSTALLED_PLUGIN_DIR "/pulse_backend.so", 0644));

    const struct {
        const char* what;
        std::string executable;
        std::vector<std::string> arguments;
        std::string environment;  // KIVSOUND_BACKEND_PATH, empty: unset
        int exitCode;
        std::string expected;  // on stderr
    } kCases[] = {
        {"nothing beside it", copied, {"devices"}, "", 1, "no plug-in found"},
        {"short name, nothing beside it", copied, {"devices", "--backend", "alsa"}, "", 2, "plug-in 'alsa' not found"},
        {"a folder in the path", copied, {"devices"}, "/nonexistent:" + pulseDir, 0,
         "using PulseAudio (rank 100) from " + pulseDir + "/pulse_backend.so"},
        {"a file in the path", copied, {"devices", "--backend", "pulse"}, std::string(KIV_PULSE_BACKEND), 0, ""},
        {"the path comes before the installed folder", installed, {"devices"}, pulseDir, 0,
         "using PulseAudio (rank 100) from " + pulseDir + "/pulse_backend.so"},
        {"short name through the path", copied, {"check", "--no-hotplug", "alsa"}, alsaDir, 0, ""},
        {"the installed folder", installed, {"devices"}, "", 0,
         "using PulseAudio (rank 100) from " + installedRoot + "/bin/" KIVHOST_INSTALLED_PLUGIN_DIR "/pulse_backend.so"},
    };
    for (const auto& c : kCases) {
        std::vector<std::string> environment = {"KIVSOUND_BACKEND_PATH=" + c.environment};
        Kivhost run(c.arguments, c.environment.empty() ? std::vector<std::string>{} : environment, c.executable);
        if (c.environment.empty()) {
            ASSERT_EQ(getenv("KIVSOUND_BACKEND_PATH"), nullptr) << "the test expects it unset";
        }
        EXPECT_EQ(run.wait(), c.exitCode) << c.what << "\n" << run.both();
        EXPECT_NE(run.err().find(c.expected), std::string::npos) << c.what << "\n" << run.err();
    }
}

TEST(Version, PrintsTheProjectVersion)
{
    Kivhost run({"--version"});
    EXPECT_EQ(run.wait(), 0) << run.both();
    EXPECT_EQ(run.out(), "kivhost " KIVHOST_EXPECTED_VERSION "\n");
}

// --json: stdout holds one JSON document and nothing else (the plug-ins' own trace lines
// included), for the three subcommands that have it.
TEST(Json, DevicesCheckAndLoopbackPrintOneDocument)
{
    {
        Kivhost run({"devices", "--backend", "pulse", "--json"});
        ASSERT_EQ(run.wait(), 0) << run.both();
        const nlohmann::json doc = nlohmann::json::parse(run.out());
        EXPECT_EQ(doc["backend"]["name"], "PulseAudio");
        EXPECT_EQ(doc["playback"]["default"]["id"], "kiv.pa.dummy.playbackdefault");
        EXPECT_EQ(doc["capture"]["default"]["name"], "Default");
        std::vector<std::string> captureIds;
        for (const auto& device : doc["capture"]["devices"])
            captureIds.push_back(device["id"]);
        EXPECT_NE(std::find(captureIds.begin(), captureIds.end(), "rig_mic"), captureIds.end()) << run.out();
    }
    {
        // ALSA writes a trace line to stdout per device it opens: it must not reach the document.
        Kivhost run({"check", "--no-hotplug", "--json", "alsa"});
        ASSERT_EQ(run.wait(), 0) << run.both();
        const nlohmann::json doc = nlohmann::json::parse(run.out());
        EXPECT_TRUE(doc["passed"].get<bool>());
        ASSERT_EQ(doc["plugins"].size(), 1u);
        EXPECT_EQ(doc["plugins"][0]["failed"], 0);
        EXPECT_GT(doc["plugins"][0]["results"].size(), 5u);
        EXPECT_EQ(doc["plugins"][0]["results"][0]["status"], "PASS");
    }
    {
        const std::string prefix = scratchDir() + "/loop";
        Kivhost run({"loopback", "--backend", "pulse", "--playback", "rig_loop", "--capture", "rig_mic", "-d", "2",
                     "--prefix", prefix, "--json"});
        ASSERT_EQ(run.wait(), 0) << run.both();
        const nlohmann::json doc = nlohmann::json::parse(run.out());
        EXPECT_EQ(doc["probes"]["sent"], 8);
        EXPECT_GT(doc["probes"]["in_capture"].get<int>(), 0);
        EXPECT_GT(doc["round_trip"]["median_ms"].get<double>(), 0.0);
        EXPECT_LT(doc["round_trip"]["median_ms"].get<double>(), 250.0);
        EXPECT_TRUE(doc["echo_lag"].contains("drift_ms_per_minute"));
        EXPECT_EQ(doc["files"][0], prefix + ".csv");
    }
}

TEST(Backend, APathLoadsThatPlugin)
{
    Kivhost run({"check", KIVHOST_EXE});  // an executable, not a plug-in: loads or not, but no exports
    EXPECT_EQ(run.wait(), 1) << run.both();
    EXPECT_NE(run.out().find("FAIL  exported symbols"), std::string::npos) << run.out();
}

// Usage errors: exit code 2 and a message that names the problem, before any audio starts.
struct UsageCase {
    std::vector<std::string> arguments;
    std::string message;
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, ExitsWithTwoAndSaysWhy)
{
    std::vector<std::string> arguments = GetParam().arguments;
    const std::string placeholder = "NO_DIR";
    for (std::string& argument : arguments) {
        if (argument.compare(0, placeholder.size(), placeholder) == 0)
            argument = "/nonexistent-kivhost-dir/out" + argument.substr(placeholder.size());
    }
    Kivhost run(arguments);
    EXPECT_EQ(run.wait(), 2) << run.both();
    EXPECT_NE(run.err().find(GetParam().message), std::string::npos) << run.err();
}

const UsageCase kUsageCases[] = {
    {{"devices", "--backend", "nosuch"}, "unknown backend 'nosuch'"},
    {{"devices", "--backend", "/nonexistent/plugin.so"}, "no plug-in file '/nonexistent/plugin.so'"},
    {{"check", "nosuch"}, "unknown backend 'nosuch'"},
    {{"play", "--duration", "abc"}, "--duration"},
    {{"play", "--duration", "-1"}, "--duration"},
    {{"record", "--duration", "forever"}, "--duration"},
    {{"loopback", "--duration", "0"}, "--duration"},
    {{"watch", "--duration", "1e9"}, "--duration"},
    {{"aec", "--duration", "1"}, "--duration"},
    {{"aec", "--hold-lock-ms", "0"}, "--hold-lock-ms"},
    {{"aec", "--no-score"}, "--no-score requires --prefix"},
    {{"play", "--file", "/nonexistent.wav"}, "--file"},
    {{"frobnicate"}, "unknown subcommand 'frobnicate'"},
    {{}, "A subcommand is required"},
    {{"record", "--backend", "alsa", "-d", "1", "-o", "NO_DIR.wav"}, "cannot write /nonexistent-kivhost-dir/out.wav"},
    {{"loopback", "--backend", "alsa", "--playback", "plughw:1,0", "--capture", "plughw:1,1", "--prefix", "NO_DIR"},
     "cannot write /nonexistent-kivhost-dir/out-capture.wav"},
};

INSTANTIATE_TEST_SUITE_P(BadArguments, Usage, ::testing::ValuesIn(kUsageCases));

TEST(Help, EverySubcommandHasHelpAndExitsWithZero)
{
    for (const char* subcommand : {"devices", "watch", "play", "record", "loopback", "check", "aec"}) {
        Kivhost run({subcommand, "--help"});
        EXPECT_EQ(run.wait(), 0) << subcommand;
        EXPECT_NE(run.out().find(std::string("kivhost ") + subcommand), std::string::npos) << run.out();
        EXPECT_NE(run.out().find("Exit codes"), std::string::npos) << run.out();
    }
}

}  // namespace
