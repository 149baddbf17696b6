/* pcmprobe: open an ALSA PCM the way the backend does and stream through it.
 *
 *   pcmprobe NAME p|c CHANNELS SECONDS [rw]
 *
 * Blocking open; MMAP_INTERLEAVED, else RW_INTERLEAVED ("rw": RW only); S16_LE, rate near
 * 48000, channels near CHANNELS, buffer time near 40 ms, period time near 10 ms; start
 * threshold = whole periods of the buffer for playback; prepare. Then SECONDS of a 1 kHz sine
 * (peak 8000, every channel) are written, or SECONDS are read (and their rms and peak of
 * channel 0 measured). Capture is stopped with snd_pcm_drop: drain never returns on the pulse
 * plug-in. One line on stdout, for example:
 *   name=default stream=p access=RW_INTERLEAVED channels=2 rate=48000 buffer=1920 period=640 \
 *   frames=48000 elapsed=0.993 PACED xruns=0 rms=0.0 peak=0
 * A granted channel count other than CHANNELS prints LAYOUT-CHECK-FAILED and exits 3.
 * Builds for 64 and 32 bit:  gcc [-m32] -O2 -o pcmprobe pcmprobe.c -lasound -lm
 */
#include <alsa/asoundlib.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

#define CHECK(call)                                                                     \
    do {                                                                                \
        int err_ = (call);                                                              \
        if (err_ < 0) {                                                                 \
            printf("FAIL %s: %s\n", #call, snd_strerror(err_));                         \
            return 1;                                                                   \
        }                                                                               \
    } while (0)

int main(int argc, char **argv)
{
    if (argc < 5 || (argv[2][0] != 'p' && argv[2][0] != 'c')) {
        fprintf(stderr, "usage: pcmprobe NAME p|c CHANNELS SECONDS [rw]\n");
        return 2;
    }
    const char *name = argv[1];
    int playback = argv[2][0] == 'p';
    unsigned channels = (unsigned)atoi(argv[3]), requested = channels;
    double seconds = atof(argv[4]);
    int rw_only = argc > 5 && strcmp(argv[5], "rw") == 0;

    snd_pcm_t *pcm;
    int err = snd_pcm_open(&pcm, name, playback ? SND_PCM_STREAM_PLAYBACK : SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) {
        printf("FAIL snd_pcm_open(%s): %s\n", name, snd_strerror(err));
        return 1;
    }
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    CHECK(snd_pcm_hw_params_any(pcm, hw));
    snd_pcm_access_t access = SND_PCM_ACCESS_MMAP_INTERLEAVED;
    if (rw_only || snd_pcm_hw_params_set_access(pcm, hw, access) < 0) {
        access = SND_PCM_ACCESS_RW_INTERLEAVED;
        CHECK(snd_pcm_hw_params_set_access(pcm, hw, access));
    }
    CHECK(snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE));
    unsigned rate = 48000;
    CHECK(snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, 0));
    CHECK(snd_pcm_hw_params_set_channels_near(pcm, hw, &channels));
    unsigned buffer_time = 40000, period_time = 10000;
    int dir = 1;
    CHECK(snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_time, &dir));
    dir = 1;
    CHECK(snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_time, &dir));
    CHECK(snd_pcm_hw_params(pcm, hw));
    snd_pcm_uframes_t buffer, period;
    CHECK(snd_pcm_hw_params_get_buffer_size(hw, &buffer));
    CHECK(snd_pcm_hw_params_get_period_size(hw, &period, &dir));
    if (channels != requested) {
        printf("name=%s LAYOUT-CHECK-FAILED requested %u granted %u\n", name, requested, channels);
        snd_pcm_close(pcm);
        return 3;
    }
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    CHECK(snd_pcm_sw_params_current(pcm, sw));
    CHECK(snd_pcm_sw_params_set_start_threshold(pcm, sw, playback ? (buffer / period) * period : 1));
    CHECK(snd_pcm_sw_params_set_avail_min(pcm, sw, period));
    CHECK(snd_pcm_sw_params(pcm, sw));
    CHECK(snd_pcm_prepare(pcm));

    snd_pcm_uframes_t total = (snd_pcm_uframes_t)(seconds * rate), done = 0;
    short *buf = calloc(period * channels, sizeof(short));
    if (!buf)
        return 1;
    double sum = 0;
    int peak = 0, xruns = 0;
    double t0 = now();
    while (done < total) {
        snd_pcm_uframes_t n = total - done < period ? total - done : period;
        snd_pcm_sframes_t r;
        if (playback) {
            for (snd_pcm_uframes_t i = 0; i < n; i++) {
                short v = (short)lrint(8000.0 * sin(2 * M_PI * 1000.0 * (double)(done + i) / rate));
                for (unsigned c = 0; c < channels; c++)
                    buf[i * channels + c] = v;
            }
            r = access == SND_PCM_ACCESS_MMAP_INTERLEAVED ? snd_pcm_mmap_writei(pcm, buf, n)
                                                          : snd_pcm_writei(pcm, buf, n);
        } else {
            r = access == SND_PCM_ACCESS_MMAP_INTERLEAVED ? snd_pcm_mmap_readi(pcm, buf, n)
                                                          : snd_pcm_readi(pcm, buf, n);
        }
        if (r == -EPIPE || r == -ESTRPIPE) {
            xruns++;
            CHECK(snd_pcm_recover(pcm, (int)r, 1));
            continue;
        }
        if (r == -EAGAIN)
            continue;
        CHECK((int)(r < 0 ? r : 0));
        if (!playback)
            for (snd_pcm_sframes_t i = 0; i < r; i++) {
                int v = buf[i * channels];
                sum += (double)v * v;
                if (abs(v) > peak)
                    peak = abs(v);
            }
        done += (snd_pcm_uframes_t)r;
    }
    if (playback)
        snd_pcm_drain(pcm);
    else
        snd_pcm_drop(pcm);
    double elapsed = now() - t0;
    printf("name=%s stream=%c access=%s channels=%u rate=%u buffer=%lu period=%lu frames=%lu "
           "elapsed=%.3f %s xruns=%d rms=%.1f peak=%d\n",
           name, playback ? 'p' : 'c', snd_pcm_access_name(access), channels, rate,
           (unsigned long)buffer, (unsigned long)period, (unsigned long)done, elapsed,
           elapsed >= 0.5 * seconds ? "PACED" : "NOT-PACED", xruns,
           done ? sqrt(sum / (double)done) : 0.0, peak);
    snd_pcm_close(pcm);
    free(buf);
    return 0;
}
