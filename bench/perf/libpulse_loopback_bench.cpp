// The loopback of plugin_loopback_bench done with libpulse directly, at the plug-in's latency
// settings: stereo playback into rig_loop (tlength 30 ms, start corked, adjust latency), mono
// record from rig_mic (fragsize 30 ms); the peer of the PulseAudio round-trip figure.
//
// Usage (inside the rig): libpulse_loopback_bench [SECONDS]     (default 60)
#include <pulse/pulseaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <thread>
#include <vector>

#include "loopback_timeline.h"
#include "measure.h"

using namespace kivbench;

namespace {

constexpr int kChannels = 2;

// State shared by main and the callbacks, which libpulse runs on the mainloop thread with the
// loop's lock held. Main touches it only under that lock, or while the thread is not running.
struct Client {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* playback = nullptr;
    pa_stream* record = nullptr;
    LoopbackTimeline timeline;
    int64_t supplied = 0;
    std::vector<int16_t> block;
};

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

void onContextState(pa_context*, void* user) { signalLoop(static_cast<Client*>(user)->loop); }
void onStreamState(pa_stream*, void* user) { signalLoop(static_cast<Client*>(user)->loop); }
void onSuccess(pa_stream*, int, void* user) { signalLoop(static_cast<Client*>(user)->loop); }

// Supplies as many frames as the server asks for: at 4 bytes a stereo frame, 5760 bytes are 1440
// frames.
void onWrite(pa_stream* stream, size_t nbytes, void* user)
{
    Client* c = static_cast<Client*>(user);
    const int64_t frames = nbytes / (2 * kChannels);
    c->block.resize(frames * kChannels);
    // `supplied` is the absolute index of the next frame, so a chirp cut by the end of one request
    // continues in the next.
    fillChirps(c->block.data(), kChannels, frames, c->supplied);
    c->supplied += frames;
    // The clock is read before the write, so the block is stamped when it is handed over, not when
    // it is heard.
    c->timeline.played(nowNs(), c->block.data(), kChannels, frames);
    pa_stream_write(stream, c->block.data(), frames * 2 * kChannels, nullptr, 0, PA_SEEK_RELATIVE);
}

void onRead(pa_stream* stream, size_t, void* user)
{
    Client* c = static_cast<Client*>(user);
    const void* data = nullptr;
    size_t length = 0;
    // One callback may cover several fragments, and peek shows one at a time. A length of 0 means
    // the buffer is empty, and then there is nothing to drop.
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &length) == 0 && length > 0) {
        // A hole in the stream has a length but null data; it still has to be dropped for the read
        // to move on.
        if (data) {
            const int64_t frames = length / 2;
            c->timeline.captured(nowNs(), static_cast<const int16_t*>(data), 1, frames);
        }
        pa_stream_drop(stream);
    }
}

// Call with the loop locked: the wait releases the lock while it sleeps, which lets the state
// callback run and signal. Every callback signals the same loop, so a wake-up may concern
// something else and the state is read again. False once the stream has failed or terminated.
bool waitReady(Client& c, pa_stream* s)
{
    for (;;) {
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (st == PA_STREAM_READY)
            return true;
        if (!PA_STREAM_IS_GOOD(st))
            return false;
        pa_threaded_mainloop_wait(c.loop);
    }
}

// Needs the loop locked, like waitReady. onSuccess wakes the wait when the server has answered;
// the operation's reference is the caller's to release.
void corkAndWait(Client& c, pa_stream* s, int cork)
{
    pa_operation* op = pa_stream_cork(s, cork, onSuccess, &c);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
        pa_threaded_mainloop_wait(c.loop);
    pa_operation_unref(op);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? atof(argv[1]) : 60;
    Client c;
    c.loop = pa_threaded_mainloop_new();
    c.context = pa_context_new(pa_threaded_mainloop_get_api(c.loop), "kivbench");
    pa_context_set_state_callback(c.context, onContextState, &c);
    // Taken before the thread starts, so no callback runs until main waits, and no state change
    // can slip in between a check and its wait.
    pa_threaded_mainloop_lock(c.loop);
    pa_threaded_mainloop_start(c.loop);
    if (pa_context_connect(c.context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
        fprintf(stderr, "cannot connect\n");
        return 1;
    }
    while (pa_context_get_state(c.context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c.context))) {
            fprintf(stderr, "connection failed\n");
            return 1;
        }
        pa_threaded_mainloop_wait(c.loop);
    }
    // Both streams start corked, so neither runs before both are ready.
    const pa_stream_flags_t flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    pa_sample_spec out = {PA_SAMPLE_S16LE, 48000, kChannels};
    pa_sample_spec in = {PA_SAMPLE_S16LE, 48000, 1};
    // tlength is in bytes: 2 channels * 2880 = 5760, or 1440 stereo frames, 30 ms at 48 kHz. The
    // fields set to -1 are left to the server.
    pa_buffer_attr outAttr = {static_cast<uint32_t>(-1), kChannels * 2880u, static_cast<uint32_t>(-1),
                              static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
    // For a record stream fragsize is the field that counts: 2880 bytes are 1440 mono frames,
    // again 30 ms.
    pa_buffer_attr inAttr = {static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                             static_cast<uint32_t>(-1), 2880u};
    c.playback = pa_stream_new(c.context, "kivbench render", &out, nullptr);
    c.record = pa_stream_new(c.context, "kivbench capture", &in, nullptr);
    pa_stream_set_state_callback(c.playback, onStreamState, &c);
    pa_stream_set_state_callback(c.record, onStreamState, &c);
    pa_stream_set_write_callback(c.playback, onWrite, &c);
    pa_stream_set_read_callback(c.record, onRead, &c);
    pa_stream_connect_playback(c.playback, "rig_loop", &outAttr, flags, nullptr, nullptr);
    pa_stream_connect_record(c.record, "rig_mic", &inAttr, flags);
    if (!waitReady(c, c.playback) || !waitReady(c, c.record)) {
        fprintf(stderr, "streams failed\n");
        return 1;
    }
    corkAndWait(c, c.playback, 0);
    corkAndWait(c, c.record, 0);
    pa_threaded_mainloop_unlock(c.loop);

    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));

    pa_threaded_mainloop_lock(c.loop);
    pa_stream_disconnect(c.record);
    pa_stream_disconnect(c.playback);
    // The lock must be released before the stop, which waits for the loop thread to end; that
    // thread could not finish while main held it.
    pa_threaded_mainloop_unlock(c.loop);
    pa_threaded_mainloop_stop(c.loop);
    printf("libpulse loopback rig_loop -> rig_mic over %.0f s (%s): %lld frames supplied, %lld captured\n", seconds,
           archName(), static_cast<long long>(c.timeline.playedFrames()),
           static_cast<long long>(c.timeline.capturedFrames()));
    // The loop thread has ended, so the timeline can be read without the lock.
    c.timeline.reportRoundTrip("round_trip", "libpulse", "round_trip_libpulse");
    pa_stream_unref(c.record);
    pa_stream_unref(c.playback);
    pa_context_disconnect(c.context);
    pa_context_unref(c.context);
    // Freed last, because the context uses this loop's API.
    pa_threaded_mainloop_free(c.loop);
    return 0;
}
