// A backend object made before any sound server runs: initialize succeeds, enumeration reports
// that there is no connection, and once a server appears the connection completes by itself.
// libpulse waits for a server only where it can learn of one appearing, through the session
// bus, so this test runs a private bus and starts its own server on it.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "pulse_test_util.h"

using namespace kivtest;

namespace {

const std::string kRigHome = KIV_RIG_HOME;

// Value of `export NAME=...` in start-pulse.sh's output.
std::string exported(const std::string& output, const std::string& name)
{
    const std::string marker = "export " + name + "=";
    const size_t p = output.find(marker);
    if (p == std::string::npos)
        return "";
    std::string value = output.substr(p + marker.size(), output.find('\n', p) - p - marker.size());
    if (!value.empty() && value.front() == '\'')
        value = value.substr(1, value.size() - 2);
    return value;
}

class LateServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kl.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        const std::string pulseDir = dir + "/pulse";
        setenv("PULSE_RUNTIME_PATH", (pulseDir + "/runtime").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (pulseDir + "/xdg").c_str(), 1);
        setenv("HOME", (pulseDir + "/home").c_str(), 1);
        setenv("PULSE_CLIENTCONFIG", (kRigHome + "/pulse/client.conf").c_str(), 1);
        unsetenv("PULSE_SERVER");
        unsetenv("DISPLAY");
    }
    void TearDown() override
    {
        if (!serverStarted.empty())
            shell(kRigHome + "/pulse/stop-pulse.sh " + dir + "/pulse");
        shell("rm -rf " + dir);
    }
    // One bus for the whole process, started on first use: libdbus keeps the process's
    // session-bus connection, so a second bus in the same process would never be seen.
    void useBus()
    {
        static std::string address;
        static int pid = 0;
        if (!pid) {
            const std::string out = shell("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
            const size_t newline = out.find('\n');
            ASSERT_NE(newline, std::string::npos) << out;
            address = out.substr(0, newline);
            pid = atoi(out.c_str() + newline + 1);
            ASSERT_GT(pid, 0) << out;
            static const int busPid = pid;
            atexit([] { kill(busPid, SIGTERM); });
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        busAddress = address;
    }
    std::string busAddress;
    std::string dir;
    std::string serverStarted;
};

TEST_F(LateServer, ConnectsWhenTheServerComesUp)
{
    useBus();
    Host host(pulsePlugin());
    ASSERT_EQ(host.initialize(), 0);
    ASSERT_NE(host.handle(), nullptr);

    int rc = 0;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(host.enumerate(DEVICE_TYPE_PLAYBACK, &rc).empty());
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(rc, KIVSB_NOT_CONNECTED);
    EXPECT_GE(waited, milliseconds(450));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_FALSE(host.hasLog("connected to pulse audio server"));

    serverStarted = shell("RIG_DBUS='" + busAddress + "' " + kRigHome + "/pulse/start-pulse.sh " + dir + "/pulse");
    ASSERT_FALSE(exported(serverStarted, "RIG_PULSE_PID").empty()) << serverStarted;
    ASSERT_TRUE(host.waitForLog("connected to pulse audio server", milliseconds(20000)));
    EXPECT_TRUE(eventually([&] {
        const std::vector<Device> sinks = host.enumerate(DEVICE_TYPE_PLAYBACK, &rc);
        return rc == 0 && !sinks.empty();
    }));
    EXPECT_EQ(host.open(DEVICE_TYPE_PLAYBACK, "kiv.pa.dummy.playbackdefault", 1), 0);
    EXPECT_EQ(host.close(DEVICE_TYPE_PLAYBACK, "kiv.pa.dummy.playbackdefault", 1), 0);
    EXPECT_EQ(host.finalize(), 0);
}

TEST_F(LateServer, WithoutAnyWayToWaitInitializeFails)
{
    // No bus and a server address nobody answers: libpulse refuses the connect at once.
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("PULSE_SERVER", ("unix:" + dir + "/nobody").c_str(), 1);
    Host host(pulsePlugin());
    EXPECT_EQ(host.initialize(), KIVSB_INIT_PA_IMPL);
    EXPECT_EQ(host.handle(), nullptr);
    EXPECT_TRUE(host.hasLog("pa_context_connect failed"));
}

}  // namespace
