// kivhost play: a tone or a WAV file to a playback device, with a progress line.
#include <stdio.h>

#include <chrono>
#include <memory>
#include <thread>

#include "commands.h"
#include "host_audio.h"
#include "interrupt.h"
#include "session.h"
#include "status_line.h"
#include "wav_file.h"

namespace kivhost {

// Plays a generated tone or the samples of a WAV file on a playback device. The file is read
// before the session starts, so an unreadable one ends the command early. The format reported by
// the opened device then decides the tone's rate, the length in frames and the channel count given
// to HostAudio. Once the device is started, this thread only polls the frame counter under the DSP
// lock, shows progress and prints notes. The end runs in a fixed order: stop, close, finalize,
// last notes, and only then the exit code.
int runPlay(const std::string& backendName, const PlayOptions& options)
{
    WavData file;
    if (!options.file.empty()) {
        std::string error;
        if (!readWav(options.file, file, error))
            return reportError("cannot read " + options.file + ": " + error, kExitUsage);
    }

    HostAudio audio;
    Session session;
    if (const int exit = startSession(backendName, audio, session))
        return exit;
    Backend& backend = *session.backend;
    const std::string id = deviceOrDefault(backend, DEVICE_TYPE_PLAYBACK, options.device);

    Format format;
    Device device(backend, DEVICE_TYPE_PLAYBACK, id, 1);
    {
        Backend::DspLock lock(backend);
        if (const int rc = device.open(lock, format)) {
            printNotes(backend);
            return reportFailure(*session.plugin, "open playback device '" + id + "'", rc);
        }
    }

    std::unique_ptr<PlaybackSource> source;
    double seconds = options.seconds;
    if (!options.file.empty()) {
        if (file.samplesPerSecond != format.samplesPerSecond)
            fprintf(stderr, "kivhost: %s is %d Hz, played at the device's %d Hz\n", options.file.c_str(),
                    file.samplesPerSecond, format.samplesPerSecond);
        // Nothing is resampled, so the length follows the device's rate: 441000 frames made for
        // 44100 Hz last 9.19 s at 48000 Hz, not 10 s.
        const double fileSeconds = static_cast<double>(file.frames()) / format.samplesPerSecond;
        // 0 asks for the whole file, and a longer request is cut to the file's length.
        if (seconds == 0 || seconds > fileSeconds)
            seconds = fileSeconds;
        source.reset(new SamplesSource(std::move(file.samples), file.channels));
    } else {
        source.reset(new ToneSource(options.toneHz, format.samplesPerSecond));
    }
    // HostAudio gets a plain pointer while ownership stays here; it is set before the start
    // because callbacks may follow at once.
    audio.setPlayback(source.get(), format.channels);

    printf("playing %s on %s: %d channels, %d Hz, %.1f s\n",
           options.file.empty() ? (std::to_string(static_cast<int>(options.toneHz)) + " Hz tone").c_str()
                                : options.file.c_str(),
           id.c_str(), format.channels, format.samplesPerSecond, seconds);
    {
        Backend::DspLock lock(backend);
        if (const int rc = device.start(lock)) {
            printNotes(backend);
            return reportFailure(*session.plugin, "start playback device '" + id + "'", rc);
        }
    }

    // 1.5 s at 48000 Hz gives 72000 frames.
    const int64_t total = static_cast<int64_t>(seconds * format.samplesPerSecond);
    using Clock = std::chrono::steady_clock;
    // A backend that stops asking for audio must not keep us here for ever.
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds + 10);
    int64_t played = 0;
    StatusLine status;
    while (!interrupted() && played < total && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        {
            Backend::DspLock lock(backend);
            played = audio.framesPlayed();
        }
        const double done = static_cast<double>(played) / format.samplesPerSecond;
        char text[64];
        snprintf(text, sizeof text, "played %.1f / %.1f s", done, seconds);
        status.update(done, text);
        // Underrun and other notes of the backend arrive as log lines.
        const std::vector<Note> notes = backend.takeNotes();
        // The progress line is ended first, so that notes do not land in the middle of it.
        if (!notes.empty()) {
            status.breakLine();
            printNotes(notes);
        }
    }
    status.breakLine();
    // The last frames handed over are still in the device's buffer.
    if (!interrupted())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // The code is kept instead of returned at once, so that a failed stop still gets its close,
    // finalize and notes.
    int stopCode;
    {
        Backend::DspLock lock(backend);
        stopCode = device.stop(lock);
        device.close(lock);
    }
    backend.finalize();
    printNotes(backend);
    if (stopCode != 0)
        return reportFailure(*session.plugin, "stop playback device '" + id + "'", stopCode);
    // This is how a run into the deadline ends; a short playback after Ctrl-C counts as success.
    if (played < total && !interrupted())
        return reportError("the backend stopped asking for audio after " +
                               std::to_string(played) + " of " + std::to_string(total) + " frames",
                           kExitFailure);
    printf("played %.2f s\n", static_cast<double>(played) / format.samplesPerSecond);
    return kExitOk;
}

}  // namespace kivhost
