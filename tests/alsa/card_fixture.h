// What the tests on the rig's test card share: requests to a card through its control file,
// the card's own log of what the hardware did, and frames that carry their serial number, so
// that what comes back through a card's loopback can be matched bit for bit.
#ifndef KIVTEST_ALSA_CARD_FIXTURE_H
#define KIVTEST_ALSA_CARD_FIXTURE_H

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device_fixture.h"
#include "serial_frames.h"
#include "thread_census.h"

namespace kivtest {

// Card numbers of the rig configuration: 20 is card A (0 ppm), 21 card B (+100 ppm), 22 a
// surround card.
inline std::string cardFile(int card, const char* suffix)
{
    return rigPath("card" + std::to_string(card) + suffix);
}

// Asks card N for something (a line of its control file: xrun, suspend N, unplug, replug).
// Written to a new file and renamed over the old one, so the card reads a whole batch.
inline void cardRequest(int card, const std::string& requests)
{
    const std::string path = cardFile(card, ".ctl");
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary);
        out << requests;
    }
    ASSERT_EQ(rename(temporary.c_str(), path.c_str()), 0);
}

inline std::string cardLog(int card)
{
    const std::vector<char> bytes = readFile(cardFile(card, ".log"));
    return std::string(bytes.begin(), bytes.end());
}

// The host's log lines more severe than level (a lower level is more severe).
inline std::vector<kivtest::LogLine> logsMoreSevereThan(kivtest::Host& host, int level)
{
    std::vector<kivtest::LogLine> lines;
    for (const kivtest::LogLine& line : host.logs()) {
        if (line.level < level)
            lines.push_back(line);
    }
    return lines;
}

// The warnings and errors: a realignment of the echo reference is reported at info level and is
// expected at every start.
inline std::vector<kivtest::LogLine> warningsAndErrors(kivtest::Host& host) { return logsMoreSevereThan(host, 3); }

// The errors: a recovery from an xrun or a suspend is reported as a warning, which the recovery
// tests expect rather than forbid.
inline std::vector<kivtest::LogLine> errorLogs(kivtest::Host& host) { return logsMoreSevereThan(host, 2); }

// The warnings and errors but the recoveries from real xruns: a loaded machine can keep a device
// thread from its card for longer than the card's 40 ms buffer, which the streaming tests allow
// as a few breaks in the serials.
inline std::vector<kivtest::LogLine> warningsBeyondRealXruns(kivtest::Host& host)
{
    std::vector<kivtest::LogLine> lines;
    for (const kivtest::LogLine& line : warningsAndErrors(host)) {
        if (!(line.level == 2 && kivtest::tellsOfXruns(line.message)))
            lines.push_back(line);
    }
    return lines;
}

// How many warnings reported a recovery.
inline int recoveryReports(kivtest::Host& host)
{
    int reports = 0;
    for (const kivtest::LogLine& line : host.logs())
        reports += line.level == 2 && line.message.rfind("recovered from ", 0) == 0;
    return reports;
}

using rigcard::putSerial;
inline int32_t unwrap(int16_t value, int32_t near) { return rigcard::unwrapSerial(value, near); }

// Steps between consecutive non-silent serials of a captured sequence.
struct SerialSteps {
    long ones = 0;     // +1: the next frame
    long twos = 0;     // +2: one frame skipped (a faster crystal on the other side)
    long repeats = 0;  // 0: a frame heard twice (a slower crystal on the other side)
    long breaks = 0;   // anything else: an xrun, or silence in between
};
inline SerialSteps stepsOf(const std::vector<int32_t>& serials)
{
    SerialSteps steps;
    for (size_t i = 1; i < serials.size(); ++i) {
        const int32_t step = serials[i] - serials[i - 1];
        if (step == 1)
            ++steps.ones;
        else if (step == 2)
            ++steps.twos;
        else if (step == 0)
            ++steps.repeats;
        else
            ++steps.breaks;
    }
    return steps;
}

// The wake-ups of the threads started since the census before.
inline long wakeupsOfThreadsSince(const std::set<int>& before) { return wakeupsOf(threadsSince(before)); }

template <typename T>
T medianOf(std::vector<T> values)
{
    if (values.empty())
        return T();
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

class AlsaCard : public AlsaDevices {
protected:
    void TearDown() override
    {
        // Cards outlive their PCMs in a process: leave each one plugged in and quiet.
        for (int card : {20, 21, 22})
            cardRequest(card, "replug\n");
        AlsaDevices::TearDown();
    }
};

}  // namespace kivtest

#endif
