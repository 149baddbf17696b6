// Enumeration of pulse_backend on a server with exactly N sinks: the rig's own sinks and their
// keepers are unloaded and N null sinks loaded. Measured: initialize until the list holds all
// N sinks, and enumDevices(playback) repeated; beside it one pa_context_get_sink_info_list
// round trip of a plain libpulse client on the same server, the work a host would do itself.
//
// Usage (inside the rig; it rebuilds the rig's sinks): pulse_enum_bench SINKS [REPEATS]
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "test_host.h"

using namespace kivbench;

namespace {

// A minimal libpulse client used as the yardstick. Its callbacks run on the mainloop thread, while
// connect and list block the calling thread in pa_threaded_mainloop_wait until a callback signals.
// The listed and done fields are shared between the two threads and are guarded by the mainloop
// lock. connect must have succeeded before list is called.
struct ListClient {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    pa_context* context = nullptr;
    int listed = 0;
    bool done = false;

    // Only wakes the waiter; connect reads the new state itself.
    static void onState(pa_context*, void* user) { pa_threaded_mainloop_signal(static_cast<ListClient*>(user)->loop, 0); }
    static void onSink(pa_context*, const pa_sink_info* info, int eol, void* user)
    {
        ListClient* c = static_cast<ListClient*>(user);
        // libpulse calls this once per sink with eol 0, then once more with a nonzero eol and no
        // info. A negative eol reports an error, and it ends the wait as well.
        if (eol) {
            c->done = true;
            pa_threaded_mainloop_signal(c->loop, 0);
        } else if (info) {
            ++c->listed;
        }
    }
    bool connect()
    {
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "kivbench list");
        pa_context_set_state_callback(context, onState, this);
        // The lock is taken before the thread starts, so no state change can be signalled before
        // the loop below waits for it.
        pa_threaded_mainloop_lock(loop);
        pa_threaded_mainloop_start(loop);
        pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
        while (pa_context_get_state(context) != PA_CONTEXT_READY) {
            // A failed or terminated context can never become ready, so waiting on would not end.
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
                pa_threaded_mainloop_unlock(loop);
                return false;
            }
            // Waiting releases the lock so that the mainloop thread can run, and takes it again
            // before returning. The state is then tested anew, since connecting passes through
            // several states.
            pa_threaded_mainloop_wait(loop);
        }
        pa_threaded_mainloop_unlock(loop);
        return true;
    }
    int list()
    {
        pa_threaded_mainloop_lock(loop);
        // Reset under the lock before the request goes out, so that a second call does not see the
        // count and end mark of the first.
        listed = 0;
        done = false;
        // Dropping the reference does not cancel the request; the callback still arrives, and done
        // marks its end.
        pa_operation_unref(pa_context_get_sink_info_list(context, onSink, this));
        while (!done)
            pa_threaded_mainloop_wait(loop);
        pa_threaded_mainloop_unlock(loop);
        return listed;
    }
    ~ListClient()
    {
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const int sinks = argc > 1 ? atoi(argv[1]) : 1;
    const int repeats = argc > 2 ? atoi(argv[2]) : 100;
    // Unloading by name removes every instance of a module. The loopbacks and remapped sources go
    // before the null sinks they may be attached to. Results are ignored, so a module that is not
    // loaded does not stop the run.
    for (const char* module : {"module-loopback", "module-remap-source", "module-null-source", "module-null-sink"})
        pactl({"unload-module", module});
    for (int i = 0; i < sinks; ++i) {
        if (!pactl({"load-module", "module-null-sink", "sink_name=kivenum" + std::to_string(i), "rate=48000"})) {
            // Each null sink costs the server a few descriptors; under the default limit of 256
            // ("rlimit-nofile" of its daemon.conf) about 60 fit.
            fprintf(stderr, "could not load sink %d (the server's descriptor limit?)\n", i);
            return 1;
        }
    }
    kivtest::Plugin plugin(KIV_PULSE_BACKEND);
    if (!plugin.error().empty()) {
        fprintf(stderr, "%s\n", plugin.error().c_str());
        return 1;
    }
    kivtest::Host host(plugin);
    // The clock starts before initialize, so the figure includes that call and the polling that
    // follows.
    const int64_t begin = nowNs();
    if (host.initialize() != 0)
        return 1;
    // Enumeration is polled because the list may still be filling when initialize returns. The 200
    // us pause limits how finely the moment is resolved, and the run gives up after 10 s.
    while (static_cast<int>(host.enumerate(1).size()) < sinks) {
        if (nowNs() - begin > 10000000000LL) {
            fprintf(stderr, "the list never held %d sinks\n", sinks);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double enumerable = (nowNs() - begin) / 1e6;
    std::vector<double> ours, peer;
    size_t listed = 0;
    for (int i = 0; i < repeats; ++i) {
        const int64_t t = nowNs();
        // The timed span covers building the returned list and freeing it again, as the temporary
        // is destroyed at the end of this statement.
        listed = host.enumerate(1).size();
        ours.push_back((nowNs() - t) / 1e3);
    }
    // The plug-in is finalized before the plain client connects, so the two are timed one after
    // the other.
    host.finalize();
    ListClient client;
    if (!client.connect()) {
        fprintf(stderr, "libpulse client could not connect\n");
        return 1;
    }
    int peerListed = 0;
    for (int i = 0; i < repeats; ++i) {
        // Connecting is left out; each sample is one request with its complete reply.
        const int64_t t = nowNs();
        peerListed = client.list();
        peer.push_back((nowNs() - t) / 1e3);
    }
    const Summary o = summarize(ours), p = summarize(peer);
    const std::string n = std::to_string(sinks);
    printf("enumeration with %d sinks (%s): plug-in %zu devices, p50 %.1f us p99 %.1f us, enumerable after %.1f ms; "
           "libpulse %d sinks, p50 %.1f us p99 %.1f us\n", sinks, archName(), listed, o.p50, o.p99, enumerable,
           peerListed, p.p50, p.p99);
    // The sink count ends each figure's name, so that runs of different sizes stay apart: 50 sinks
    // give enum_p50_50.
    result("enumeration", "pulse_backend", "enum_p50_" + n, o.p50, "us");
    result("enumeration", "pulse_backend", "enum_p99_" + n, o.p99, "us");
    result("enumeration", "pulse_backend", "initialize_to_enumerable_" + n, enumerable, "ms");
    result("enumeration", "libpulse", "enum_p50_" + n, p.p50, "us");
    result("enumeration", "libpulse", "enum_p99_" + n, p.p99, "us");
    return 0;
}
