/*
 * Maps a layout index to its ALSA name, channel count, mask and in-place reorder function. The
 * reorders permute only channels 2 to 5, so 0 and 1 stay put.
 */
#include "surround_layout.h"

#include "../kiv_assert.h"

namespace {

// Exchanges c2<->c4 and c3<->c5 of every frame; channels 6 and 7, if any, stay.
void swapCentreAndRearPairs(int16_t* samples, unsigned frames, unsigned channelsPerFrame)
{
    // Frame 0 1 2 3 4 5 becomes 0 1 4 5 2 3.
    for (unsigned i = 0; i < frames; ++i, samples += channelsPerFrame) {
        const int16_t c2 = samples[2];
        const int16_t c3 = samples[3];
        samples[2] = samples[4];
        samples[3] = samples[5];
        samples[4] = c2;
        samples[5] = c3;
    }
}

// Entry order is the index; each mask has as many bits set as the entry has channels.
const SurroundLayout kLayouts[kSurroundLayoutCount] = {
    {"surround40", 4, 0x33, nullptr},
    {"surround41", 5, 0x3b, &reorderSurround41},
    {"surround50", 5, 0x37, &reorderSurround41},
    {"surround51", 6, 0x3f, &reorderSurround51},
    {"surround71", 8, 0x63f, &reorderSurround71},
};

} // namespace

void reorderSurround41(int16_t* samples, unsigned frames)
{
    // Rotates the last three: 0 1 2 3 4 becomes 0 1 3 4 2.
    for (unsigned i = 0; i < frames; ++i, samples += 5) {
        const int16_t c2 = samples[2];
        samples[2] = samples[3];
        samples[3] = samples[4];
        samples[4] = c2;
    }
}

void reorderSurround51(int16_t* samples, unsigned frames)
{
    swapCentreAndRearPairs(samples, frames, 6);
}

// The same pair swap as reorderSurround51, over eight-channel frames.
void reorderSurround71(int16_t* samples, unsigned frames)
{
    swapCentreAndRearPairs(samples, frames, 8);
}

const SurroundLayout& surroundLayout(int32_t layout)
{
    KIV_ASSERT(layout >= 0 && layout < kSurroundLayoutCount);
    return kLayouts[layout];
}

unsigned requestedChannels(int32_t layout)
{
    // kNoSurroundLayout is one past the table, so it must be caught before surroundLayout asserts
    // on it.
    return layout == kNoSurroundLayout ? 2 : surroundLayout(layout).channels;
}
