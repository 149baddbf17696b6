/*
 * Turns blocks of three audio streams into chirp onsets and derives latency figures from them. The
 * played, captured and echo streams each have their own detector, and feed stores the onsets it
 * finds together with the time given for the block. After the run, one report pairs captured
 * onsets with played ones by time, the other pairs them with echo onsets by frame position. Both
 * only read the stored onsets and pass their figures and a series to the reporting helpers.
 */
#include "loopback_timeline.h"

#include <stdlib.h>

#include "measure.h"

namespace kivbench {

void LoopbackTimeline::feed(OnsetDetector& detector, const int16_t* samples, int channels, int64_t frames,
                            int64_t now, std::vector<Onset>* onsets)
{
    // The three streams share this buffer, so frames left from the previous block must go before
    // the next detector fills it.
    m_Scratch.clear();
    detector.feed(samples, channels, frames, &m_Scratch);
    for (int64_t frame : m_Scratch)
        onsets->push_back({frame, now});
}

void LoopbackTimeline::played(int64_t now, const int16_t* samples, int channels, int64_t frames)
{
    feed(m_Played, samples, channels, frames, now, &m_PlayedOnsets);
}

void LoopbackTimeline::captured(int64_t now, const int16_t* samples, int channels, int64_t frames)
{
    feed(m_Captured, samples, channels, frames, now, &m_CapturedOnsets);
}

void LoopbackTimeline::echo(const int16_t* samples, int channels, int64_t frames, int64_t capturedFrames)
{
    ++m_Blocks;
    if (frames > 0) {
        ++m_EchoBlocks;
        // Echo onsets are matched by frame alone, so their time is left at 0.
        feed(m_Echo, samples, channels, frames, 0, &m_EchoOnsets);
    }
    // An echo of 480 frames for 480 captured counts as full; 240 for 480 counts only as a block
    // with echo.
    if (frames >= capturedFrames)
        ++m_FullEchoBlocks;
}

void LoopbackTimeline::reportRoundTrip(const std::string& figure, const std::string& subject,
                                       const std::string& series) const
{
    // Each captured chirp belongs to the last chirp supplied before it was delivered.
    std::vector<double> latencies;
    std::vector<std::vector<double>> rows;
    int64_t lastOffset = 0;
    int glitches = 0;
    size_t p = 0;
    const int64_t start = m_PlayedOnsets.empty() ? 0 : m_PlayedOnsets.front().time;
    for (const Onset& c : m_CapturedOnsets) {
        // p only moves forward, which relies on both lists being in time order. With chirps
        // supplied at 0 and 100 ms, one delivered at 130 ms moves p to the second and gives 30 ms.
        while (p + 1 < m_PlayedOnsets.size() && m_PlayedOnsets[p + 1].time <= c.time)
            ++p;
        // Skips a chirp delivered before the first one was supplied, and every chirp when nothing
        // was played.
        if (p >= m_PlayedOnsets.size() || m_PlayedOnsets[p].time > c.time)
            continue;
        const double ms = (c.time - m_PlayedOnsets[p].time) / 1e6;
        if (ms > 200)  // a chirp whose successor was lost; not a latency
            continue;
        const int64_t offset = c.frame - m_PlayedOnsets[p].frame;
        // The frame offset between the streams holds steady until samples are lost or inserted, so
        // each change counts once. The first accepted chirp has no predecessor to compare with.
        if (!latencies.empty() && offset != lastOffset)
            ++glitches;
        lastOffset = offset;
        latencies.push_back(ms);
        rows.push_back({(c.time - start) / 1e9, ms});
    }
    const Summary s = summarize(latencies);
    resultDistribution(figure, subject, "latency", s, "ms");
    result(figure, subject, "jitter_sd", s.sd, "ms");
    result(figure, subject, "chirps", static_cast<double>(s.count), "count");
    result(figure, subject, "offset_changes", glitches, "count");
    writeSeries(series, "time_s,latency_ms", rows);
}

void LoopbackTimeline::reportEchoLag(const std::string& figure, const std::string& subject,
                                     const std::string& series) const
{
    // Drift is taken after the first seconds, in which the rings settle.
    const double settle = 5.0;
    std::vector<double> lags, times, settledLags;
    std::vector<std::vector<double>> rows;
    size_t e = 0;
    for (const Onset& c : m_CapturedOnsets) {
        // The echo onset nearest to the captured one, within half a chirp period.
        while (e + 1 < m_EchoOnsets.size() && llabs(m_EchoOnsets[e + 1].frame - c.frame) <= llabs(m_EchoOnsets[e].frame - c.frame))
            ++e;
        if (e >= m_EchoOnsets.size() || llabs(m_EchoOnsets[e].frame - c.frame) > kChirpPeriod / 2)
            continue;
        // Positive when the chirp sits later in the captured stream than in the echo stream.
        const double ms = (c.frame - m_EchoOnsets[e].frame) * 1000.0 / kRate;
        lags.push_back(ms);
        if (c.frame / double(kRate) >= settle) {
            settledLags.push_back(ms);
            times.push_back(c.frame / double(kRate));
        }
        rows.push_back({c.frame / double(kRate), ms});
    }
    const Summary s = summarize(lags);
    resultDistribution(figure, subject, "lag", s, "ms");
    // The times are in seconds, so a slope of 0.01 ms per second is reported as 0.6 ms/min.
    result(figure, subject, "drift", slope(times, settledLags) * 60, "ms/min");
    // Without any echo call m_Blocks is 0, and both shares are reported as 0 instead of dividing
    // by it.
    result(figure, subject, "full_echo_share", m_Blocks ? 100.0 * m_FullEchoBlocks / m_Blocks : 0, "%");
    result(figure, subject, "blocks_with_echo", m_Blocks ? 100.0 * m_EchoBlocks / m_Blocks : 0, "%");
    result(figure, subject, "lag_first", lags.empty() ? 0 : lags.front(), "ms");
    result(figure, subject, "chirps", static_cast<double>(s.count), "count");
    writeSeries(series, "time_s,lag_ms", rows);
}

}  // namespace kivbench
