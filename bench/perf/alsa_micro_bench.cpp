// Microbenchmarks of the hot pure functions of alsa_backend: the echo buffer's store and fetch
// (one 10 ms period each, as a playback and a capture thread make them), the search for the
// echo that a realignment makes (once per discontinuity, on the capture thread under the host's
// DSP lock: its time is how long that lock is held) and the surround channel reorders. Frames
// processed per second are reported as items.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "echo_buffer.h"
#include "echo_locator.h"
#include "surround_layout.h"

namespace {

constexpr unsigned kBuffer = 1920;  // 40 ms
constexpr unsigned kPeriod = 480;   // 10 ms

void echoStore(benchmark::State& state)
{
    EchoBuffer buffer(kBuffer, 4, 48000);
    std::vector<int16_t> block(kPeriod * 2, 1000);
    kivsoundbackend_playbackParams params = {};
    params.samples = block.data();
    params.sampleCount = kPeriod;
    for (auto _ : state)
        buffer.storeNewSamples(&params);
    state.SetItemsProcessed(state.iterations() * kPeriod);
}

void echoStoreAndFetch(benchmark::State& state)
{
    EchoBuffer buffer(kBuffer, 4, 48000);
    const std::string reader = "plughw:1,1";
    std::vector<int16_t> block(kPeriod * 2, 1000);
    kivsoundbackend_playbackParams params = {};
    params.samples = block.data();
    params.sampleCount = kPeriod;
    // Both streams stamped on one steady timeline, so that the pairing is set after the
    // warm-up and every fetch copies a whole block, as in a running duplex.
    double seconds = 1.0;
    for (auto _ : state) {
        buffer.storeNewSamples(&params, seconds + 0.03);
        kivsoundbackend_captureParams echo = {};
        buffer.getSamples(reader, &echo, kPeriod, seconds - 0.01);
        benchmark::DoNotOptimize(echo.samples);
        free(echo.samples);
        seconds += kPeriod / 48000.0;
    }
    state.SetItemsProcessed(state.iterations() * kPeriod);
}

// The searches of a realignment at 48 kHz over 0.4 s of capture: before the discontinuity
// every lead up to 300 ms (coarse, then fine), after it within 4 ms of the clocks and, where
// the echo is not there, within 50 ms; a look of the watch that may also search 60 ms behind
// the reference.
void echoLocate(benchmark::State& state)
{
    const int64_t span = state.range(0);
    const unsigned frames = 1u << 17;
    std::mt19937 rng(5);
    std::normal_distribution<double> sample(0, 3000);
    std::vector<int16_t> played(frames), captured(frames);
    for (unsigned f = 0; f < frames; ++f)
        played[f] = static_cast<int16_t>(sample(rng));
    const int64_t path = 1500;
    for (unsigned f = path; f < frames; ++f)
        captured[f] = static_cast<int16_t>(played[f - path] / 2);
    MonoHistory reference(frames), capture(frames);
    reference.store(0, played.data(), frames, 1);
    capture.store(0, captured.data(), frames, 1);
    const int64_t from = 60000, to = from + 19200;
    EchoScratch scratch;
    for (auto _ : state) {
        EchoMatch match;
        benchmark::DoNotOptimize(
            locateEcho(capture, reference, from, to, -path - span / 2, -path + span / 2, scratch, &match));
    }
    state.SetItemsProcessed(state.iterations() * (to - from));
}

template <ReorderFunction reorder, int channels>
void surroundReorder(benchmark::State& state)
{
    std::vector<int16_t> block(kPeriod * channels);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>(i);
    for (auto _ : state) {
        reorder(block.data(), kPeriod);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kPeriod);
}

}  // namespace

BENCHMARK(echoStore)->Name("alsa/echo_store_480");
BENCHMARK(echoStoreAndFetch)->Name("alsa/echo_store_fetch_480");
BENCHMARK(echoLocate)->Name("alsa/echo_locate_before_400ms")->Arg(14640)->Unit(benchmark::kMillisecond);
BENCHMARK(echoLocate)->Name("alsa/echo_locate_after_400ms")->Arg(384)->Unit(benchmark::kMillisecond);
BENCHMARK(echoLocate)->Name("alsa/echo_locate_far_after_400ms")->Arg(4800)->Unit(benchmark::kMillisecond);
BENCHMARK(echoLocate)->Name("alsa/echo_locate_behind_400ms")->Arg(17280)->Unit(benchmark::kMillisecond);
BENCHMARK(surroundReorder<reorderSurround51, 6>)->Name("alsa/reorder_surround51_480");
BENCHMARK(surroundReorder<reorderSurround71, 8>)->Name("alsa/reorder_surround71_480");
BENCHMARK_MAIN();
