// A sink's channel map comes from the server and may hold any positions in any order. For
// random maps the speaker layout must be refused exactly when a position has no speaker bit or
// a speaker comes twice (with one message naming which); otherwise the mask is the OR of the
// speakers, the reorder sequence is a well-formed set of disjoint cycles, and applying it to
// host frames (channels in ascending bit order) puts every speaker on the device channel that
// the map assigns to it. A refused map leaves the previous reorder sequence in place.
#include <fuzzer/FuzzedDataProvider.h>
#include <pulse/pulseaudio.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pa_device_context.h"
#include "pa_impl.h"

namespace {

// The speaker bit of every channel position that has one, as the host's channel mask knows it.
struct PositionBit {
    int position;
    uint32_t bit;
};
const PositionBit kSpeakerBits[] = {
    {0, 0x40000000}, {1, 0x1},     {2, 0x2},     {3, 0x4},     {4, 0x100},   {5, 0x10},     {6, 0x20},
    {7, 0x8},        {8, 0x40},    {9, 0x80},    {10, 0x200},  {11, 0x400},  {44, 0x800},   {45, 0x1000},
    {46, 0x4000},    {47, 0x2000}, {48, 0x8000}, {49, 0x20000}, {50, 0x10000},
};
const uint8_t kCycleEnd = 255;

uint32_t bitOf(int position)
{
    for (const PositionBit& p : kSpeakerBits)
        if (p.position == position)
            return p.bit;
    return 0;
}

std::vector<std::string> g_Messages;
void onLog(void*, const char*, const char* message, int32_t) { g_Messages.push_back(message); }
void onEvent(void*, int32_t, const char*, int32_t) {}
int32_t onPlayback(void*, const char*, kivsoundbackend_playbackParams*) { return 0; }
void onCapture(void*, const char*, const kivsoundbackend_captureParams*, const kivsoundbackend_captureParams*) {}

PA* g_PA = nullptr;

[[noreturn]] void fail(const char* what)
{
    fprintf(stderr, "%s\n", what);
    abort();
}

// Cycles of distinct in-range indices, each at least two long and closed by the end mark.
void checkWellFormed(const std::vector<uint8_t>& sequence, unsigned channels)
{
    std::vector<bool> seen(channels, false);
    size_t cycleLength = 0;
    for (uint8_t index : sequence) {
        if (index == kCycleEnd) {
            if (cycleLength < 2)
                fail("a cycle shorter than two channels");
            cycleLength = 0;
            continue;
        }
        if (index >= channels || seen[index])
            fail("a channel index out of range or in two cycles");
        seen[index] = true;
        ++cycleLength;
    }
    if (cycleLength != 0)
        fail("the last cycle is not closed");
}

pa_channel_map surround51()
{
    pa_channel_map map;
    pa_channel_map_init(&map);
    map.channels = 6;
    const pa_channel_position_t p[] = {PA_CHANNEL_POSITION_FRONT_LEFT, PA_CHANNEL_POSITION_FRONT_RIGHT,
                                       PA_CHANNEL_POSITION_REAR_LEFT,  PA_CHANNEL_POSITION_REAR_RIGHT,
                                       PA_CHANNEL_POSITION_FRONT_CENTER, PA_CHANNEL_POSITION_LFE};
    std::copy(p, p + 6, map.map);
    return map;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // A backend object that never reaches a server: the layout code only logs through it.
    setenv("PULSE_SERVER", "unix:/nonexistent/kiv-fuzz-no-server", 1);
    static kivsoundbackend_globalCallbacks callbacks = {nullptr, onEvent, onPlayback, onCapture, onLog};
    g_PA = new PA(&callbacks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const unsigned channels = in.ConsumeIntegralInRange<unsigned>(1, PA_CHANNELS_MAX);
    pa_channel_map map;
    pa_channel_map_init(&map);
    map.channels = static_cast<uint8_t>(channels);
    for (unsigned i = 0; i < channels; ++i) {
        // Mostly real speakers, so that long valid maps are common; sometimes any value at all,
        // auxiliary and out-of-range positions included.
        if (in.ConsumeIntegralInRange<int>(0, 7) != 0)
            map.map[i] = static_cast<pa_channel_position_t>(
                kSpeakerBits[in.ConsumeIntegralInRange<size_t>(0, sizeof kSpeakerBits / sizeof kSpeakerBits[0] - 1)]
                    .position);
        else
            map.map[i] = static_cast<pa_channel_position_t>(in.ConsumeIntegralInRange<int>(-2, 60));
    }
    const unsigned frames = in.ConsumeIntegralInRange<unsigned>(1, 4);

    // What the map must give.
    uint32_t wantMask = 0;
    const char* wantMessage = nullptr;
    std::vector<uint32_t> deviceOrder;
    for (unsigned i = 0; i < channels && !wantMessage; ++i) {
        const uint32_t bit = bitOf(map.map[i]);
        if (!bit)
            wantMessage = "This device has unknown speaker. Defaulting to stereo";
        else if (wantMask & bit)
            wantMessage = "Speaker listed twice. Defaulting to stereo";
        wantMask |= bit;
        deviceOrder.push_back(bit);
    }

    RenderDeviceContext context("fuzz_sink", 1, g_PA);
    uint32_t mask = 0;
    if (!context.buildSpeakerLayout(surround51(), &mask))
        fail("the 5.1 map is refused");
    const std::vector<uint8_t> before = context.m_ChannelReorder;

    g_Messages.clear();
    mask = 0xdeadbeef;
    const bool built = context.buildSpeakerLayout(map, &mask);
    if (wantMessage) {
        if (built || g_Messages.size() != 1 || g_Messages[0] != wantMessage)
            fail("an unusable map must be refused with its one message");
        if (context.m_ChannelReorder != before)
            fail("a refused map changed the reorder sequence");
        return 0;
    }
    if (!built || !g_Messages.empty())
        fail("a usable map was refused or logged");
    if (mask != wantMask)
        fail("wrong channel mask");
    checkWellFormed(context.m_ChannelReorder, channels);

    // Host channel k carries the k-th lowest speaker bit of the mask.
    std::vector<uint32_t> hostOrder = deviceOrder;
    std::sort(hostOrder.begin(), hostOrder.end());
    auto tag = [](unsigned frame, uint32_t bit) { return static_cast<int16_t>(frame * 64 + __builtin_ctz(bit)); };
    int16_t* block = static_cast<int16_t*>(malloc(sizeof(int16_t) * channels * frames));
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned k = 0; k < channels; ++k)
            block[f * channels + k] = tag(f, hostOrder[k]);
    context.m_ChannelCount = static_cast<int32_t>(channels);
    context.reorderChannels(block, static_cast<int32_t>(frames));
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned i = 0; i < channels; ++i)
            if (block[f * channels + i] != tag(f, deviceOrder[i]))
                fail("a device channel holds another speaker");
    free(block);
    return 0;
}
