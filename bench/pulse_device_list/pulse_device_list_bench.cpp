// How quickly a host hears of a new sink, and how quickly a new backend object can enumerate.
//
//   load-to-event: from `pactl load-module module-null-sink` returning (its process reaped) to
//   the DEVICE_EVENT_ADDED callback of the sink, each sink unloaded again before the next (and,
//   because the server often announces the sink before pactl has exited, also from spawning
//   pactl);
//   initialize-to-enumerable: from kivsoundbackend_initialize to the first enumeration that
//   lists the server's default sink.
//
// Usage (inside the rig): pulse_device_list_bench [LOADS] [INITIALIZES]   (default 100 20)
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

extern char** environ;

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Runs pactl with the arguments; its standard output is the module index for a load.
int pactl(const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    int out[2];
    if (pipe(out) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("pactl"));
    for (const std::string& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawnp(&pid, "pactl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, n);
    close(out[0]);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (output)
        *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t i = std::min(values.size() - 1, static_cast<size_t>(p / 100.0 * (values.size() - 1) + 0.5));
    return values[i];
}

void report(const char* what, const std::vector<double>& ms)
{
    if (ms.empty()) {
        printf("%-26s no samples\n", what);
        return;
    }
    printf("%-26s n=%zu  p50 %.2f ms  p99 %.2f ms  min %.2f ms  max %.2f ms\n", what, ms.size(), percentile(ms, 50),
           percentile(ms, 99), percentile(ms, 0), percentile(ms, 100));
}

bool lists(kivtest::Host& host, const std::string& id)
{
    for (const kivtest::Device& d : host.enumerate(DEVICE_TYPE_PLAYBACK))
        if (d.id == id)
            return true;
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    const int loads = argc > 1 ? atoi(argv[1]) : 100;
    const int initializes = argc > 2 ? atoi(argv[2]) : 20;
    if (!getenv("PULSE_SERVER")) {
        fprintf(stderr, "run inside the rig: tests/rig/with-rig.sh 64|32 %s\n", argv[0]);
        return 2;
    }
    kivtest::Plugin plugin(KIV_PULSE_BACKEND);
    if (!plugin.error().empty()) {
        fprintf(stderr, "%s\n", plugin.error().c_str());
        return 1;
    }

    std::vector<double> initMs;
    for (int i = 0; i < initializes; ++i) {
        kivtest::Host host(plugin);
        const double start = now();
        if (host.initialize() != 0)
            return 1;
        while (!lists(host, "rig_stereo")) {
            if (now() - start > 10) {
                fprintf(stderr, "never enumerable\n");
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        initMs.push_back((now() - start) * 1000);
    }

    kivtest::Host host(plugin);
    if (host.initialize() != 0)
        return 1;
    std::mutex mutex;
    std::map<std::string, double> addedAt;
    host.setEventHandler([&](int event, const char* id, int) {
        if (event != DEVICE_EVENT_ADDED)
            return;
        const double t = now();
        std::lock_guard<std::mutex> lock(mutex);
        addedAt[id] = t;
    });
    while (!lists(host, "rig_stereo"))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<double> loadMs, spawnMs;
    int early = 0;
    for (int i = 0; i < loads; ++i) {
        const std::string name = "bench_sink" + std::to_string(i);
        std::string module;
        const double spawned = now();
        if (pactl({"load-module", "module-null-sink", "sink_name=" + name}, &module) != 0) {
            fprintf(stderr, "load failed\n");
            return 1;
        }
        const double returned = now();
        double added = 0;
        while (added == 0) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto it = addedAt.find(name);
                if (it != addedAt.end())
                    added = it->second;
            }
            if (added == 0) {
                if (now() - returned > 10) {
                    fprintf(stderr, "no event for %s\n", name.c_str());
                    return 1;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        // The event can beat the reaping of pactl: the server posts it before pactl has exited.
        if (added < returned)
            ++early;
        loadMs.push_back((added - returned) * 1000);
        spawnMs.push_back((added - spawned) * 1000);
        const size_t before = host.events().size();
        pactl({"unload-module", module.substr(0, module.find('\n'))});
        host.waitForEvents(before + 2);
    }

    printf("pulse device list, %d-bit build\n", static_cast<int>(sizeof(void*) * 8));
    report("initialize-to-enumerable", initMs);
    report("load-to-added-event", loadMs);
    report("spawn-to-added-event", spawnMs);
    printf("%-26s %d of %d events arrived before pactl was reaped (counted as negative)\n", "", early, loads);
    return 0;
}
