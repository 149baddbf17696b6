// The capture and echo rings of a pulse capture device under whatever the server and the delay
// reports can bring: fragments of any size (odd byte counts, larger than a ring, holes without
// data) arriving on time, late or after a stall, echo that stops and restarts, offset estimates
// of any value, on a graph server or not, realignments, pairings dropped, failing copies of
// wrapped blocks. Frames are numbered, so every delivery is checked where it stands: captured
// samples oldest first, none twice, the reserve kept; while unpaired a null echo; once paired
// exactly one echo frame per captured frame, each either silence or the frame the offset names
// (the first of a block may repeat after a backward slip), and the echo frames moving on in
// order.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "pa_capture_rings.h"

namespace {

const int32_t kCapacity = 4800;  // frames of either ring
const int32_t kReserve = 480;
const int64_t kWrap = 32767;

[[noreturn]] void fail(const char* what, unsigned step)
{
    fprintf(stderr, "step %u: %s\n", step, what);
    abort();
}

// Captured frame n carries n modulo 32767 plus 1, echo frame n the same in its first channel
// (and n / 32767 + 1 in the others): a zero is silence, a hole's or the pairing's.
int16_t numbered(int64_t n) { return static_cast<int16_t>(n % kWrap + 1); }

class Rings : public CaptureRings {
public:
    bool m_FailCopies = false;
    int m_EchoChannels = 0;
    unsigned m_Step = 0;
    int64_t m_LastCaptured = -1;  // the newest captured frame delivered
    int64_t m_LastEcho = -1;      // the newest echo frame delivered
    int64_t m_LastOffset = 0;
    bool m_WasPaired = false;
    size_t m_Deliveries = 0;

protected:
    void deliverToHost(const int16_t* samples, int32_t count, const kivsoundbackend_captureParams* echo) override
    {
        ++m_Deliveries;
        if (count <= 0 || count > kCapacity - kReserve)
            fail("a delivery of an impossible size", m_Step);
        // The block starts at the oldest frame held: the ring drops it after this call.
        const int64_t first = m_CaptureIndex - m_RingFrames;
        if (first <= m_LastCaptured)
            fail("captured frames delivered twice or out of order", m_Step);
        for (int32_t i = 0; i < count; ++i)
            if (samples[i] != 0 && samples[i] != numbered(first + i))
                fail("captured samples out of order", m_Step);
        m_LastCaptured = first + count - 1;
        if (!m_Paired) {
            if (echo)
                fail("an echo record while unpaired", m_Step);
            m_WasPaired = false;
            return;
        }
        if (!echo || echo->sampleCount != count || !echo->samples || echo->owner != m_EchoAssociation)
            fail("a paired delivery without an echo frame for every captured frame", m_Step);
        const bool moved = !m_WasPaired || m_EchoOffset != m_LastOffset;
        for (int32_t i = 0; i < count; ++i) {
            const int16_t* frame = echo->samples + static_cast<size_t>(i) * m_EchoChannels;
            if (frame[0] == 0)
                continue;  // silence: not there (yet), or a hole
            const int64_t j = first + i + m_EchoOffset;
            const bool repeated = i == 0 && frame[0] == numbered(j + 1);
            if (frame[0] != numbered(j) && !repeated)
                fail("an echo frame that the offset does not name", m_Step);
            for (int c = 1; c < m_EchoChannels; ++c)
                if (frame[c] != static_cast<int16_t>((repeated ? j + 1 : j) / kWrap + 1))
                    fail("echo channels mixed up", m_Step);
            if (!moved && !repeated && j <= m_LastEcho)
                fail("echo frames delivered twice or out of order", m_Step);
            m_LastEcho = std::max(m_LastEcho, repeated ? j + 1 : j);
        }
        m_LastOffset = m_EchoOffset;
        m_WasPaired = true;
    }
    void* allocateCopy(size_t bytes) override { return m_FailCopies ? nullptr : CaptureRings::allocateCopy(bytes); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Rings rings;
    // 0: no echo association; otherwise the sink's channel count.
    const int echoChannels = in.ConsumeIntegralInRange<int>(0, 8);
    if (echoChannels > 0) {
        rings.m_EchoChannelCount = echoChannels;
        rings.resizeEchoRing(echoChannels);
        rings.m_EchoAssociation = in.ConsumeIntegralInRange<int32_t>(1, 3);
    }
    rings.m_EchoChannels = echoChannels;
    // PipeWire's first pairing comes from the streams' arrival times, PulseAudio's from the
    // reports alone.
    rings.setGraphServer(in.ConsumeBool());
    int64_t nextCapture = 0, nextEcho = 0;
    // The monotonic clock of the arrivals, in frames: on time, late or stalled.
    int64_t clock = 0;
    auto arrival = [&in, &clock]() {
        clock += in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(0, 2000)
                                  : in.ConsumeIntegralInRange<int64_t>(0, 200000);
        return clock;
    };

    for (unsigned step = 0; in.remaining_bytes() > 0; ++step) {
        rings.m_Step = step;
        switch (in.ConsumeIntegralInRange<int>(0, 8)) {
        case 0:
        case 1: {  // a capture read callback: store, deliver, trim
            // Mostly fragments of a few ms; sometimes up to twice the ring, odd sizes included.
            const size_t bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 2000)
                                                  : in.ConsumeIntegralInRange<size_t>(0, 2 * 9600 + 3);
            const bool hole = in.ConsumeIntegralInRange<int>(0, 15) == 0;
            std::vector<int16_t> fragment(bytes / 2 + 1);
            for (size_t i = 0; i < fragment.size(); ++i)
                fragment[i] = numbered(nextCapture + static_cast<int64_t>(i));
            rings.storeNewSamples(hole ? nullptr : fragment.data(), bytes);
            nextCapture += static_cast<int64_t>(bytes / 2);
            if (rings.m_CaptureIndex != nextCapture)
                fail("captured frames miscounted", step);
            rings.captureArrived(arrival());
            rings.deliverStoredSamples();
            rings.trackRingFill();
            if (rings.m_RingFrames < 0 || rings.m_RingFrames > kCapacity)
                fail("capture ring fill out of bounds", step);
            if (!rings.m_EchoPacingOff && rings.m_RingFrames > kReserve && !rings.m_Paired && !rings.m_FailCopies)
                fail("an unpaired delivery held back", step);
            break;
        }
        case 2:
        case 3: {  // an echo read callback of a running capture device
            if (echoChannels == 0)
                break;
            const size_t frameBytes = 2 * static_cast<size_t>(echoChannels);
            const size_t ringBytes = frameBytes * kCapacity;
            const size_t bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 3000)
                                                  : in.ConsumeIntegralInRange<size_t>(0, 2 * ringBytes + 5);
            const bool hole = in.ConsumeIntegralInRange<int>(0, 15) == 0;
            const size_t frames = bytes / frameBytes + 1;
            std::vector<int16_t> fragment(frames * echoChannels);
            for (size_t f = 0; f < frames; ++f) {
                const int64_t n = nextEcho + static_cast<int64_t>(f);
                fragment[f * echoChannels] = numbered(n);
                for (int c = 1; c < echoChannels; ++c)
                    fragment[f * echoChannels + c] = static_cast<int16_t>(n / kWrap + 1);
            }
            rings.m_CapturesWithoutEcho = 0;
            rings.m_EchoActive = true;
            rings.m_EchoPacingOff = false;
            rings.storeEchoSamples(hole ? nullptr : fragment.data(), bytes);
            nextEcho += static_cast<int64_t>(bytes / frameBytes);
            if (rings.m_EchoIndex != nextEcho || rings.m_EchoFrames < 0 || rings.m_EchoFrames > kCapacity)
                fail("echo frames miscounted", step);
            rings.echoArrived(arrival());
            break;
        }
        case 4:  // the echo stream recorded while capture did not run
            if (echoChannels == 0)
                break;
            {
                const size_t bytes = in.ConsumeIntegralInRange<size_t>(0, 20000);
                rings.skipEchoFrames(bytes);
                nextEcho += static_cast<int64_t>(bytes / (2 * static_cast<size_t>(echoChannels)));
            }
            break;
        case 5: {  // an offset estimate from the delay reports: near the last one, or anything
            if (echoChannels == 0)
                break;
            const double base = static_cast<double>(rings.m_EchoIndex - rings.m_CaptureIndex);
            const double estimate = in.ConsumeBool() ? base + in.ConsumeIntegralInRange<int>(-400, 400)
                                                     : in.ConsumeFloatingPointInRange<double>(-1e6, 1e6);
            rings.observeEchoOffset(estimate);
            break;
        }
        case 6:
            if (in.ConsumeBool())
                rings.requestRealignment("fuzz");
            else
                rings.resetPairing();
            break;
        case 7:  // memory for the copy of a wrapped block runs out, or comes back
            rings.m_FailCopies = !rings.m_FailCopies;
            break;
        case 8:  // several capture deliveries in a row without new data
            for (int i = in.ConsumeIntegralInRange<int>(1, 20); i > 0; --i) {
                rings.deliverStoredSamples();
                rings.trackRingFill();
            }
            break;
        }
    }
    return 0;
}
