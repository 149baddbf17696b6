// Microbenchmarks of the hot pure functions of pulse_backend: the capture rings (store a 30 ms
// fragment, deliver, trim; with and without an echo ring to pace them) and the playback
// channel reorder. Frames processed per second are reported as items.
#include <benchmark/benchmark.h>

#include <vector>

#include "pa_capture_rings.h"
#include "pa_device_context.h"

namespace {

constexpr int kFragment = 1440;  // 30 ms of mono samples, the capture fragment size

class CountingRings : public CaptureRings {
public:
    int64_t delivered = 0;

protected:
    void deliverToHost(const int16_t* samples, int32_t count, const kivsoundbackend_captureParams* echo) override
    {
        benchmark::DoNotOptimize(samples);
        benchmark::DoNotOptimize(echo);
        delivered += count;
    }
};

void captureRing(benchmark::State& state)
{
    CountingRings rings;
    std::vector<int16_t> fragment(kFragment, 1000);
    for (auto _ : state) {
        rings.storeNewSamples(fragment.data(), fragment.size() * 2);
        rings.deliverStoredSamples();
        rings.trackRingFill();
    }
    state.SetItemsProcessed(state.iterations() * kFragment);
}

void captureRingWithEcho(benchmark::State& state)
{
    CountingRings rings;
    rings.m_EchoChannelCount = 2;
    rings.resizeEchoRing(2);
    rings.m_EchoActive = true;
    std::vector<int16_t> fragment(kFragment, 1000);
    std::vector<int16_t> echo(kFragment * 2, 500);
    for (auto _ : state) {
        rings.m_CapturesWithoutEcho = 0;  // what the echo read callback does
        rings.storeEchoSamples(echo.data(), echo.size() * 2);
        rings.storeNewSamples(fragment.data(), fragment.size() * 2);
        rings.deliverStoredSamples();
        rings.trackRingFill();
    }
    state.SetItemsProcessed(state.iterations() * kFragment);
}

// Host order (ascending mask bits) into a server map whose order differs.
void channelReorder(benchmark::State& state, std::vector<pa_channel_position_t> positions)
{
    pa_channel_map map;
    map.channels = static_cast<uint8_t>(positions.size());
    for (size_t i = 0; i < positions.size(); ++i)
        map.map[i] = positions[i];
    RenderDeviceContext context("bench", 1, nullptr);
    uint32_t mask = 0;
    if (!context.buildSpeakerLayout(map, &mask)) {
        state.SkipWithError("layout refused");
        return;
    }
    const int frames = 720;  // the 15 ms a write request typically asks for
    std::vector<int16_t> block(frames * positions.size());
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>(i);
    for (auto _ : state) {
        context.reorderChannels(block.data(), frames);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

}  // namespace

BENCHMARK(captureRing)->Name("pulse/capture_ring_1440");
BENCHMARK(captureRingWithEcho)->Name("pulse/capture_ring_echo_paced_1440");
BENCHMARK_CAPTURE(channelReorder, five_zero, {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT,
                                               PA_CHANNEL_POSITION_REAR_LEFT, PA_CHANNEL_POSITION_REAR_RIGHT,
                                               PA_CHANNEL_POSITION_FRONT_CENTER})
    ->Name("pulse/reorder_5.0_720");
BENCHMARK_CAPTURE(channelReorder, seven_one,
                  {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT, PA_CHANNEL_POSITION_REAR_LEFT,
                   PA_CHANNEL_POSITION_REAR_RIGHT, PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE,
                   PA_CHANNEL_POSITION_SIDE_LEFT, PA_CHANNEL_POSITION_SIDE_RIGHT})
    ->Name("pulse/reorder_7.1_720");
BENCHMARK_MAIN();
