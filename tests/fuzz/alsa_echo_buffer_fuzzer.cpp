// The echo buffer against a model that knows frames only by their sequence number: the writer
// has written `written` frames, the newest `pending` of them are held back, and each reader
// waits for the frames from `next` on, `available` of them released. Random geometries and
// random sequences of stores (up to the PCM buffer size), reads, resynchronisations and resets
// must give every reader exactly the frames the model says, in order, and the same overrun
// counts.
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

const int32_t kOverrunsBeforeResync = 50;

struct ModelReader {
    uint64_t next = 0;
    unsigned available = 0;
    int32_t overruns = 0;
};

class Model {
public:
    Model(unsigned bufferSize, unsigned period) : m_BufferSize(bufferSize), m_Delay(std::min(period, bufferSize)) {}

    void store(unsigned frames)
    {
        if (frames == 0)
            return;
        m_Written += frames;
        m_Pending += frames;
        if (m_Pending <= m_Delay)
            return;
        const unsigned released = m_Pending - m_Delay;
        m_Pending = m_Delay;
        for (auto& entry : m_Readers) {
            ModelReader& r = entry.second;
            r.available += released;
            if (r.available <= m_BufferSize)
                continue;
            if (++r.overruns > kOverrunsBeforeResync) {
                r.overruns = 0;
                resync(entry.first);
                continue;
            }
            r.next += r.available - m_BufferSize;
            r.available = m_BufferSize;
        }
    }
    // Returns the sequence number of the first frame handed out and sets count.
    uint64_t read(const std::string& id, unsigned wanted, unsigned* count)
    {
        *count = 0;
        auto it = m_Readers.find(id);
        if (it == m_Readers.end()) {
            resync(id);
            return 0;
        }
        ModelReader& r = it->second;
        *count = std::min(wanted, r.available);
        const uint64_t first = r.next;
        r.next += *count;
        r.available -= *count;
        return first;
    }
    void resync(const std::string& id)
    {
        ModelReader& r = m_Readers[id];
        r.available = 0;
        r.next = m_Written - m_Pending;
    }
    void reset()
    {
        m_Pending = 0;
        for (auto& entry : m_Readers) {
            entry.second.available = 0;
            entry.second.next = m_Written;
        }
    }
    int32_t overruns(const std::string& id) const
    {
        auto it = m_Readers.find(id);
        return it == m_Readers.end() ? -1 : it->second.overruns;
    }
    uint64_t written() const { return m_Written; }

private:
    const unsigned m_BufferSize;
    const unsigned m_Delay;
    uint64_t m_Written = 0;
    unsigned m_Pending = 0;
    std::map<std::string, ModelReader> m_Readers;
};

// Every sample of a frame encodes the frame's sequence number, differently per channel, so
// that a frame from the wrong place or with its channels mixed up is told apart.
int16_t sampleOf(uint64_t sequence, unsigned channel)
{
    return static_cast<int16_t>(static_cast<uint16_t>(sequence * 3 + channel * 0x2345));
}

[[noreturn]] void fail(const char* what, unsigned step)
{
    fprintf(stderr, "step %u: %s\n", step, what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    // Mostly small rings, where wraps, overruns and resyncs come quickly; now and then the
    // size of a real 40 ms buffer.
    const unsigned bufferSize =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<unsigned>(1, 64) : in.ConsumeIntegralInRange<unsigned>(1, 4096);
    const unsigned channels = in.ConsumeIntegralInRange<unsigned>(1, 8);
    const unsigned period = in.ConsumeIntegralInRange<unsigned>(1, 2 * bufferSize);
    const unsigned frameBytes = 2 * channels;

    EchoBuffer echo(bufferSize, frameBytes, period);
    Model model(bufferSize, period);
    const std::string readers[] = {"hw:0,0", "hw:1,0", "plughw:2,1", "rig_mic"};

    for (unsigned step = 0; in.remaining_bytes() > 0; ++step) {
        const std::string& reader = readers[in.ConsumeIntegralInRange<int>(0, 3)];
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
        case 1: {  // the render thread stores one block
            const unsigned frames = in.ConsumeIntegralInRange<unsigned>(0, bufferSize);
            std::vector<int16_t> block(static_cast<size_t>(frames) * channels);
            for (unsigned f = 0; f < frames; ++f)
                for (unsigned c = 0; c < channels; ++c)
                    block[static_cast<size_t>(f) * channels + c] = sampleOf(model.written() + f, c);
            kivsoundbackend_playbackParams params = {};
            params.samples = block.data();
            params.sampleCount = static_cast<int32_t>(frames);
            echo.storeNewSamples(&params);
            model.store(frames);
            break;
        }
        case 2:
        case 3: {  // a capture thread asks for the echo of one block
            const unsigned wanted = in.ConsumeIntegralInRange<unsigned>(0, 2 * bufferSize + 1);
            kivsoundbackend_captureParams params;
            params.owner = 1;
            params.samples = reinterpret_cast<int16_t*>(&params);  // must be overwritten
            params.sampleCount = -1;
            echo.getSamples(reader, &params, wanted);
            unsigned count = 0;
            const uint64_t first = model.read(reader, wanted, &count);
            if (params.owner != 1)
                fail("the owner field was touched", step);
            if (params.sampleCount != static_cast<int32_t>(count))
                fail("wrong number of echo frames", step);
            if ((count == 0) != (params.samples == nullptr))
                fail("a block must come exactly when there are frames", step);
            for (unsigned f = 0; f < count; ++f)
                for (unsigned c = 0; c < channels; ++c)
                    if (params.samples[static_cast<size_t>(f) * channels + c] != sampleOf(first + f, c))
                        fail("echo frame out of order", step);
            free(params.samples);
            break;
        }
        case 4:  // a capture overrun resynchronises its reader
            echo.resyncCapture(reader);
            model.resync(reader);
            break;
        case 5:  // the playback device recovered from an xrun
            echo.reset();
            model.reset();
            break;
        }
        for (const std::string& id : readers)
            if (echo.overrunCount(id) != model.overruns(id))
                fail("overrun count differs", step);
    }
    return 0;
}
