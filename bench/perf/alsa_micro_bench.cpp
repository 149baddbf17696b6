// Microbenchmarks of the hot pure functions of alsa_backend: the echo buffer's store and fetch
// (one 10 ms period each, as a playback and a capture thread make them) and the surround
// channel reorders. Frames processed per second are reported as items.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "echo_buffer.h"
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
BENCHMARK(surroundReorder<reorderSurround51, 6>)->Name("alsa/reorder_surround51_480");
BENCHMARK(surroundReorder<reorderSurround71, 8>)->Name("alsa/reorder_surround71_480");
BENCHMARK_MAIN();
