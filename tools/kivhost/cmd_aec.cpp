// kivhost aec: how well an echo canceller can use the backend's echo reference on this machine.
// Plays speech-like far-end audio on a playback device (the loudspeaker), records a capture
// device (the microphone) with that playback device as its echo reference, then runs speexdsp's
// and webrtc's cancellers over the pairs exactly as delivered and prints their ERLE, the lead of
// the reference over the echo it explains, and what the pairing lost or filled with silence.
#include <stdio.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "commands.h"
#include "echo_pair.h"
#include "echo_score.h"
#include "host_audio.h"
#include "interrupt.h"
#include "recording_files.h"
#include "session.h"
#include "speech_like.h"
#include "wav_file.h"

namespace kivhost {

namespace {

// The files of a run, written as it goes so that a long run needs no second copy in memory.
struct Files {
    // With no prefix given, neither writer is opened and log stays closed, so the isOpen and
    // is_open tests further down decide whether anything is written.
    WavWriter capture, echo;
    std::ofstream log;
};

// Keeps sample 0 of each frame: 960 stereo samples become 480 mono ones, taken from indexes 0, 2,
// 4 and so on. channels must not be zero. The result has one sample per frame, which lets runAec
// compare mic.size() with a frame count.
std::vector<int16_t> firstChannel(const std::vector<int16_t>& interleaved, int channels)
{
    std::vector<int16_t> mono(interleaved.size() / static_cast<size_t>(channels));
    for (size_t i = 0; i < mono.size(); ++i)
        mono[i] = interleaved[i * static_cast<size_t>(channels)];
    return mono;
}

void printErle(const char* name, const kivaec::ErleResult& result)
{
    // With no scored window there is no median or percentile to show, so say so instead of
    // printing a number that looks like a measurement.
    if (result.erle.count == 0)
        printf("ERLE %-6s: no window with echo to score\n", name);
    else
        printf("ERLE %-6s: median %.1f dB, p10 %.1f dB over %zu windows of 1 s\n", name, result.erle.median,
               result.erle.p10, result.erle.count);
}

void printScore(const kivaec::Score& score)
{
    const kivaec::PairingCounts& p = score.pairing;
    printf("pairing: %lld capture blocks, %lld without echo, %lld with short echo, %lld reference frames silence-filled",
           static_cast<long long>(p.blocks), static_cast<long long>(p.nullBlocks), static_cast<long long>(p.shortBlocks),
           static_cast<long long>(p.silenceFilledFrames));
    // Lost and repeated frames are counted by following the reference through the played audio, so
    // they mean something only when it was located there. The block counts above hold either way.
    if (p.tracked)
        printf(", %lld lost, %lld repeated in %lld jumps", static_cast<long long>(p.lostFrames),
               static_cast<long long>(p.repeatedFrames), static_cast<long long>(p.jumps));
    else
        printf(", the reference could not be located in the played audio");
    printf(", %d realignments logged\n", score.realignments);
    // As with the ERLE, a count of zero means the statistics have no windows behind them.
    if (score.leadStats.count == 0) {
        printf("lead: no window where the reference explains the captured echo\n");
    } else {
        printf("lead: median %.2f ms, p1 %.2f ms, p99 %.2f ms, min %.2f ms over %zu windows of 1 s, %d steps > 2 ms\n",
               score.leadStats.median, score.leadStats.p1, score.leadStats.p99, score.leadStats.min,
               score.leadStats.count, score.leadSteps);
    }
    printErle("speex", score.speex);
    printErle("webrtc", score.webrtc);
}

}  // namespace

int runAec(const std::string& backendName, const AecOptions& options)
{
    // Declared before the session so that it is destroyed after it: a Backend keeps a reference to
    // its AudioHandler, and finalizing happens in the Backend's destructor at the latest.
    HostAudio audio;
    // The block times are read back through captureBlocks() after the stop, so keeping them has to
    // be switched on before any audio flows.
    audio.keepBlockTimes(true);
    Session session;
    if (const int exit = startSession(backendName, audio, session))
        return exit;
    Backend& backend = *session.backend;

    // Declared after the session so that an early return destroys the pair while the Backend still
    // exists.
    EchoPair pair(session, options.playback, options.capture);
    if (const int exit = pair.open())
        return exit;
    const Format& playFormat = pair.playFormat;
    const Format& captureFormat = pair.captureFormat;
    const Format& echoFormat = pair.echoFormat;
    const int rate = captureFormat.samplesPerSecond;
    // From here on a single rate stands for all three streams: it turns seconds into frames, goes
    // into the WAV headers and becomes recording.rate. Playback at 48000 Hz with capture at 44100
    // Hz is refused here, before any file is created.
    if (playFormat.samplesPerSecond != rate || echoFormat.samplesPerSecond != rate)
        return reportError("the devices run at different rates: the scoring needs one", kExitFailure);

    Files files;
    // The files are opened before the devices start, so a path that cannot be written ends the run
    // at once and not after minutes of recording.
    if (!options.prefix.empty()) {
        if (!files.capture.open(options.prefix + "-capture.wav", captureFormat.channels, rate))
            return reportError("cannot write " + files.capture.path() + ": " + files.capture.error(), kExitUsage);
        if (!files.echo.open(options.prefix + "-echo.wav", echoFormat.channels, rate))
            return reportError("cannot write " + files.echo.path() + ": " + files.echo.error(), kExitUsage);
        files.log.open(options.prefix + "-log.txt");
        if (!files.log)
            return reportError("cannot write " + options.prefix + "-log.txt", kExitUsage);
    }

    // Longer than the run, so that the far end talks until the capture has all it needs.
    const std::vector<int16_t> speech =
        kivaec::makeSpeechLike(options.seconds + 30, playFormat.samplesPerSecond, kivaec::farEndTalker());
    SamplesSource source(speech, 1);
    // Source and channel counts are set while no device runs. Once the callbacks have started,
    // this state is shared with them and may be touched only under the DSP lock.
    audio.setPlayback(&source, playFormat.channels);
    audio.setCapture(captureFormat.channels, echoFormat.channels);
    printf("aec %s: far-end speech on %s (%d ch), microphone %s (%d ch), echo reference %d ch, %d Hz, %.0f s\n",
           session.plugin->getInfo()->name, pair.playId().c_str(), playFormat.channels, pair.captureId().c_str(),
           captureFormat.channels, echoFormat.channels, rate, options.seconds);
    // The run now takes options.seconds or more; without the flush, a piped stdout would show this
    // line only much later.
    fflush(stdout);

    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    if (const int exit = pair.start())
        return exit;

    // Counted in frames of the capture device: 60 s at 48000 Hz is 2880000. The loop ends on
    // recorded audio, not on elapsed time, so a late start does not shorten the recording.
    const int64_t wanted = static_cast<int64_t>(options.seconds * rate);
    // Stalls of the server are part of what this measures: allow for them, not for a dead stream.
    const auto deadline = started + std::chrono::duration<double>(options.seconds + 20);
    std::vector<int16_t> mic, echo, captured, echoBlock;
    int realignments = 0;
    // takeNotes empties the queue, so each note is seen once and has to be counted, logged and
    // printed in the same pass. Only log lines are tested for a realignment, because device events
    // carry no message. The notes go to stderr and leave stdout to the results.
    auto drainNotes = [&] {
        for (const Note& note : backend.takeNotes()) {
            const std::string line = formatNote(note);
            if (note.kind == Note::Kind::Log && kivaec::isRealignment(note.message))
                ++realignments;
            if (files.log.is_open())
                files.log << line << '\n';
            fprintf(stderr, "%s\n", line.c_str());
        }
    };
    // Moves what the capture callback has gathered since the last call into the files and the mono
    // recordings. It runs on the host's thread and takes the DSP lock itself, so it must not be
    // called with the lock held.
    auto drain = [&] {
        {
            // The capture callback fills the same buffers under this lock, so taking them needs
            // it. The inner scope releases it before the slower work below.
            Backend::DspLock lock(backend);
            audio.takeCaptured(captured, echoBlock);
        }
        // The files are written outside the lock, so that no audio waits for the disk.
        if (files.capture.isOpen()) {
            // The writers take frames, so each size is divided by the channel count of its own
            // stream; microphone and reference may differ in it. The files keep all channels,
            // while the scoring gets the first one.
            files.capture.write(captured.data(), captured.size() / captureFormat.channels);
            files.echo.write(echoBlock.data(), echoBlock.size() / echoFormat.channels);
        }
        const std::vector<int16_t> micPart = firstChannel(captured, captureFormat.channels);
        const std::vector<int16_t> echoPart = firstChannel(echoBlock, echoFormat.channels);
        mic.insert(mic.end(), micPart.begin(), micPart.end());
        echo.insert(echo.end(), echoPart.begin(), echoPart.end());
        drainNotes();
    };
    // A negative holdLockAt means no hold was asked for; starting with held set to true skips that
    // branch for the whole run.
    bool held = options.holdLockAt < 0;
    // Three ways out: an interrupt, enough recorded frames, or the deadline, which ends a run
    // whose stream has died. For 60 s of audio the deadline lies 80 s after the start.
    while (!interrupted() && static_cast<int64_t>(mic.size()) < wanted && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Tested once per round of about 100 ms, so the hold begins slightly after the requested
        // time. The held flag makes it happen once.
        if (!held && Clock::now() - started >= std::chrono::duration<double>(options.holdLockAt)) {
            // Every playback callback waits for the lock meanwhile: the stream underflows.
            {
                Backend::DspLock lock(backend);
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(options.holdLockMs));
            }
            held = true;
            const double at = std::chrono::duration<double>(Clock::now() - started).count();
            printf("held the DSP lock for %.0f ms at %.1f s\n", options.holdLockMs, at);
            fflush(stdout);
        }
        drain();
    }

    // The code is kept, not returned, so that a failed stop still leaves the recording and its
    // files complete; it is reported after they are written.
    const int stopCode = pair.stop();
    drain();  // no callback comes after the stop: this is the rest
    kivaec::Recording recording;
    int64_t framesPlayed = 0;
    {
        // One lock covers reading the block times and the played count and closing the devices.
        // The scope must end before finalize, which may not run under the DSP lock and needs every
        // device closed.
        Backend::DspLock lock(backend);
        for (const BlockTime& block : audio.captureBlocks())
            recording.callbacks.push_back({block.seconds, block.firstFrame, block.frames, block.echoFrames});
        framesPlayed = audio.framesPlayed();
        pair.close(lock);
    }
    backend.finalize();
    // Finalizing can log too; this last pass picks up those lines while the log file is still
    // open.
    drainNotes();
    recording.rate = rate;
    recording.mic = std::move(mic);
    recording.echo = std::move(echo);
    // Trims the far end to what the backend really asked for. speech is mono, so one frame is one
    // sample: 3000000 frames played keep the first 3000000 samples. The minimum keeps the end
    // iterator inside speech should the count ever exceed it.
    recording.played.assign(speech.begin(),
                            speech.begin() + static_cast<std::ptrdiff_t>(std::min<int64_t>(framesPlayed, speech.size())));
    recording.realignments = realignments;
    if (!options.prefix.empty()) {
        files.capture.close();
        files.echo.close();
        files.log.close();
        WavWriter played;
        std::string error;
        if (!played.open(options.prefix + "-played.wav", 1, rate))
            return reportError("cannot write " + played.path() + ": " + played.error(), kExitUsage);
        played.write(recording.played.data(), recording.played.size());
        played.close();
        if (!kivaec::writeCallbacksCsv(options.prefix + ".csv", recording.callbacks, error))
            return reportError(error, kExitUsage);
    }
    if (stopCode != 0)
        return reportFailure(*session.plugin, "stop the devices", stopCode);
    const double recorded = static_cast<double>(recording.mic.size()) / rate;
    printf("recorded %.2f s (%zu capture callbacks)\n", recorded, recording.callbacks.size());
    // Too little audio is an error unless the user interrupted the run; an interrupted recording
    // goes on to be scored as it is.
    if (static_cast<int64_t>(recording.mic.size()) < wanted && !interrupted())
        return reportError("the capture device stopped delivering audio", kExitFailure);
    if (!options.score)
        return kExitOk;
    kivaec::ScoreOptions scoring;
    // Skips at most half of the recording, so that a short one still has something to score: a
    // start of 10 s in a 12 s recording becomes 6 s.
    scoring.fromSeconds = std::min(options.fromSeconds, recorded / 2);
    printScore(kivaec::score(recording, nullptr, nullptr, scoring));
    return kExitOk;
}

}  // namespace kivhost
