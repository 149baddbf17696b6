// A second libpulse client for what pactl cannot do. Tests that use it link libpulse.
#ifndef KIVTEST_PULSE_SECOND_CLIENT_H
#define KIVTEST_PULSE_SECOND_CLIENT_H

#include <pulse/pulseaudio.h>
#include <stdint.h>

namespace kivtest {

// Ends a sink input or source output from a second client, as a user's mixer would: pactl
// has no command for it.
inline bool killStream(bool sinkInput, uint32_t index)
{
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "kiv-test-killer");
    bool done = false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) == 0) {
        while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            pa_mainloop_iterate(loop, 1, nullptr);
        if (pa_context_get_state(context) == PA_CONTEXT_READY) {
            auto finished = [](pa_context*, int success, void* user) { *static_cast<int*>(user) = success ? 1 : 0; };
            int result = -1;
            pa_operation* o = sinkInput ? pa_context_kill_sink_input(context, index, finished, &result)
                                        : pa_context_kill_source_output(context, index, finished, &result);
            while (o && pa_operation_get_state(o) == PA_OPERATION_RUNNING)
                pa_mainloop_iterate(loop, 1, nullptr);
            if (o)
                pa_operation_unref(o);
            done = result == 1;
        }
        pa_context_disconnect(context);
    }
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return done;
}

}  // namespace kivtest

#endif
