// Scores one run that room-run.sh recorded (the host's pairs, the oracle beside them, the
// near-end talker's file) with the scoring that kivhost aec runs live, and writes the figures as
// JSON. Also makes the near-end talker's file:  aec_score --make-near PATH --seconds N
#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "echo_score.h"
#include "recording_files.h"
#include "speech_like.h"
#include "wav_file.h"

namespace {

// Writes one JSON member, the name and its object, with no comma before or after, so the caller
// puts in the separators. The name goes out unescaped and must hold no quote or backslash.
void stats(FILE* out, const char* name, const kivaec::Stats& s)
{
    fprintf(out, "\"%s\": {\"count\": %zu, \"median\": %.3f, \"p1\": %.3f, \"p10\": %.3f, \"p99\": %.3f, "
                 "\"min\": %.3f, \"max\": %.3f}",
            name, s.count, s.median, s.p1, s.p10, s.p99, s.min, s.max);
}

// Nests the summary from stats() under the key "erle" and adds the windows it comes from as pairs
// of numbers. Pairs (10, 21.456) and (11, 20) come out as [10, 21.46], [11, 20.00]. Like stats(),
// it leaves the commas around the member to its caller.
void erle(FILE* out, const char* name, const kivaec::ErleResult& result)
{
    fprintf(out, "\"%s\": {", name);
    stats(out, "erle", result.erle);
    fprintf(out, ", \"windows\": [");
    // The comma goes before each window but the first, so no trailing comma can break the JSON,
    // and no windows give an empty array.
    for (size_t i = 0; i < result.windows.size(); ++i)
        fprintf(out, "%s[%.0f, %.2f]", i ? ", " : "", result.windows[i].first, result.windows[i].second);
    fprintf(out, "]}");
}

// Builds one JSON object piece by piece. Braces opened in one call are often closed in a later
// one, so the order of the calls is part of the syntax: moving a block means moving its separators
// and braces too.
void writeJson(FILE* out, const kivaec::Score& score, double seconds)
{
    const kivaec::PairingCounts& p = score.pairing;
    // %lld needs a long long, whose width does not follow the platform's long, hence the casts on
    // the 64-bit counts.
    fprintf(out, "{\"seconds\": %.3f,\n \"pairing\": {\"blocks\": %lld, \"null_blocks\": %lld, \"short_blocks\": %lld, "
                 "\"silence_filled_frames\": %lld, \"tracked\": %s, \"lost_frames\": %lld, \"repeated_frames\": %lld, "
                 "\"jumps\": %lld, \"located_fraction\": %.4f},\n",
            seconds, static_cast<long long>(p.blocks), static_cast<long long>(p.nullBlocks),
            static_cast<long long>(p.shortBlocks), static_cast<long long>(p.silenceFilledFrames),
            p.tracked ? "true" : "false", static_cast<long long>(p.lostFrames), static_cast<long long>(p.repeatedFrames),
            static_cast<long long>(p.jumps), p.locatedFraction);
    fprintf(out, " \"realignments\": %d, \"lead_steps\": %d, \"double_talk_windows\": %zu,\n ", score.realignments,
            score.leadSteps, score.doubleTalkWindows);
    stats(out, "lead", score.leadStats);
    fprintf(out, ",\n \"lead_windows\": [");
    for (size_t i = 0; i < score.lead.size(); ++i)
        fprintf(out, "%s[%.0f, %.3f, %.3f]", i ? ", " : "", score.lead[i].seconds, score.lead[i].leadMs,
                score.lead[i].score);
    fprintf(out, "],\n ");
    erle(out, "speex", score.speex);
    fprintf(out, ",\n ");
    erle(out, "webrtc", score.webrtc);
    // This object stays open through the erle() calls below. Without an oracle its figures are
    // still written, with "found" false, so a reader must check "found" before using them.
    fprintf(out, ",\n \"oracle\": {\"found\": %s, \"delay_ms\": %.3f, \"score\": %.3f, \"lead_ms\": %.3f, "
                 "\"path_gain_db\": %.2f, \"path_residual_db\": %.2f, \"realignments\": %d, \"drift_ppm\": %.2f, ",
            score.haveOracle ? "true" : "false", score.oracleDelayMs, score.oracleScore, score.oracleLeadMs,
            score.pathGainDb, score.pathResidualDb, score.oracleRealignments, score.oracleDriftPpm);
    // Keys need to be unique only within their object: "speex" and "webrtc" here do not clash with
    // those at the top level, while the other results in this object need a prefix.
    erle(out, "speex", score.oracleSpeex);
    fprintf(out, ", ");
    erle(out, "webrtc", score.oracleWebrtc);
    fprintf(out, ", ");
    erle(out, "full_speex", score.fullOracleSpeex);
    fprintf(out, ", ");
    erle(out, "full_webrtc", score.fullOracleWebrtc);
    fprintf(out, ", \"reference_from_s\": %.3f, ", score.referenceFromSeconds);
    erle(out, "slips_speex", score.slipOracleSpeex);
    fprintf(out, ", ");
    erle(out, "slips_webrtc", score.slipOracleWebrtc);
    fprintf(out, ", \"constant_lead_ms\": %.3f, ", score.constantOracleLeadMs);
    erle(out, "constant_speex", score.constantOracleSpeex);
    fprintf(out, ", ");
    erle(out, "constant_webrtc", score.constantOracleWebrtc);
    const kivaec::RoomPath& room = score.room;
    // The first brace closes "oracle"; "room" then stays open until its error statistics are in.
    fprintf(out, "},\n \"room\": {\"windows_measured\": %zu, \"heard_measured\": %s, \"reference_lead_ms\": %.3f, "
                 "\"max_abs_error_ms\": %.3f, \"room_moves\": %d, \"oracle_slips\": %d, \"heard_moves\": %d, ",
            room.windows.size(), room.heardMeasured ? "true" : "false", room.referenceLeadMs, room.maxAbsErrorMs,
            room.roomMoves, room.oracleSlips, room.heardMoves);
    stats(out, "error", room.error);
    // Per window: start seconds, the room's path, the oracle against what was played, the
    // pairing error (null where not measured), whether the oracle's recording slipped there.
    fprintf(out, "},\n \"room_windows\": [");
    for (size_t i = 0; i < room.windows.size(); ++i) {
        const kivaec::RoomWindow& w = room.windows[i];
        // Both start as the JSON word null and are overwritten only where a value was measured.
        // They are printed without quotes, so a window with heardMs 1.5 and no error gives 1.500,
        // null.
        char heard[32] = "null", error[32] = "null";
        if (w.haveHeard)
            snprintf(heard, sizeof heard, "%.3f", w.heardMs);
        if (w.haveError)
            snprintf(error, sizeof error, "%.3f", w.errorMs);
        fprintf(out, "%s[%.0f, %.3f, %s, %s, %d]", i ? ", " : "", w.seconds, w.roomMs, heard, error, w.oracleSlipped ? 1 : 0);
    }
    fprintf(out, "]}\n");
}

// The near-end talker: another voice, talking for 3 s of every 8 s, so that the windows in
// between score the canceller after it has lived through double talk.
bool writeMono(const std::string& path, const std::vector<int16_t>& samples)
{
    kivhost::WavWriter wav;
    // One channel at 48000 Hz: the samples passed in must have been made at that rate, as both
    // callers do.
    if (!wav.open(path, 1, 48000)) {
        fprintf(stderr, "aec_score: %s\n", wav.error().c_str());
        return false;
    }
    wav.write(samples.data(), samples.size());
    return true;
}

// Makes speech for the whole length, then silences what lies outside the talking spans, so the
// file keeps its full duration. Returns the process's exit code.
int makeNear(const std::string& path, double seconds)
{
    std::vector<int16_t> samples = kivaec::makeSpeechLike(seconds, 48000, kivaec::nearEndTalker());
    for (size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / 48000;
        // The cast drops the fraction and so counts the whole cycles passed. At t = 13.5 one cycle
        // has passed and inCycle is 5.5, which is kept; at t = 15.2 it is 7.2, which is silenced.
        // Speech thus falls at 4 to 7 s, 12 to 15 s, 20 to 23 s and so on.
        const double inCycle = t - 8 * static_cast<int>(t / 8);
        if (t < 4 || inCycle < 4 || inCycle >= 7)
            samples[i] = 0;
    }
    return writeMono(path, samples) ? 0 : 1;
}

}  // namespace

// Runs one of three modes: --make-far wins over --make-near, and scoring comes last. Returns 0 on
// success, 1 when a file cannot be read or written, 2 when --prefix is missing; CLI11_PARSE
// returns by itself on help or a bad option.
int main(int argc, char** argv)
{
    CLI::App app{"aec_score: the echo-cancellation figures of one recorded run, as JSON"};
    std::string prefix, oraclePath, nearPath, jsonPath, makeNearPath;
    double from = 10, seconds = 60;
    app.add_option("--prefix", prefix, "the run's files: PREFIX-capture.wav, -echo.wav, -played.wav, .csv, -log.txt");
    app.add_option("--oracle", oraclePath, "far.monitor recorded beside the run");
    app.add_option("--near", nearPath, "what the near-end talker played (its windows are left out of the ERLE)");
    bool oracleDrifts = false;
    app.add_flag("--oracle-drifts", oracleDrifts,
                 "the oracle runs on another clock than the microphone: fit its delay as a line and resample it");
    // capture_default_str() puts the variable's present value into the help text, so the defaults
    // must be set before this.
    app.add_option("--erle-from", from, "seconds before the ERLE counts")->capture_default_str();
    app.add_option("--json", jsonPath, "where to write the figures (default: standard output)");
    app.add_option("--make-near", makeNearPath, "write the near-end talker's WAV file instead");
    std::string makeFarPath;
    app.add_option("--make-far", makeFarPath, "write the far-end talker's WAV file (what kivhost aec plays) instead");
    // Sets the length of --make-far's file too; scoring does not use it.
    app.add_option("--seconds", seconds, "length of --make-near's file")->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    if (!makeFarPath.empty())
        return writeMono(makeFarPath, kivaec::makeSpeechLike(seconds, 48000, kivaec::farEndTalker())) ? 0 : 1;
    if (!makeNearPath.empty())
        return makeNear(makeNearPath, seconds);
    // Checked by hand rather than marked required on the option, since the two file-making modes
    // run without a prefix.
    if (prefix.empty()) {
        fprintf(stderr, "aec_score: --prefix is needed\n");
        return 2;
    }
    kivaec::Recording recording;
    std::string error;
    if (!kivaec::readRecording(prefix, recording, error)) {
        fprintf(stderr, "aec_score: %s\n", error.c_str());
        return 1;
    }
    std::vector<int16_t> oracle, nearEnd;
    int rate = 0;
    // An unreadable oracle is reported and the run is still scored. An unreadable near-end file
    // ends the program instead, because its double-talk windows could not be left out of the ERLE.
    if (!oraclePath.empty() && !kivaec::readMono(oraclePath, oracle, rate, error))
        fprintf(stderr, "aec_score: no oracle: %s\n", error.c_str());
    if (!nearPath.empty() && !kivaec::readMono(nearPath, nearEnd, rate, error)) {
        fprintf(stderr, "aec_score: %s\n", error.c_str());
        return 1;
    }
    kivaec::ScoreOptions options;
    options.fromSeconds = from;
    options.oracleDrifts = oracleDrifts;
    // A null pointer means no such recording, and a file that holds no samples is treated the same
    // way.
    const kivaec::Score score = kivaec::score(recording, oracle.empty() ? nullptr : &oracle,
                                              nearEnd.empty() ? nullptr : &nearEnd, options);
    // Opened only after scoring, because "w" empties the file: a recording that cannot be read
    // leaves earlier figures in place.
    FILE* out = jsonPath.empty() ? stdout : fopen(jsonPath.c_str(), "w");
    if (!out) {
        fprintf(stderr, "aec_score: cannot write %s\n", jsonPath.c_str());
        return 1;
    }
    // The length comes from the microphone's samples: 2904000 of them at 48000 Hz give 60.5 s. The
    // cast keeps the fraction.
    writeJson(out, score, static_cast<double>(recording.mic.size()) / recording.rate);
    if (out != stdout)
        fclose(out);
    return 0;
}
