// Device ids come from the host, which got them from enumeration or from its own settings, so
// any text can arrive. Each id is parsed by a real device object (no PCM is opened) and
// checked against a declarative statement of the rule: a layout name right at the start (after
// an optional plug prefix) keeps the id as PCM name; a layout name in braces at the very end is
// cut off; anything else is a plain PCM without layout. The trace line must say the same, and
// the layout's reorder must carry each host channel to the ALSA position of its speaker.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "device_base.h"
#include "surround_layout.h"

namespace {

// The layouts as a host knows them: the name in the id, and the speakers of the mask.
struct KnownLayout {
    const char* name;
    uint32_t mask;
};
const KnownLayout kKnownLayouts[] = {
    {"surround40", 0x33}, {"surround41", 0x3b}, {"surround50", 0x37}, {"surround51", 0x3f}, {"surround71", 0x63f},
};
const int kNoLayout = 5;

// Speaker order of ALSA's surround PCMs: front pair, rear pair, centre, LFE, side pair.
const uint32_t kAlsaSpeakerOrder[] = {0x1, 0x2, 0x10, 0x20, 0x4, 0x8, 0x200, 0x400};

bool startsWith(const std::string& s, const std::string& p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }
bool endsWith(const std::string& s, const std::string& p)
{
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

struct Parsed {
    std::string pcmName;
    int layout;
};

Parsed expectedParse(const std::string& id)
{
    for (int i = 0; i < kNoLayout; ++i) {
        const std::string name = kKnownLayouts[i].name;
        if (startsWith(id, name) || startsWith(id, "plug:" + name) || startsWith(id, "plughw:" + name))
            return {id, i};
    }
    for (int i = 0; i < kNoLayout; ++i) {
        const std::string suffix = std::string("{") + kKnownLayouts[i].name + "}";
        if (endsWith(id, suffix))
            return {id.substr(0, id.size() - suffix.size()), i};
    }
    return {id, kNoLayout};
}

int bitIndex(uint32_t bit) { return __builtin_ctz(bit); }

// Host frames carry their speakers in ascending mask-bit order; after the reorder every ALSA
// channel must hold the sample of its own speaker.
void checkReorder(int layout, unsigned frames)
{
    const SurroundLayout& table = surroundLayout(layout);
    if (table.channelMask != kKnownLayouts[layout].mask || table.channels != (unsigned)__builtin_popcount(table.channelMask))
        abort();
    const unsigned channels = table.channels;
    std::vector<uint32_t> hostOrder;
    for (uint32_t bit = 1; bit; bit <<= 1)
        if (table.channelMask & bit)
            hostOrder.push_back(bit);
    std::vector<uint32_t> alsaOrder;
    for (uint32_t bit : kAlsaSpeakerOrder)
        if (table.channelMask & bit)
            alsaOrder.push_back(bit);
    if (alsaOrder.size() != channels)
        abort();

    // Exactly as large as the block, so that ASan sees any access past its end.
    int16_t* block = static_cast<int16_t*>(malloc(sizeof(int16_t) * channels * frames));
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            block[f * channels + c] = static_cast<int16_t>(f * 64 + bitIndex(hostOrder[c]));
    if (table.reorder)
        table.reorder(block, frames);
    for (unsigned f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            if (block[f * channels + c] != static_cast<int16_t>(f * 64 + bitIndex(alsaOrder[c]))) {
                fprintf(stderr, "layout %d frame %u channel %u holds the wrong speaker\n", layout, f, c);
                abort();
            }
    free(block);
}

char* g_Trace = nullptr;
size_t g_TraceSize = 0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The device object traces every parse on stdout; keep the line for the check.
    stdout = open_memstream(&g_Trace, &g_TraceSize);
    return stdout ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned frames = 1 + data[0] % 16;
    // The host hands a C string: the id ends at the first NUL.
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::string id(text, strnlen(text, size - 1));

    fseeko(stdout, 0, SEEK_SET);
    DeviceBase device(id, 7, nullptr);
    fflush(stdout);

    const Parsed want = expectedParse(id);
    if (device.m_DeviceId != id || device.m_PcmName != want.pcmName || device.m_Layout != want.layout ||
        device.m_Owner != 7 || device.m_Pcm != nullptr) {
        fprintf(stderr, "id '%s': PCM '%s' layout %d, expected PCM '%s' layout %d\n", id.c_str(),
                device.m_PcmName.c_str(), device.m_Layout, want.pcmName.c_str(), want.layout);
        abort();
    }
    const std::string trace = "AA " + want.pcmName + " " + std::to_string(want.layout) + "\n";
    if (g_TraceSize != trace.size() || memcmp(g_Trace, trace.data(), trace.size()) != 0) {
        fprintf(stderr, "id '%s': trace line differs\n", id.c_str());
        abort();
    }
    if (device.m_Layout != kNoLayout)
        checkReorder(device.m_Layout, frames);
    return 0;
}
