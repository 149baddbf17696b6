#ifndef ALSA_SURROUND_LAYOUT_H
#define ALSA_SURROUND_LAYOUT_H

#include <stdint.h>

// Turns host channel order (ascending mask bits) into the order ALSA's surround PCMs take,
// in place, frame by frame.
typedef void (*ReorderFunction)(int16_t* samples, unsigned frames);

// Five channels: the host's third channel (centre or LFE) moves behind the rear pair.
void reorderSurround41(int16_t* samples, unsigned frames);
// Six channels: the centre/LFE pair and the rear pair change places.
void reorderSurround51(int16_t* samples, unsigned frames);
// The same swap on eight-channel frames; a separate function because a reorder function is
// given only the frame count, so it must know its frame width itself.
void reorderSurround71(int16_t* samples, unsigned frames);

struct SurroundLayout {
    const char* name;        // as it appears in a device id
    unsigned channels;       // channels requested from ALSA
    uint32_t channelMask;    // reported to the host
    ReorderFunction reorder; // null: the block is played as the host wrote it
};

// Index of a device without a surround layout in m_Layout.
const int32_t kNoSurroundLayout = 5;
const int32_t kSurroundLayoutCount = 5;

// The layouts by m_Layout, 0 to kSurroundLayoutCount - 1.
const SurroundLayout& surroundLayout(int32_t layout);

// Channels to ask for: the layout's, or a stereo pair without one.
unsigned requestedChannels(int32_t layout);

#endif
