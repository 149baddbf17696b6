// CPU time and context switches per audio-second of a voice host's duplex: stereo playback
// into rig_loop, mono capture from rig_mic and the echo of rig_loop, at the plug-in's latency
// settings (30 ms playback target, 30 ms capture and echo fragments). One subject per run:
//   pulse_backend  the plug-in, one backend object, capture associated with the playback
//   pacat+parec    pacat into rig_loop, parec from rig_mic and parec from rig_loop.monitor
//   cubeb          one libcubeb duplex stream (rig_mic in, rig_loop out, 30 ms latency)
// Client cost is measured from before the first library call to after the last one (for the
// tools: from spawn to reap), so start-up is included for every subject alike.
//
// Usage (inside the rig): duplex_cost_bench SUBJECT [SECONDS]     (default 20)
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "test_host.h"

#ifdef KIV_HAVE_CUBEB
#include <cubeb/cubeb.h>
#endif

using namespace kivbench;

namespace {

void sleepSeconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

// Returns the client usage; false when the subject could not stream.
bool runPlugin(double seconds, Usage* client)
{
    const Usage before = selfUsage();
    kivtest::Plugin plugin(KIV_PULSE_BACKEND);
    if (!plugin.error().empty())
        return false;
    kivtest::Host host(plugin);
    if (host.initialize() != 0)
        return false;
    host.enumerate(1);
    kivtest::Format echo;
    if (host.open(1, "rig_loop", 1) != 0 || host.open(2, "rig_mic", 2) != 0 ||
        host.associate("rig_mic", "rig_loop", 2, &echo) != 0 || host.start(1, "rig_loop", 1) != 0 ||
        host.start(2, "rig_mic", 2) != 0)
        return false;
    size_t blocks = 0;
    for (double left = seconds; left > 0; left -= 0.5) {
        sleepSeconds(left < 0.5 ? left : 0.5);
        blocks += host.captureCount();
        host.clearRecords();  // the test host keeps every block
    }
    const bool flowed = blocks > 0;
    host.stop(2, "rig_mic", 2);
    host.stop(1, "rig_loop", 1);
    host.close(2, "rig_mic", 2);
    host.close(1, "rig_loop", 1);
    host.finalize();
    *client = selfUsage() - before;
    return flowed;
}

bool runTools(double seconds, Usage* client)
{
    const std::string format = "--format=s16le";
    const std::vector<std::vector<std::string>> commands = {
        {"pacat", "-d", "rig_loop", "--latency-msec=30", "--raw", format, "--rate=48000", "--channels=2"},
        {"parec", "-d", "rig_mic", "--latency-msec=30", "--raw", format, "--rate=48000", "--channels=1"},
        {"parec", "-d", "rig_loop.monitor", "--latency-msec=30", "--raw", format, "--rate=48000", "--channels=2"},
    };
    std::vector<pid_t> pids;
    for (size_t i = 0; i < commands.size(); ++i) {
        const pid_t pid = spawn(commands[i], i == 0 ? "/dev/zero" : "", "/dev/null");
        if (pid < 0)
            return false;
        pids.push_back(pid);
    }
    sleepSeconds(seconds);
    bool ok = true;
    for (pid_t pid : pids) {
        kill(pid, SIGINT);
        int code = 0;
        *client = *client + reap(pid, &code);
        ok = ok && (code == 0 || code == 128 + SIGINT || code == 1);
    }
    return ok;
}

#ifdef KIV_HAVE_CUBEB
long cubebData(cubeb_stream*, void*, const void*, void* output, long frames)
{
    memset(output, 0, static_cast<size_t>(frames) * 4);
    return frames;
}
void cubebState(cubeb_stream*, void*, cubeb_state) {}

bool runCubeb(double seconds, Usage* client)
{
    const Usage before = selfUsage();
    cubeb* context = nullptr;
    if (cubeb_init(&context, "kivbench", "pulse") != CUBEB_OK)
        return false;
    cubeb_devid output = nullptr;
    cubeb_device_collection devices = {};
    if (cubeb_enumerate_devices(context, CUBEB_DEVICE_TYPE_OUTPUT, &devices) == CUBEB_OK) {
        for (size_t i = 0; i < devices.count; ++i)
            if (devices.device[i].device_id && strcmp(devices.device[i].device_id, "rig_loop") == 0)
                output = devices.device[i].devid;
    }
    if (!output)
        fprintf(stderr, "cubeb: rig_loop not listed, playing to the default sink\n");
    cubeb_stream_params in = {CUBEB_SAMPLE_S16LE, 48000, 1, CUBEB_LAYOUT_MONO, CUBEB_STREAM_PREF_NONE};
    cubeb_stream_params out = {CUBEB_SAMPLE_S16LE, 48000, 2, CUBEB_LAYOUT_STEREO, CUBEB_STREAM_PREF_NONE};
    cubeb_stream* stream = nullptr;
    // Input: the default source, rig_mic.
    // 30 ms, the plug-in's playback target; KIV_CUBEB_LATENCY_FRAMES overrides it for experiments.
    const char* latency = getenv("KIV_CUBEB_LATENCY_FRAMES");
    const uint32_t latencyFrames = latency ? static_cast<uint32_t>(atoi(latency)) : 1440;
    if (cubeb_stream_init(context, &stream, "kivbench duplex", nullptr, &in, output, &out, latencyFrames, cubebData,
                          cubebState, nullptr) != CUBEB_OK ||
        cubeb_stream_start(stream) != CUBEB_OK)
        return false;
    sleepSeconds(seconds);
    cubeb_stream_stop(stream);
    cubeb_stream_destroy(stream);
    cubeb_device_collection_destroy(context, &devices);
    cubeb_destroy(context);
    *client = selfUsage() - before;
    return true;
}
#endif

}  // namespace

int main(int argc, char** argv)
{
    const std::string subject = argc > 1 ? argv[1] : "";
    const double seconds = argc > 2 ? atof(argv[2]) : 20;
    const pid_t server = rigServerPid();
    const Usage serverBefore = processUsage(server);
    const double begin = nowSeconds();
    Usage client;
    bool ok = false;
    if (subject == "pulse_backend")
        ok = runPlugin(seconds, &client);
    else if (subject == "pacat+parec")
        ok = runTools(seconds, &client);
#ifdef KIV_HAVE_CUBEB
    else if (subject == "cubeb")
        ok = runCubeb(seconds, &client);
#endif
    else {
        fprintf(stderr, "usage: %s pulse_backend|pacat+parec|cubeb [SECONDS]\n", argv[0]);
        return 2;
    }
    const double wall = nowSeconds() - begin;
    const Usage serverUsed = processUsage(server) - serverBefore;
    if (!ok) {
        fprintf(stderr, "%s could not stream\n", subject.c_str());
        return 1;
    }
    printf("%s duplex with echo over %.1f s (%s): client %.2f ms CPU/s, %.0f switches/s; server %.2f ms CPU/s\n",
           subject.c_str(), wall, archName(), 1000 * client.cpuSeconds / wall, client.switches() / wall,
           1000 * serverUsed.cpuSeconds / wall);
    result("duplex_cost", subject, "client_cpu", 1000 * client.cpuSeconds / wall, "ms/s");
    result("duplex_cost", subject, "client_switches", client.switches() / wall, "1/s");
    result("duplex_cost", subject, "client_voluntary", client.voluntarySwitches / wall, "1/s");
    result("duplex_cost", subject, "server_cpu", 1000 * serverUsed.cpuSeconds / wall, "ms/s");
    result("duplex_cost", subject, "server_switches", serverUsed.switches() / wall, "1/s");
    return 0;
}
