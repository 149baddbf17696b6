// The crystal of one test card: frames counted from CLOCK_MONOTONIC at the nominal rate times
// (1 + skew). Every stream of a card reads the same clock, so two cards with different skews
// drift apart the way a USB headset and a built-in card do.
#ifndef RIGCARD_CARD_CLOCK_H
#define RIGCARD_CARD_CLOCK_H

#include <stdint.h>
#include <time.h>

namespace rigcard {

inline int64_t monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class CardClock {
public:
    CardClock(int64_t epochNs, double skewPpm) : m_EpochNs(epochNs), m_Factor(1.0 + skewPpm * 1e-6) {}

    // Whole frames the card has clocked at this rate since its epoch.
    int64_t frameAt(int64_t ns, unsigned rate) const
    {
        // long double: 5 minutes at 48 kHz in ns needs more than a double's 53 bits of
        // product precision to stay frame-exact.
        return static_cast<int64_t>(static_cast<long double>(ns - m_EpochNs) * rate * m_Factor / 1e9L);
    }
    // The first instant at which frameAt reaches frame.
    int64_t nsOfFrame(int64_t frame, unsigned rate) const
    {
        const long double ns = static_cast<long double>(frame) * 1e9L / (rate * m_Factor);
        return m_EpochNs + static_cast<int64_t>(ns) + 1;
    }
    // Length of a period in ns on this crystal.
    int64_t periodNs(uint64_t frames, unsigned rate) const
    {
        return static_cast<int64_t>(static_cast<long double>(frames) * 1e9L / (rate * m_Factor));
    }
    int64_t epochNs() const { return m_EpochNs; }

private:
    int64_t m_EpochNs;
    long double m_Factor;
};

}  // namespace rigcard

#endif
