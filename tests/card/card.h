// One test card: its crystal, its loopback path, its control file, and whether it is
// plugged in. The playback and capture PCMs that name the same card share this object.
#ifndef RIGCARD_CARD_H
#define RIGCARD_CARD_H

#include <stdint.h>

#include <mutex>
#include <string>

#include "card_clock.h"
#include "card_loopback.h"
#include "card_requests.h"

namespace rigcard {

class Card {
public:
    // The card of that name in this process, created by its first PCM. Cards live as long as
    // the process: an unplugged card must stay unplugged across a close and a new open, and
    // a card keeps one epoch for all its streams. A later PCM that asks for another skew or
    // control file gets the first one's (a card has one crystal), with a warning.
    // define false: only look the card up (created with these values if it does not exist yet,
    // replaced by the first PCM that defines it), without the warning.
    static Card& named(const std::string& name, double skewPpm, const std::string& controlPath, bool define = true);

    Card(std::string name, double skewPpm, std::string controlPath, bool defined);

    const std::string& name() const { return m_Name; }
    double skewPpm() const { return m_SkewPpm; }

    // Guards every field below and the timing state of the card's streams (CardStream). Taken
    // inside libasound's own PCM lock (the pointer and transfer callbacks), never the other
    // way round: nothing here calls back into a PCM.
    std::mutex mutex;
    CardClock clock;
    CardLoopback loopback;
    CardRequests requests;
    bool unplugged = false;
    int resumeBusy = 0;  // resumes still to be answered -EAGAIN after a suspend

    // Appends one line to the card's log file (if it has one): what the hardware did, for
    // tests to check against (xruns, suspends, resumes, unplugs). mutex held.
    void note(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void setLog(const std::string& path) { if (m_Log.empty()) m_Log = path; }
    // Moves the loopback into a file that other processes on this card share, with the
    // card's epoch; only the first call of a card does anything, before its first stream.
    void shareLoopback(const std::string& path);

    // Looks at the control file at most every 2 ms (cheap enough for every pointer update)
    // and applies the card-wide part of a new batch; force looks at once (an open must see a
    // replug written a moment ago). mutex held.
    void refresh(int64_t nowNs, bool force = false);

private:
    const std::string m_Name;
    double m_SkewPpm;
    bool m_Defined;  // false while only a capture that hears this card has named it
    int64_t m_LastLookNs = 0;
    std::string m_Log;
    bool m_ShareTried = false;
};

}  // namespace rigcard

#endif
