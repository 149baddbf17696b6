// kivhost record: a capture device to a WAV file, optionally with the echo reference of a
// playback device to a second WAV file, with a level meter.
#include <stdio.h>

#include <chrono>
#include <thread>

#include "commands.h"
#include "host_audio.h"
#include "interrupt.h"
#include "session.h"
#include "status_line.h"
#include "wav_file.h"

namespace kivhost {

// Records a capture device to a WAV file and, on request, the echo reference of a playback device
// to a second one. The devices are opened first, because their formats are needed for the WAV
// headers and for HostAudio, and the files are opened before the start, so that an unwritable path
// fails before any audio flows. While running, callbacks fill HostAudio and this thread empties it
// about every 100 ms through drain. After the stop a last drain fetches the remainder, then the
// devices are closed, the backend finalized and the files closed.
int runRecord(const std::string& backendName, const RecordOptions& options)
{
    HostAudio audio;
    Session session;
    if (const int exit = startSession(backendName, audio, session))
        return exit;
    Backend& backend = *session.backend;
    const std::string id = deviceOrDefault(backend, DEVICE_TYPE_CAPTURE, options.device);
    const bool withEcho = !options.echoFrom.empty();

    Format format;
    Format echoFormat;
    // The echo reference is what a playback device of this backend object plays: a backend may
    // answer ECHO_DEV_NOT_OPEN unless it is open. Declared first, so that on every way out the
    // capture device is closed before it.
    Device echoSource(backend, DEVICE_TYPE_PLAYBACK, options.echoFrom, 1);
    Device device(backend, DEVICE_TYPE_CAPTURE, id, 2);
    {
        Backend::DspLock lock(backend);
        if (const int rc = device.open(lock, format)) {
            printNotes(backend);
            return reportFailure(*session.plugin, "open capture device '" + id + "'", rc);
        }
        uint32_t echoOwner = 0;
        if (withEcho) {
            Format playbackFormat;
            // The playback device is only opened, not started, by this command; it has to be open
            // before the association below asks for its echo.
            if (const int rc = echoSource.open(lock, playbackFormat)) {
                printNotes(backend);
                return reportFailure(*session.plugin, "open playback device '" + options.echoFrom + "'", rc);
            }
            // The capture device's own owner is passed along; the call fills echoFormat, which may
            // differ from the capture format.
            if (const int rc = backend.associateEcho(lock, id, options.echoFrom.c_str(), device.owner(), echoFormat,
                                                     echoOwner)) {
                printNotes(backend);
                return reportFailure(*session.plugin, "echo reference from '" + options.echoFrom + "'", rc);
            }
        }
    }

    WavWriter wav;
    WavWriter echoWav;
    if (!wav.open(options.output, format.channels, format.samplesPerSecond))
        return reportError("cannot write " + options.output + ": " + wav.error(), kExitUsage);
    const std::string echoPath = options.echoOutput.empty() ? withSuffix(options.output, "-echo") : options.echoOutput;
    if (withEcho && !echoWav.open(echoPath, echoFormat.channels, echoFormat.samplesPerSecond))
        return reportError("cannot write " + echoPath + ": " + echoWav.error(), kExitUsage);
    // 0 echo channels tells HostAudio that no reference was requested.
    audio.setCapture(format.channels, withEcho ? echoFormat.channels : 0);

    printf("recording %s: %d channels, %d Hz to %s", id.c_str(), format.channels, format.samplesPerSecond,
           options.output.c_str());
    if (withEcho)
        printf(", echo of %s (%d channels) to %s", options.echoFrom.c_str(), echoFormat.channels, echoPath.c_str());
    printf("%s\n", options.seconds > 0 ? "" : " (Ctrl-C ends)");
    fflush(stdout);
    {
        Backend::DspLock lock(backend);
        if (const int rc = device.start(lock)) {
            printNotes(backend);
            return reportFailure(*session.plugin, "start capture device '" + id + "'", rc);
        }
    }

    // 0 means no limit. 2.5 s at 48000 Hz gives 120000 frames; since drain writes all that has
    // arrived, the file can end somewhat above that.
    const int64_t wanted = static_cast<int64_t>(options.seconds * format.samplesPerSecond);
    std::vector<int16_t> captured;
    std::vector<int16_t> echo;
    StatusLine meter;
    // Takes both streams and the peak under one lock, so that they belong to the same stretch of
    // time. The vectors live outside the lambda and are passed in again on each call. Sizes count
    // samples, so 9600 samples of a stereo device are written as 4800 frames.
    auto drain = [&] {
        int peak;
        {
            Backend::DspLock lock(backend);
            audio.takeCaptured(captured, echo);
            peak = audio.takePeak();
        }
        // The files are written outside the lock, so that no audio waits for the disk.
        wav.write(captured.data(), captured.size() / format.channels);
        if (withEcho)
            echoWav.write(echo.data(), echo.size() / echoFormat.channels);
        return peak;
    };
    // The limit is measured in frames written to the file, not in elapsed time, so a device that
    // delivers nothing keeps the loop going until Ctrl-C.
    while (!interrupted() && (wanted == 0 || static_cast<int64_t>(wav.framesWritten()) < wanted)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int peak = drain();
        const double seconds = static_cast<double>(wav.framesWritten()) / format.samplesPerSecond;
        char clock[32];
        snprintf(clock, sizeof clock, "%7.1f s ", seconds);
        meter.update(seconds, clock + levelMeter(peak));
        const std::vector<Note> notes = backend.takeNotes();
        if (!notes.empty()) {
            meter.breakLine();
            printNotes(notes);
        }
    }
    meter.breakLine();

    int stopCode;
    {
        Backend::DspLock lock(backend);
        // The lock is released again before the drain below, which takes it itself.
        stopCode = device.stop(lock);
    }
    drain();  // no callback comes after the stop: this is the rest
    int64_t echoBlocks = 0;
    int64_t blocks = 0;
    {
        Backend::DspLock lock(backend);
        // The counters are read before the close and under the lock. 90 blocks with echo and 10
        // without are reported as 90 of 100.
        echoBlocks = audio.blocksWithEcho();
        blocks = echoBlocks + audio.blocksWithoutEcho();
        device.close(lock);
        echoSource.close(lock);
    }
    backend.finalize();
    printNotes(backend);
    wav.close();
    echoWav.close();
    // Checked only after both files are closed, so that a failed stop still leaves the recorded
    // audio on disk.
    if (stopCode != 0)
        return reportFailure(*session.plugin, "stop capture device '" + id + "'", stopCode);
    printf("wrote %llu frames (%.2f s) to %s\n", static_cast<unsigned long long>(wav.framesWritten()),
           static_cast<double>(wav.framesWritten()) / format.samplesPerSecond, options.output.c_str());
    if (withEcho)
        printf("wrote the echo reference to %s (%lld of %lld blocks carried echo audio)\n", echoPath.c_str(),
               static_cast<long long>(echoBlocks), static_cast<long long>(blocks));
    return kExitOk;
}

}  // namespace kivhost
