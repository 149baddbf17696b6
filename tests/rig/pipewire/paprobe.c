/* A tiny libpulse client for the rig's smoke check, built for both architectures.
 *   paprobe info              server name, defaults and sink names, one per line
 *   paprobe play SINK SECS    a 1 kHz stereo s16 tone of peak 8000 (about 0.244 full scale)
 *   paprobe rec SOURCE SECS   records stereo s16, prints "peak=N frames=N"
 * Exit code 0 on success, 1 on any libpulse failure (with the reason on stderr). */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <pulse/error.h>

/* Runs one command per process against the default server. The info path drives an asynchronous
   context by hand, and its callbacks print while the mainloop is iterated; play and rec use the
   blocking simple API in blocks of 480 frames and need no loop. Both directions share this spec,
   and the buffer sizes rely on its 4 bytes per frame. */
static const pa_sample_spec spec = { PA_SAMPLE_S16LE, 48000, 2 };

/* The list ends with one extra call that has eol set and no sink info, so i is read only after
   both tests. */
static void on_sink(pa_context *c, const pa_sink_info *i, int eol, void *u)
{
    (void)c; (void)u;
    if (!eol && i) printf("sink %s\n", i->name);
}

static void on_server(pa_context *c, const pa_server_info *i, void *u)
{
    (void)c; (void)u;
    printf("server %s\ndefault-sink %s\ndefault-source %s\n", i->server_name,
           i->default_sink_name, i->default_source_name);
}

static int info(void)
{
    pa_mainloop *ml = pa_mainloop_new();
    pa_context *c = pa_context_new(pa_mainloop_get_api(ml), "rig-paprobe");
    int rc = 1;
    /* Without a running server this fails instead of starting one. */
    if (pa_context_connect(c, NULL, PA_CONTEXT_NOAUTOSPAWN, NULL) < 0) goto out;
    for (;;) {
        /* The state changes only inside pa_mainloop_iterate, which blocks here until something
           happens; a failed or terminated context ends the wait. */
        pa_context_state_t st = pa_context_get_state(c);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st) || pa_mainloop_iterate(ml, 1, NULL) < 0) goto out;
    }
    printf("bits %d\n", (int)(8 * sizeof(void *)));
    pa_operation *o = pa_context_get_server_info(c, on_server, NULL);
    /* Waiting for each operation before issuing the next keeps the server lines ahead of the sink
       lines. */
    while (pa_operation_get_state(o) == PA_OPERATION_RUNNING)
        if (pa_mainloop_iterate(ml, 1, NULL) < 0) goto out;
    pa_operation_unref(o);
    o = pa_context_get_sink_info_list(c, on_sink, NULL);
    while (pa_operation_get_state(o) == PA_OPERATION_RUNNING)
        if (pa_mainloop_iterate(ml, 1, NULL) < 0) goto out;
    pa_operation_unref(o);
    rc = 0;
out:
    /* The error is read from the context, so this must come before the unref. */
    if (rc) fprintf(stderr, "paprobe: %s\n", pa_strerror(pa_context_errno(c)));
    pa_context_disconnect(c);
    pa_context_unref(c);
    pa_mainloop_free(ml);
    return rc;
}

static int stream(int play, const char *dev, double secs)
{
    int err = 0;
    /* Fields left at -1 are chosen by the server. The last one, the record fragment, is 1920
       bytes: 480 frames, or 10 ms, matching one read below. */
    pa_buffer_attr attr = { (uint32_t)-1, (uint32_t)-1, (uint32_t)-1, (uint32_t)-1, 1920 };
    if (play) attr.tlength = 7680;   /* 40 ms: no 2 s default buffer to wait for */
    pa_simple *s = pa_simple_new(NULL, "rig-paprobe", play ? PA_STREAM_PLAYBACK : PA_STREAM_RECORD,
                                 dev, play ? "probe play" : "probe rec", &spec, NULL, &attr, &err);
    if (!s) { fprintf(stderr, "paprobe: %s: %s\n", dev, pa_strerror(err)); return 1; }
    /* Whole blocks are processed, so 0.015 s asks for 720 frames and ends with done at 960. */
    long frames = (long)(secs * spec.rate), done = 0;
    int peak = 0;
    int16_t buf[2 * 480];
    while (done < frames) {
        if (play) {
            for (int k = 0; k < 480; k++) {
                /* The phase follows done + k, so the tone runs on smoothly from block to block;
                   one period is 48 frames. */
                int16_t v = (int16_t)lrint(8000.0 * sin(2 * M_PI * 1000.0 * (double)(done + k) / spec.rate));
                buf[2 * k] = buf[2 * k + 1] = v;
            }
            if (pa_simple_write(s, buf, sizeof buf, &err) < 0) break;
        } else {
            if (pa_simple_read(s, buf, sizeof buf, &err) < 0) break;
            for (int k = 0; k < 2 * 480; k++) if (abs(buf[k]) > peak) peak = abs(buf[k]);
        }
        done += 480;
    }
    /* A break leaves done below frames, which is how a failed read or write is told from a
       finished run. */
    if (done < frames) { fprintf(stderr, "paprobe: %s: %s\n", dev, pa_strerror(err)); pa_simple_free(s); return 1; }
    /* Freeing the stream without draining would cut off audio still in the buffer. */
    if (play && pa_simple_drain(s, &err) < 0) { fprintf(stderr, "paprobe: drain: %s\n", pa_strerror(err)); pa_simple_free(s); return 1; }
    if (!play) printf("peak=%d frames=%ld\n", peak, done);
    pa_simple_free(s);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 2 && !strcmp(argv[1], "info")) return info();
    if (argc == 4 && (!strcmp(argv[1], "play") || !strcmp(argv[1], "rec")))
        return stream(argv[1][0] == 'p', argv[2], atof(argv[3]));
    /* Exit code 2 sets a bad command line apart from a libpulse failure. */
    fprintf(stderr, "usage: paprobe info | play SINK SECS | rec SOURCE SECS\n");
    return 2;
}
