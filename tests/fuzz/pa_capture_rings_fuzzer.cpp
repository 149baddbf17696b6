// The capture and echo rings of a pulse capture device against a model of two queues of
// numbered frames. The server decides how much arrives and when (any fragment size, odd byte
// counts, fragments larger than a ring, echo that stops and restarts), so random sequences of
// the events the callbacks produce must deliver to the host exactly the frames the model
// says, oldest first and in one piece across the ring's end, with the reserve, the echo pacing
// and both trim windows as specified, also when the copy of a wrapped block cannot be
// allocated.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "pa_capture_rings.h"

namespace {

const int32_t kCapacity = 4800;  // frames of either ring
const int32_t kReserve = 480;
const int32_t kMaxWithoutEcho = 10;
const int32_t kWindow = 400;
const int32_t kTrimStart = 200;
const int32_t kNoMinimum = 1000000;

[[noreturn]] void fail(const char* what, unsigned step)
{
    fprintf(stderr, "step %u: %s\n", step, what);
    abort();
}

// Captured samples are numbered from 0; echo frames too, each channel of a frame encoding the
// number its own way.
int16_t captureSample(uint64_t n) { return static_cast<int16_t>(n * 5 + 1); }
int16_t echoSample(uint64_t n, int channel) { return static_cast<int16_t>(n * 7 + channel * 0x1234); }

struct Delivery {
    std::vector<int16_t> captured;
    bool hasEcho = false;
    int32_t echoOwner = 0;
    std::vector<int16_t> echo;
};

class Rings : public CaptureRings {
public:
    bool m_FailCopies = false;
    int m_EchoChannels = 0;
    std::vector<Delivery> m_Deliveries;

protected:
    void deliverToHost(const int16_t* samples, int32_t count, const kivsoundbackend_captureParams* echo) override
    {
        Delivery d;
        d.captured.assign(samples, samples + count);
        if (echo) {
            d.hasEcho = true;
            d.echoOwner = echo->owner;
            d.echo.assign(echo->samples, echo->samples + static_cast<size_t>(echo->sampleCount) * m_EchoChannels);
        }
        m_Deliveries.push_back(std::move(d));
    }
    void* allocateCopy(size_t bytes) override { return m_FailCopies ? nullptr : CaptureRings::allocateCopy(bytes); }
};

// The same device as two queues of frame numbers, with the counters the rules need.
struct Model {
    std::deque<uint64_t> ring, echo;
    uint64_t nextCapture = 0, nextEcho = 0;
    int32_t ringReadPos = 0, echoReadPos = 0;
    bool echoActive = false, pacingOff = false;
    int32_t withoutEcho = 0;
    int32_t ringTrim = kTrimStart, ringMin = kNoMinimum, echoTrim = kTrimStart, echoMin = kNoMinimum;

    void dropRing(int32_t n)
    {
        for (int32_t i = 0; i < n; ++i)
            ring.pop_front();
        ringReadPos = (ringReadPos + std::max(n, 0)) % kCapacity;
    }
    // The capture trim window: what stayed above the reserve through a whole window goes.
    void trackRing()
    {
        ringMin = std::min<int32_t>(ringMin, ring.size());
        if (++ringTrim > kWindow) {
            if (ringMin - kReserve > 0)
                dropRing(ringMin - kReserve);
            ringMin = kNoMinimum;
            ringTrim = 0;
        }
    }
    void dropEcho(int32_t n, bool track)
    {
        for (int32_t i = 0; i < n; ++i)
            echo.pop_front();
        echoReadPos = (echoReadPos + std::max(n, 0)) % kCapacity;
        if (!track)
            return;
        echoMin = std::min<int32_t>(echoMin, echo.size());
        if (++echoTrim > kWindow) {
            if (echoMin > 0)
                dropEcho(echoMin, false);
            echoTrim = 0;
            echoMin = kNoMinimum;
        }
    }
};

void checkState(const Rings& r, const Model& m, unsigned step)
{
    if (r.m_RingFrames != static_cast<int32_t>(m.ring.size()) || r.m_RingReadPos != m.ringReadPos)
        fail("capture ring fill or position differs", step);
    if (r.m_EchoFrames != static_cast<int32_t>(m.echo.size()) || r.m_EchoReadPos != m.echoReadPos)
        fail("echo ring fill or position differs", step);
    if (r.m_EchoPacingOff != m.pacingOff || r.m_CapturesWithoutEcho != m.withoutEcho)
        fail("echo pacing differs", step);
    if (r.m_RingTrimCount != m.ringTrim || r.m_RingMinFill != m.ringMin || r.m_EchoTrimCount != m.echoTrim ||
        r.m_EchoMinFill != m.echoMin)
        fail("trim window differs", step);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    Rings rings;
    Model model;
    // 0: no echo association; otherwise the sink's channel count.
    const int echoChannels = in.ConsumeIntegralInRange<int>(0, 8);
    if (echoChannels > 0) {
        rings.m_EchoChannelCount = echoChannels;
        rings.resizeEchoRing(echoChannels);
        rings.m_EchoAssociation = in.ConsumeIntegralInRange<int32_t>(1, 3);
    }
    rings.m_EchoChannels = echoChannels;

    for (unsigned step = 0; in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0:
        case 1: {  // a capture read callback: store, deliver, trim
            // Mostly fragments of a few ms; sometimes up to twice the ring, odd sizes included.
            const size_t bytes = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 2000)
                                                  : in.ConsumeIntegralInRange<size_t>(0, 2 * 9600 + 3);
            std::vector<int16_t> fragment(bytes / 2 + 1);
            for (size_t i = 0; i < fragment.size(); ++i)
                fragment[i] = captureSample(model.nextCapture + i);
            rings.storeNewSamples(fragment.data(), bytes);
            const int32_t kept = static_cast<int32_t>(std::min<size_t>(bytes, 9600) / 2);
            const int32_t overflow = static_cast<int32_t>(model.ring.size()) + kept - kCapacity;
            if (overflow > 0)
                model.dropRing(overflow);
            for (int32_t i = 0; i < kept; ++i)
                model.ring.push_back(model.nextCapture + i);
            model.nextCapture += bytes / 2 + 1;  // what was cut off is never seen again
            checkState(rings, model, step);

            const size_t deliveries = rings.m_Deliveries.size();
            rings.deliverStoredSamples();
            int32_t count = static_cast<int32_t>(model.ring.size()) - kReserve;
            bool delivers = count > 0;
            if (delivers && model.echoActive && !model.pacingOff) {
                if (++model.withoutEcho > kMaxWithoutEcho)
                    model.pacingOff = true;
                else
                    count = std::min<int32_t>(count, model.echo.size());
            }
            delivers = count > 0;
            if (!delivers) {
                if (rings.m_Deliveries.size() != deliveries)
                    fail("a delivery that the rules hold back", step);
            } else {
                if (rings.m_FailCopies && model.ringReadPos + count > kCapacity)
                    count = kCapacity - model.ringReadPos;
                int32_t echoCount = std::min<int32_t>(count, model.echo.size());
                if (rings.m_FailCopies && echoCount > 0 && model.echoReadPos + echoCount > kCapacity)
                    echoCount = kCapacity - model.echoReadPos;
                if (rings.m_Deliveries.size() != deliveries + 1)
                    fail("exactly one delivery expected", step);
                const Delivery& d = rings.m_Deliveries.back();
                if (d.captured.size() != static_cast<size_t>(count))
                    fail("wrong number of captured samples", step);
                for (int32_t i = 0; i < count; ++i)
                    if (d.captured[i] != captureSample(model.ring[i]))
                        fail("captured samples out of order", step);
                if (d.hasEcho != (echoCount > 0))
                    fail("echo record present when it must not be, or missing", step);
                if (d.hasEcho) {
                    if (d.echoOwner != rings.m_EchoAssociation ||
                        d.echo.size() != static_cast<size_t>(echoCount) * echoChannels)
                        fail("wrong echo record", step);
                    for (int32_t f = 0; f < echoCount; ++f)
                        for (int c = 0; c < echoChannels; ++c)
                            if (d.echo[static_cast<size_t>(f) * echoChannels + c] != echoSample(model.echo[f], c))
                                fail("echo frames out of order", step);
                    model.dropEcho(echoCount, true);
                }
                model.dropRing(count);
            }
            checkState(rings, model, step);

            rings.trackRingFill();
            model.trackRing();
            rings.m_Deliveries.clear();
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
            const size_t frames = bytes / frameBytes + 1;
            std::vector<int16_t> fragment(frames * echoChannels);
            for (size_t f = 0; f < frames; ++f)
                for (int c = 0; c < echoChannels; ++c)
                    fragment[f * echoChannels + c] = echoSample(model.nextEcho + f, c);
            rings.m_CapturesWithoutEcho = 0;
            rings.m_EchoActive = true;
            rings.storeEchoSamples(fragment.data(), bytes);
            model.withoutEcho = 0;
            model.echoActive = true;
            const int32_t kept = static_cast<int32_t>(std::min(bytes, ringBytes) / frameBytes);
            const int32_t overflow = static_cast<int32_t>(model.echo.size()) + kept - kCapacity;
            if (overflow > 0)
                model.dropEcho(overflow, false);
            for (int32_t f = 0; f < kept; ++f)
                model.echo.push_back(model.nextEcho + f);
            model.nextEcho += frames;
            break;
        }
        case 4:  // the echo stream (re)became ready
            if (echoChannels == 0)
                break;
            rings.m_EchoTrimCount = CaptureRings::kTrimStart;
            rings.m_EchoPacingOff = false;
            rings.m_CapturesWithoutEcho = 0;
            model.echoTrim = kTrimStart;
            model.pacingOff = false;
            model.withoutEcho = 0;
            break;
        case 5:  // memory for the copy of a wrapped block runs out, or comes back
            rings.m_FailCopies = !rings.m_FailCopies;
            break;
        case 6:  // several capture deliveries in a row without new data
            for (int i = in.ConsumeIntegralInRange<int>(1, 20); i > 0; --i) {
                rings.trackRingFill();
                model.trackRing();
            }
            break;
        }
        checkState(rings, model, step);
    }
    return 0;
}
