/*
 * Stores the per-callback rows of a run as CSV and loads a whole run back into a Recording.
 * readRecording takes the three WAV files through readMono first, insists that their rates agree,
 * then parses the rows and last counts the realignments in the log. Writer and reader share one
 * header line, so a CSV with any other first line is refused. The Recording is filled as the files
 * are read, so after a false return it may hold part of a run.
 */
#include "recording_files.h"

#include <stdio.h>

#include <fstream>
#include <sstream>

#include "../wav_file.h"

namespace kivaec {

const char* const kCallbacksCsvHeader = "callback,time_s,first_frame,frames,echo_frames";

bool writeCallbacksCsv(const std::string& path, const std::vector<CallbackRow>& rows, std::string& error)
{
    FILE* file = fopen(path.c_str(), "w");
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    fprintf(file, "%s\n", kCallbacksCsvHeader);
    for (size_t i = 0; i < rows.size(); ++i)
        fprintf(file, "%zu,%.6f,%lld,%d,%d\n", i, rows[i].seconds, static_cast<long long>(rows[i].firstFrame),
                rows[i].frames, rows[i].echoFrames);
    // Buffered rows may reach the disk only when the file is closed, so this result decides
    // success.
    const bool ok = fclose(file) == 0;
    if (!ok)
        error = "cannot write " + path;
    return ok;
}

bool readMono(const std::string& path, std::vector<int16_t>& samples, int& rate, std::string& error)
{
    kivhost::WavData data;
    if (!kivhost::readWav(path, data, error))
        return false;
    samples.resize(data.frames());
    // Samples are interleaved: with 2 channels, frame 3 comes from index 6.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = data.samples[i * static_cast<size_t>(data.channels)];
    rate = data.samplesPerSecond;
    return true;
}

bool readRecording(const std::string& prefix, Recording& recording, std::string& error)
{
    int rate = 0, echoRate = 0, playedRate = 0;
    if (!readMono(prefix + "-capture.wav", recording.mic, rate, error) ||
        !readMono(prefix + "-echo.wav", recording.echo, echoRate, error) ||
        !readMono(prefix + "-played.wav", recording.played, playedRate, error))
        return false;
    if (rate != echoRate || rate != playedRate) {
        error = "the recording's files differ in rate";
        return false;
    }
    recording.rate = rate;
    std::ifstream csv(prefix + ".csv");
    std::string line;
    if (!csv || !std::getline(csv, line) || line != kCallbacksCsvHeader) {
        error = "cannot read " + prefix + ".csv";
        return false;
    }
    recording.callbacks.clear();
    while (std::getline(csv, line)) {
        CallbackRow row;
        long long index = 0, first = 0;
        if (sscanf(line.c_str(), "%lld,%lf,%lld,%d,%d", &index, &row.seconds, &first, &row.frames, &row.echoFrames) != 5) {
            error = "bad row in " + prefix + ".csv: " + line;
            return false;
        }
        row.firstFrame = first;
        recording.callbacks.push_back(row);
    }
    recording.realignments = 0;
    // A log that cannot be opened is no error: getline fails at once and the count stays 0.
    std::ifstream log(prefix + "-log.txt");
    while (std::getline(log, line))
        if (isRealignment(line))
            ++recording.realignments;
    return true;
}

}  // namespace kivaec
