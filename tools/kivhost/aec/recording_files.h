// The files of one recorded run, PREFIX-capture.wav, PREFIX-echo.wav, PREFIX-played.wav,
// PREFIX.csv (one row per capture callback) and PREFIX-log.txt (the backend's log lines), so
// that a run recorded by a 32-bit host is scored by a 64-bit one.
#ifndef KIVAEC_RECORDING_FILES_H
#define KIVAEC_RECORDING_FILES_H

#include <string>
#include <vector>

#include "echo_score.h"

namespace kivaec {

extern const char* const kCallbacksCsvHeader;

bool writeCallbacksCsv(const std::string& path, const std::vector<CallbackRow>& rows, std::string& error);

// Reads the files back, mixing each stream down to its first channel (every channel of the
// played signal and of its reference carries the same audio). false with error set.
bool readRecording(const std::string& prefix, Recording& recording, std::string& error);

// The first channel of an interleaved WAV file.
bool readMono(const std::string& path, std::vector<int16_t>& samples, int& rate, std::string& error);

}  // namespace kivaec

#endif
