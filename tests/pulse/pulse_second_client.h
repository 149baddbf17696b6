// A second libpulse client for what pactl cannot do. Tests that use it link libpulse.
#ifndef KIVTEST_PULSE_SECOND_CLIENT_H
#define KIVTEST_PULSE_SECOND_CLIENT_H

#include <pulse/pulseaudio.h>
#include <stdint.h>
#include <time.h>

#include <chrono>

namespace kivtest {

namespace detail {

// Runs the loop until the operation is done; false when there was none.
inline bool finish(pa_mainloop* loop, pa_operation* o)
{
    if (!o)
        return false;
    while (pa_operation_get_state(o) == PA_OPERATION_RUNNING)
        pa_mainloop_iterate(loop, 1, nullptr);
    pa_operation_unref(o);
    return true;
}

// True while the server still lists the stream.
inline bool streamListed(pa_mainloop* loop, pa_context* context, bool sinkInput, uint32_t index)
{
    bool listed = false;
    pa_operation* o =
        sinkInput ? pa_context_get_sink_input_info(
                        context, index,
                        [](pa_context*, const pa_sink_input_info* info, int, void* user) {
                            if (info)
                                *static_cast<bool*>(user) = true;
                        },
                        &listed)
                  : pa_context_get_source_output_info(
                        context, index,
                        [](pa_context*, const pa_source_output_info* info, int, void* user) {
                            if (info)
                                *static_cast<bool*>(user) = true;
                        },
                        &listed);
    return finish(loop, o) && listed;
}

}  // namespace detail

// Ends a sink input or source output from a second client, as a user's mixer would (pactl has
// no command for it), and returns once the server no longer lists it. A kill that comes soon
// after the stream was made can be acknowledged and still leave the stream running (seen on
// PipeWire's pulse server under load), so it is repeated until it takes.
inline bool killStream(bool sinkInput, uint32_t index)
{
    using Clock = std::chrono::steady_clock;
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "kiv-test-killer");
    bool gone = false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) == 0) {
        while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            pa_mainloop_iterate(loop, 1, nullptr);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
        while (pa_context_get_state(context) == PA_CONTEXT_READY && !gone && Clock::now() < deadline) {
            auto finished = [](pa_context*, int success, void* user) { *static_cast<int*>(user) = success ? 1 : 0; };
            int result = -1;
            pa_operation* o = sinkInput ? pa_context_kill_sink_input(context, index, finished, &result)
                                        : pa_context_kill_source_output(context, index, finished, &result);
            if (!detail::finish(loop, o) || result != 1) {
                // Refused: it may have ended just before this repeat.
                gone = !detail::streamListed(loop, context, sinkInput, index);
                break;
            }
            const Clock::time_point retry = Clock::now() + std::chrono::milliseconds(500);
            while (!(gone = !detail::streamListed(loop, context, sinkInput, index)) && Clock::now() < retry) {
                pa_mainloop_iterate(loop, 0, nullptr);
                struct timespec pause = {0, 20 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
        }
        pa_context_disconnect(context);
    }
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return gone;
}

}  // namespace kivtest

#endif
