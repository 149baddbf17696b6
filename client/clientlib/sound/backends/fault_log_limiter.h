// Lets one kind of stream fault through to the host's log at most once per interval, and counts
// the occurrences it held back so that the next line can say how many there were. A host whose
// callbacks are slow would otherwise get thousands of identical lines a second, and a host that
// counts faults needs the count, not the flood.
//
// Not thread-safe: each instance belongs to one device (or one kind of fault) and is used under
// whatever lock already guards that device's state.
#ifndef KIV_FAULT_LOG_LIMITER_H
#define KIV_FAULT_LOG_LIMITER_H

#include <stdint.h>
#include <time.h>

class FaultLogLimiter {
public:
    // About a second: often enough that a host sees a fault while it lasts, rarely enough that
    // a fault on every period (100 a second) costs one line.
    static const int64_t kDefaultIntervalNs = 1000000000;

    explicit FaultLogLimiter(int64_t intervalNs = kDefaultIntervalNs)
        : m_IntervalNs(intervalNs), m_LastLogNs(0), m_Suppressed(0), m_Logged(false)
    {
    }

    // True when a line may be logged now; *suppressed is then the number of occurrences held
    // back since the previous line. False (the occurrence counted) otherwise.
    bool allow(int64_t nowNs, unsigned* suppressed)
    {
        if (m_Logged && nowNs - m_LastLogNs < m_IntervalNs) {
            ++m_Suppressed;
            return false;
        }
        *suppressed = m_Suppressed;
        m_Suppressed = 0;
        m_LastLogNs = nowNs;
        m_Logged = true;
        return true;
    }

    bool allow(unsigned* suppressed) { return allow(monotonicNowNs(), suppressed); }

    // The occurrences held back since the last line, which no later line will tell once the
    // stream ends; the count starts over.
    unsigned takeSuppressed()
    {
        const unsigned suppressed = m_Suppressed;
        m_Suppressed = 0;
        return suppressed;
    }

    static int64_t monotonicNowNs()
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    }

private:
    int64_t m_IntervalNs;
    int64_t m_LastLogNs;
    // Occurrences since the last line that went through.
    unsigned m_Suppressed;
    bool m_Logged;
};

#endif
