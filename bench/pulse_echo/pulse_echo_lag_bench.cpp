// How far apart capture and echo are when they reach the host. The rig's loopback microphone
// (rig_mic) records what rig_loop plays, and the capture device is associated with rig_loop,
// so both blocks of a capture callback carry the same noise. Capture blocks and their echo
// blocks are laid end to end as two streams (a block pair of unequal length restarts them) and
// cut into 200 ms windows, correlated after the run; the lag that maximises a window's cross-correlation is the
// misalignment an echo canceller has to cover. Positive: capture is later than its echo.
//
// Usage (inside the rig): pulse_echo_lag_bench [SECONDS]   (default 60)
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "measure.h"

namespace {

const int kMaxLag = 2400;  // 50 ms either way

const size_t kWindow = 9600;  // 200 ms

// Lag of the best correlation of capture against echo (left channel), or INT32_MIN when the
// window is too short or too quiet to tell.
int32_t windowLag(const std::vector<int16_t>& capture, const std::vector<int16_t>& echo, int echoChannels)
{
    const int n = static_cast<int>(capture.size());
    if (n < 4 * kMaxLag || static_cast<int>(echo.size()) < n * echoChannels)
        return INT32_MIN;
    double best = 0;
    int bestLag = INT32_MIN;
    for (int lag = -kMaxLag; lag <= kMaxLag; ++lag) {
        double sum = 0;
        const int from = std::max(0, lag), to = std::min(n, n + lag);
        for (int i = from; i < to; ++i)
            sum += static_cast<double>(capture[i]) * echo[(i - lag) * echoChannels];
        sum /= (to - from);
        if (sum > best) {
            best = sum;
            bestLag = lag;
        }
    }
    return best > 1e5 ? bestLag : INT32_MIN;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p / 100 * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    if (!getenv("PULSE_SERVER")) {
        fprintf(stderr, "run inside the rig: tests/rig/with-rig.sh 64|32 %s\n", argv[0]);
        return 2;
    }
    kivtest::Plugin plugin(KIV_PULSE_BACKEND);
    kivtest::Host host(plugin);
    if (!plugin.error().empty() || host.initialize() != 0)
        return 1;
    for (int i = 0; i < 500 && host.enumerate(DEVICE_TYPE_PLAYBACK).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    uint32_t noise = 12345;
    host.setPlaybackHandler([&](const char*, kivsoundbackend_playbackParams* params) {
        for (int32_t i = 0; i < params->sampleCount * 2; i += 2) {
            noise = noise * 1664525u + 1013904223u;
            params->samples[i] = params->samples[i + 1] = static_cast<int16_t>((noise >> 16) % 12000) - 6000;
        }
        return params->sampleCount;
    });
    std::mutex mutex;
    std::vector<double> lags;  // ms, per window
    std::vector<double> at;    // s since start, per window
    std::vector<int16_t> captureStream, echoStream;
    std::vector<std::pair<std::vector<int16_t>, std::vector<int16_t>>> windows;  // correlated afterwards
    int blocks = 0, withoutEcho = 0, unequal = 0;
    const auto start = std::chrono::steady_clock::now();
    host.setCaptureHandler([&](const char*, const kivsoundbackend_captureParams* captured,
                               const kivsoundbackend_captureParams* echo) {
        std::lock_guard<std::mutex> lock(mutex);
        ++blocks;
        if (!echo || echo->sampleCount != captured->sampleCount) {
            echo ? ++unequal : ++withoutEcho;
            captureStream.clear();
            echoStream.clear();
            return;
        }
        captureStream.insert(captureStream.end(), captured->samples, captured->samples + captured->sampleCount);
        echoStream.insert(echoStream.end(), echo->samples, echo->samples + echo->sampleCount * 2);
        if (captureStream.size() < kWindow)
            return;
        const std::vector<int16_t> c(captureStream.begin(), captureStream.begin() + kWindow);
        const std::vector<int16_t> e(echoStream.begin(), echoStream.begin() + 2 * kWindow);
        captureStream.erase(captureStream.begin(), captureStream.begin() + kWindow);
        echoStream.erase(echoStream.begin(), echoStream.begin() + 2 * kWindow);
        windows.push_back({c, e});
        at.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    kivtest::Format format;
    if (host.open(DEVICE_TYPE_PLAYBACK, "rig_loop", 1) != 0 || host.open(DEVICE_TYPE_CAPTURE, "rig_mic", 2) != 0 ||
        host.associate("rig_mic", "rig_loop", 2, &format) != 0 || format.channels != 2 ||
        host.start(DEVICE_TYPE_PLAYBACK, "rig_loop", 1) != 0 || host.start(DEVICE_TYPE_CAPTURE, "rig_mic", 2) != 0) {
        fprintf(stderr, "could not set up rig_loop -> rig_mic with its echo\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    host.stop(DEVICE_TYPE_CAPTURE, "rig_mic", 2);
    host.close(DEVICE_TYPE_CAPTURE, "rig_mic", 2);
    host.close(DEVICE_TYPE_PLAYBACK, "rig_loop", 1);

    std::lock_guard<std::mutex> lock(mutex);
    std::vector<double> when;
    for (size_t i = 0; i < windows.size(); ++i) {
        const int32_t lag = windowLag(windows[i].first, windows[i].second, 2);
        if (lag != INT32_MIN) {
            lags.push_back(lag / 48.0);
            when.push_back(at[i]);
        }
    }
    at = when;
    printf("pulse echo lag, %d-bit build, %d s: %d capture blocks (%d without echo, %d with an echo block of "
           "another length), %zu windows of 200 ms with a clear lag\n",
           static_cast<int>(sizeof(void*) * 8), seconds, blocks, withoutEcho, unequal, lags.size());
    if (lags.empty())
        return 1;
    printf("lag (capture after echo): median %.2f ms  p1 %.2f ms  p99 %.2f ms\n", percentile(lags, 50),
           percentile(lags, 1), percentile(lags, 99));
    printf("drift %.3f ms per minute\n", 60 * kivbench::slope(at, lags));
    return 0;
}
