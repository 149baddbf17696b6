// The echo buffer under any sequence of stores, reads, playback recoveries and capture
// resynchronisations, with any time stamps (missing, jittered, jumping). Whatever the stamps
// make of the pairing, the copy must honour it: every frame of a block is the stored frame
// that the reader's pairing names (first capture frame + offset + position), or silence when
// the ring no longer (or not yet) holds it or a recovery invalidated it; a paired reader never
// gets a short or null block again; the pairing moves between blocks by at most one frame
// unless the reader counts a realignment.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "echo_buffer.h"

namespace {

// Every sample of a frame encodes the frame's sequence number, differently per channel, so
// that a frame from the wrong place or with its channels mixed up is told apart; no stored
// frame is all zero, so silence is told apart too.
int16_t sampleOf(uint64_t sequence, unsigned channel)
{
    return static_cast<int16_t>(static_cast<uint16_t>((sequence * 3 + channel * 0x2345) % 0xffff + 1));
}

[[noreturn]] void fail(const char* what, unsigned step)
{
    fprintf(stderr, "step %u: %s\n", step, what);
    abort();
}

struct Seen {
    uint32_t realignments = 0;
    uint32_t slips = 0;
    int64_t offset = 0;
    bool paired = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // Mostly small buffers, where the ring wraps quickly; now and then a real 40 ms buffer.
    const unsigned bufferSize =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned>(1, 64) : in.ConsumeIntegralInRange<unsigned>(1, 1920);
    const unsigned channels = in.ConsumeIntegralInRange<unsigned>(1, 8);
    const unsigned rate = in.ConsumeBool() ? 48000 : in.ConsumeIntegralInRange<unsigned>(8000, 96000);
    EchoBuffer echo(bufferSize, 2 * channels, rate);
    const std::string readers[] = {"hw:0,0", "hw:1,0", "plughw:2,1"};
    std::map<std::string, Seen> seen;
    uint64_t validFrom = 0;
    // A time base both sides mostly keep to, so that pairings do form.
    double playClock = 100.0;
    double captureClock = 100.0;

    for (unsigned step = 0; in.remaining_bytes() > 0; ++step) {
        const std::string& reader = readers[in.ConsumeIntegralInRange<int>(0, 2)];
        auto stamp = [&](double& clock, unsigned frames) {
            const double at = clock;
            clock += frames / static_cast<double>(rate);
            switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: return EchoBuffer::kNoTime;
            case 1: return at + in.ConsumeIntegralInRange<int>(-200, 200) * 0.001;  // a jump
            default: return at + in.ConsumeIntegralInRange<int>(-20, 20) * 0.0001;  // jitter
            }
        };
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
        case 1:
        case 2: {  // the render thread stores one block
            const unsigned frames = in.ConsumeIntegralInRange<unsigned>(0, bufferSize);
            const uint64_t base = echo.framesWritten();
            std::vector<int16_t> block(static_cast<size_t>(frames) * channels);
            for (unsigned f = 0; f < frames; ++f)
                for (unsigned c = 0; c < channels; ++c)
                    block[static_cast<size_t>(f) * channels + c] = sampleOf(base + f, c);
            kivsoundbackend_playbackParams params = {};
            params.samples = block.data();
            params.sampleCount = static_cast<int32_t>(frames);
            echo.storeNewSamples(&params, stamp(playClock, frames));
            break;
        }
        case 3:
        case 4:
        case 5: {  // a capture thread asks for the echo of one block
            const unsigned wanted = in.ConsumeIntegralInRange<unsigned>(0, 2 * bufferSize + 1);
            kivsoundbackend_captureParams params;
            params.owner = 1;
            params.samples = reinterpret_cast<int16_t*>(&params);  // must be overwritten
            params.sampleCount = -1;
            // Now and then the captured block too, holding what was stored some frames away, so
            // that the search for the echo across a discontinuity finds matches and misses.
            std::vector<int16_t> mic;
            kivsoundbackend_captureParams captured = {1, nullptr, 0};
            const unsigned micChannels = in.ConsumeIntegralInRange<unsigned>(0, 2);
            if (micChannels > 0) {
                const EchoBuffer::CaptureReadInfo* known = echo.reader(reader);
                const uint64_t firstCaptured = known ? known->m_CaptureFrames : 0;
                const int64_t away = in.ConsumeIntegralInRange<int64_t>(-4000, 4000);
                mic.resize(static_cast<size_t>(wanted) * micChannels);
                for (unsigned f = 0; f < wanted; ++f)
                    for (unsigned c = 0; c < micChannels; ++c)
                        mic[static_cast<size_t>(f) * micChannels + c] =
                            sampleOf(static_cast<uint64_t>(static_cast<int64_t>(firstCaptured + f) + away), 0);
                captured.samples = mic.data();
                captured.sampleCount = static_cast<int32_t>(wanted);
            }
            echo.getSamples(reader, &params, wanted, stamp(captureClock, wanted), EchoBuffer::kNoTime,
                            micChannels > 0 ? &captured : nullptr, micChannels);
            const EchoBuffer::CaptureReadInfo* info = echo.reader(reader);
            if (!info)
                fail("a read creates its reader", step);
            if (params.owner != 1)
                fail("the owner field was touched", step);
            if ((params.sampleCount == 0) != (params.samples == nullptr))
                fail("a block must come exactly when there are frames", step);
            Seen& before = seen[reader];
            if (info->m_WasAligned && wanted > 0 && params.sampleCount != static_cast<int32_t>(wanted))
                fail("a paired reader got a short or null block", step);
            if (!info->m_WasAligned && params.sampleCount != 0)
                fail("echo before the first pairing", step);
            if (before.paired && info->m_Aligned && info->m_Realignments == before.realignments) {
                const int64_t moved = info->m_Offset - before.offset;
                if (moved < -1 || moved > 1 || (moved != 0) != (info->m_Slips != before.slips))
                    fail("the pairing moved by more than a slip", step);
            }
            const uint64_t written = echo.framesWritten();
            const uint64_t oldest = std::max(written - std::min<uint64_t>(written, echo.ringFrames()), validFrom);
            const int64_t first = static_cast<int64_t>(info->m_CaptureFrames - wanted) + info->m_Offset;
            for (int32_t f = 0; f < params.sampleCount; ++f) {
                const int64_t sequence = first + f;
                const bool held = info->m_Aligned && sequence >= static_cast<int64_t>(oldest) &&
                                  sequence < static_cast<int64_t>(written);
                for (unsigned c = 0; c < channels; ++c) {
                    const int16_t expected = held ? sampleOf(static_cast<uint64_t>(sequence), c) : 0;
                    if (params.samples[static_cast<size_t>(f) * channels + c] != expected)
                        fail(held ? "echo frame is not the paired frame" : "a frame not held must be silence", step);
                }
            }
            free(params.samples);
            before.paired = info->m_Aligned;
            before.realignments = info->m_Realignments;
            before.slips = info->m_Slips;
            before.offset = info->m_Offset;
            break;
        }
        case 6:  // a capture overrun resynchronises its reader
            echo.resyncCapture(reader);
            seen[reader].paired = false;
            break;
        case 7:  // the playback device recovered from an xrun
            echo.reset();
            validFrom = echo.framesWritten();
            break;
        }
    }
    return 0;
}
