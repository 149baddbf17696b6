// kivhost loopback: play a probe on one device, capture another with the echo reference of the
// first, and measure round-trip latency, echo-reference lag, lost or repeated samples and CPU
// time; the per-probe figures go to a CSV file and an SVG plot, the streams to WAV files.
#include <stdio.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "commands.h"
#include "echo_pair.h"
#include "json_output.h"
#include "host_audio.h"
#include "interrupt.h"
#include "session.h"
#include "signal_analysis.h"
#include "svg_plot.h"
#include "wav_file.h"

namespace kivhost {

namespace {

// At 48000 Hz this puts a probe every 12000 frames.
const int kProbesPerSecond = 4;  // a round trip must stay below one period (250 ms) to be matched

// User plus system time of the whole process, all threads included, so the host's own work counts
// along with the backend's. 1 s 500000 us of user time and 0 s 250000 us of system time give 1.75.
// Only the difference of two calls is of use here.
double cpuSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What one run produced, for the analysis after the devices are closed.
struct Recording {
    // The samples stay interleaved with all channels; each stream needs its format beside it to be
    // split into frames.
    Format playFormat, captureFormat, echoFormat;
    std::vector<int16_t> captured, echo;
    std::vector<BlockTime> playBlocks, captureBlocks;
    double cpu = 0;
};

// The figures are valid only with their flag: captured for the round trip and its score, echoed
// for the lag and its score. Without it they stay 0, which must not be read as a measured zero.
// echoed is set only on a probe that was captured.
struct ProbeFigures {
    double time = 0;  // seconds since the first probe was handed over
    bool captured = false, echoed = false;
    double roundTripMs = 0, echoLagMs = 0, captureScore = 0, echoScore = 0;
};

std::string milliseconds(const Spread& s)
{
    char text[128];
    snprintf(text, sizeof text, "median %.2f ms, p1 %.2f ms, p99 %.2f ms", s.median, s.p1, s.p99);
    return text;
}

nlohmann::json spreadJson(const Spread& s)
{
    return {{"median_ms", s.median}, {"p1_ms", s.p1}, {"p99_ms", s.p99}};
}

// Finds the chirps in both streams, gives each captured one to the probe it came from, then writes
// the CSV, the plot and the summary. It works on the copied recording, so the devices can be
// closed by then. A probe missing from a whole stream is an error, reported only after the files
// are written.
int analyze(const Recording& run, const ProbeSource& probe, int probes, const std::string& prefix,
            JsonOutput& output)
{
    const int64_t period = probe.period();
    const int playRate = run.playFormat.samplesPerSecond, captureRate = run.captureFormat.samplesPerSecond;
    // Must be the same chirp that runLoopback gave to the ProbeSource, so both make it from the
    // playback rate.
    const std::vector<float> chirp = makeChirp(playRate);
    const std::vector<Detection> inCapture =
        findChirps(run.captured, run.captureFormat.channels, 0, chirp, period);
    const std::vector<Detection> inEcho = findChirps(run.echo, run.echoFormat.channels, 0, chirp, period);

    // The time at which each probe was handed to the backend, worked out from the times of the
    // playback blocks. It has to rise with k, because the matching below does a binary search in
    // it.
    std::vector<double> sent(static_cast<size_t>(probes));
    for (int k = 0; k < probes; ++k)
        sent[static_cast<size_t>(k)] = frameTime(run.playBlocks, probe.probeFrame(k), playRate, false);
    std::vector<ProbeFigures> figures(static_cast<size_t>(probes));
    // Times are shown relative to the first probe. With no probes the loop does not run, so
    // sent[0] is not read.
    for (int k = 0; k < probes; ++k)
        figures[static_cast<size_t>(k)].time = sent[static_cast<size_t>(k)] - sent[0];

    for (const Detection& found : inCapture) {
        // The probe it is: the last one handed over before it was recorded.
        const double recorded = frameTime(run.captureBlocks, found.frame, captureRate, true);
        // The first probe sent after the recording time; the one before it is the match. With
        // probes at 0, 0.25 and 0.5 s and a chirp recorded at 0.31 s, next points at 0.5, the
        // probe is number 1 and the round trip is 60 ms.
        const auto next = std::upper_bound(sent.begin(), sent.end(), recorded);
        // Recorded before the first probe was sent, so it cannot be one of ours; stepping back
        // from begin would also leave the vector.
        if (next == sent.begin())
            continue;
        // Two chirps that fall to the same probe share this entry, and the later one overwrites
        // the figures of the earlier.
        ProbeFigures& figure = figures[static_cast<size_t>(next - sent.begin() - 1)];
        figure.captured = true;
        figure.roundTripMs = (recorded - *(next - 1)) * 1000;
        figure.captureScore = found.score;
        // Its echo: the nearest chirp of the echo reference, which lines up frame for frame.
        const Detection* nearest = nullptr;
        for (const Detection& echo : inEcho) {
            // Less than half a period away, so that a missing echo is not replaced by that of a
            // neighbouring probe: with a period of 12000 frames, the echo must lie within 6000.
            if (llabs(echo.frame - found.frame) < period / 2 &&
                (!nearest || llabs(echo.frame - found.frame) < llabs(nearest->frame - found.frame)))
                nearest = &echo;
        }
        if (nearest) {
            figure.echoed = true;
            // Positive when the reference carries the chirp earlier than the microphone does:
            // frames 50400 and 48000 at 48000 Hz give 2400 frames, or 50 ms.
            figure.echoLagMs = static_cast<double>(found.frame - nearest->frame) * 1000 / captureRate;
            figure.echoScore = nearest->score;
        }
    }

    // Times and values are parallel vectors with one entry per probe found. Probes that were
    // missed are left out, so that their zeros do not pull the statistics down.
    std::vector<double> roundTripTimes, roundTrips, lagTimes, lags;
    for (const ProbeFigures& figure : figures) {
        if (figure.captured) {
            roundTripTimes.push_back(figure.time);
            roundTrips.push_back(figure.roundTripMs);
        }
        if (figure.echoed) {
            lagTimes.push_back(figure.time);
            lags.push_back(figure.echoLagMs);
        }
    }

    const std::string csvPath = prefix + ".csv", svgPath = prefix + ".svg";
    FILE* csv = fopen(csvPath.c_str(), "w");
    if (!csv)
        return reportError("cannot write " + csvPath, kExitUsage);
    fprintf(csv, "probe,time_s,round_trip_ms,echo_lag_ms,capture_score,echo_score\n");
    // Every probe gets a row, found or not, and a missing figure becomes an empty field, so the
    // six columns stay in place. A probe sent at 0.75 s and found nowhere gives 3,0.7500 followed
    // by four empty fields.
    for (size_t k = 0; k < figures.size(); ++k) {
        const ProbeFigures& p = figures[k];
        fprintf(csv, "%zu,%.4f,", k, p.time);
        p.captured ? fprintf(csv, "%.3f,", p.roundTripMs) : fprintf(csv, ",");
        p.echoed ? fprintf(csv, "%.3f,", p.echoLagMs) : fprintf(csv, ",");
        p.captured ? fprintf(csv, "%.3f,", p.captureScore) : fprintf(csv, ",");
        p.echoed ? fprintf(csv, "%.3f\n", p.echoScore) : fprintf(csv, "\n");
    }
    fclose(csv);

    Plot plot{"kivhost loopback: latency and echo-reference lag", "time (s)", "ms", {}};
    PlotSeries roundTripSeries{"round-trip latency", "#1f77b4", {}}, lagSeries{"echo-reference lag", "#d62728", {}};
    // The points keep the time of their probe, so a missed probe leaves a gap in time and does not
    // shift the later points.
    for (size_t i = 0; i < roundTrips.size(); ++i)
        roundTripSeries.points.push_back({roundTripTimes[i], roundTrips[i]});
    for (size_t i = 0; i < lags.size(); ++i)
        lagSeries.points.push_back({lagTimes[i], lags[i]});
    plot.series = {roundTripSeries, lagSeries};
    std::string error;
    if (!writeSvgPlot(svgPath, plot, error))
        return reportError("cannot write " + svgPath + ": " + error, kExitUsage);

    // Length of the capture, not of the run: samples divided by channels give frames, and frames
    // divided by the rate give seconds.
    const double audioSeconds = static_cast<double>(run.captured.size() / run.captureFormat.channels) / captureRate;
    const Glitches captureGlitches = countGlitches(inCapture, period);
    const Glitches echoGlitches = countGlitches(inEcho, period);
    // 0.3 s of processor time over 20 s of audio gives 15 ms per audio second. An empty capture
    // gives 0 instead of a division by zero.
    const double cpuMsPerSecond = audioSeconds > 0 ? run.cpu * 1000 / audioSeconds : 0.0;
    if (output.enabled()) {
        // round_trip and echo_lag start as null and are replaced below only if there is something
        // to summarize, so a reader finds the same keys in every result.
        nlohmann::json out = {
            {"probes", {{"sent", probes}, {"in_capture", roundTrips.size()}, {"in_echo", lags.size()}}},
            {"round_trip", nullptr},
            {"echo_lag", nullptr},
            {"capture_samples", {{"lost", captureGlitches.lost}, {"repeated", captureGlitches.repeated}}},
            {"echo_samples", {{"lost", echoGlitches.lost}, {"repeated", echoGlitches.repeated}}},
            {"cpu_ms_per_audio_second", cpuMsPerSecond},
            {"files", {csvPath, svgPath, prefix + "-capture.wav", prefix + "-echo.wav"}},
        };
        if (!roundTrips.empty())
            out["round_trip"] = spreadJson(spread(roundTripTimes, roundTrips));
        if (!lags.empty()) {
            const Spread lag = spread(lagTimes, lags);
            out["echo_lag"] = spreadJson(lag);
            out["echo_lag"]["drift_ms_per_minute"] = lag.driftPerMinute;
        }
        output.print(out);
    } else {
        printf("probes: %d sent, %zu found in the capture, %zu in the echo reference\n", probes, roundTrips.size(),
               lags.size());
        if (!roundTrips.empty())
            printf("round-trip latency: %s\n", milliseconds(spread(roundTripTimes, roundTrips)).c_str());
        if (!lags.empty()) {
            const Spread lag = spread(lagTimes, lags);
            printf("echo-reference lag: %s, drift %.3f ms/min\n", milliseconds(lag).c_str(), lag.driftPerMinute);
        }
        printf("lost samples: %lld, repeated samples: %lld (echo reference: %lld lost, %lld repeated)\n",
               static_cast<long long>(captureGlitches.lost), static_cast<long long>(captureGlitches.repeated),
               static_cast<long long>(echoGlitches.lost), static_cast<long long>(echoGlitches.repeated));
        printf("cpu time: %.1f ms per audio second\n", cpuMsPerSecond);
        printf("files: %s %s %s-capture.wav %s-echo.wav\n", csvPath.c_str(), svgPath.c_str(), prefix.c_str(),
               prefix.c_str());
    }
    // Checked last, so that the summary and the files are there to show what went wrong. The
    // capture comes first, because the echo is looked up only for captured probes.
    if (roundTrips.empty())
        return reportError("the probe was not found in the capture", kExitFailure);
    if (lags.empty())
        return reportError("the probe was not found in the echo reference", kExitFailure);
    return kExitOk;
}

}  // namespace

int runLoopback(const std::string& backendName, const LoopbackOptions& options)
{
    JsonOutput output(options.json);
    // Outlives the session, which is declared after it and whose backend calls into it.
    HostAudio audio;
    audio.keepBlockTimes(true);
    Session session;
    if (const int exit = startSession(backendName, audio, session))
        return exit;
    Backend& backend = *session.backend;

    EchoPair pair(session, options.playback, options.capture);
    if (const int exit = pair.open())
        return exit;
    Recording run;
    run.playFormat = pair.playFormat;
    run.captureFormat = pair.captureFormat;
    run.echoFormat = pair.echoFormat;

    WavWriter captureWav, echoWav;
    // Opened before the devices start, so a bad prefix fails before any sound is played.
    if (!captureWav.open(options.prefix + "-capture.wav", run.captureFormat.channels,
                         run.captureFormat.samplesPerSecond))
        return reportError("cannot write " + options.prefix + "-capture.wav: " + captureWav.error(), kExitUsage);
    if (!echoWav.open(options.prefix + "-echo.wav", run.echoFormat.channels, run.echoFormat.samplesPerSecond))
        return reportError("cannot write " + options.prefix + "-echo.wav: " + echoWav.error(), kExitUsage);

    const int playRate = run.playFormat.samplesPerSecond;
    const int64_t period = playRate / kProbesPerSecond;
    // Rounded down to whole probes: 2.6 s at 4 per second makes 10.
    const int probes = static_cast<int>(options.seconds * kProbesPerSecond);
    ProbeSource probe(makeChirp(playRate), period, probes);
    audio.setPlayback(&probe, run.playFormat.channels);
    audio.setCapture(run.captureFormat.channels, run.echoFormat.channels);
    // Shows the granted formats, which come from opening the devices and need not be the same for
    // the two directions.
    printf("loopback %s: %s (%d ch, %d Hz) -> %s (%d ch, %d Hz), echo reference %d ch, %d probes\n",
           session.plugin->getInfo()->name, pair.playId().c_str(), run.playFormat.channels, playRate,
           pair.captureId().c_str(), run.captureFormat.channels, run.captureFormat.samplesPerSecond,
           run.echoFormat.channels, probes);
    fflush(stdout);

    // Taken after the setup and the making of the chirp but before the start, so the cost of
    // starting the streams is included.
    const double cpuBefore = cpuSeconds();
    if (const int exit = pair.start())
        return exit;

    // Half a second past the last probe, so that it comes back before the stop.
    const int64_t wanted = probe.probeFrame(probes) + playRate / 2;
    using Clock = std::chrono::steady_clock;
    // Ten seconds more than the probes need, after which a stream that no longer asks for audio
    // ends the loop.
    const auto deadline = Clock::now() + std::chrono::duration<double>(options.seconds + 10);
    std::vector<int16_t> captured, echo;
    // Takes the captured audio under the lock and writes it after releasing it, so that the
    // callbacks do not wait for the disk. It takes the lock itself and must be called without it.
    auto drain = [&] {
        {
            Backend::DspLock lock(backend);
            audio.takeCaptured(captured, echo);
        }
        captureWav.write(captured.data(), captured.size() / run.captureFormat.channels);
        echoWav.write(echo.data(), echo.size() / run.echoFormat.channels);
        // Kept in memory in addition to the files, because analyze searches the whole recording at
        // once.
        run.captured.insert(run.captured.end(), captured.begin(), captured.end());
        run.echo.insert(run.echo.end(), echo.begin(), echo.end());
    };
    int64_t played = 0;
    // Progress is counted in frames played, since the run is over when the last probe has been
    // sent and has had time to return. An interrupt or the deadline ends it sooner.
    while (!interrupted() && played < wanted && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        drain();
        {
            // The playback callback advances this count under the DSP lock, so it is read under it
            // too.
            Backend::DspLock lock(backend);
            played = audio.framesPlayed();
        }
        printNotes(backend);
    }

    const int stopCode = pair.stop();
    // Read right after the stop, so that the last drain and the analysis do not add to the figure;
    // the writing and copying done in the loop are part of it.
    run.cpu = cpuSeconds() - cpuBefore;
    // Fetches the audio delivered between the last round and the stop; without it the end of the
    // recording would be lost.
    drain();
    {
        // The block times are copied out before the devices are closed. The lock has to be
        // released before finalize, which must run without it and after every close.
        Backend::DspLock lock(backend);
        run.playBlocks = audio.playBlocks();
        run.captureBlocks = audio.captureBlocks();
        pair.close(lock);
    }
    backend.finalize();
    printNotes(backend);
    captureWav.close();
    echoWav.close();
    // Reported only now, so that a failed stop still closes the devices and completes the WAV
    // files.
    if (stopCode != 0)
        return reportFailure(*session.plugin, "stop the devices", stopCode);
    // Ending short of the wanted frames without an interrupt means the deadline passed. An
    // interrupted run is still analyzed, and the probes not yet played then count as sent but not
    // found.
    if (played < wanted && !interrupted())
        return reportError("the backend stopped asking for audio", kExitFailure);
    return analyze(run, probe, probes, options.prefix, output);
}

}  // namespace kivhost
