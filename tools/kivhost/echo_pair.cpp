/*
 * Runs a playback and a capture device as one loop, in the order open, start, stop, close. The
 * first three take the DSP lock themselves, while close works under the caller's. A failing open
 * or start prints the backend's notes and returns an exit code; stop only hands back the backend's
 * code.
 */
#include "echo_pair.h"

namespace kivhost {

EchoPair::EchoPair(Session& session, const std::string& playback, const std::string& capture)
    : m_Session(session), m_Playback(*session.backend, DEVICE_TYPE_PLAYBACK,
                                     deviceOrDefault(*session.backend, DEVICE_TYPE_PLAYBACK, playback), 1),
      m_Capture(*session.backend, DEVICE_TYPE_CAPTURE, deviceOrDefault(*session.backend, DEVICE_TYPE_CAPTURE, capture),
                2)
{}

int EchoPair::open()
{
    Backend& backend = *m_Session.backend;
    Backend::DspLock lock(backend);
    if (const int rc = m_Playback.open(lock, playFormat)) {
        printNotes(backend);
        return reportFailure(*m_Session.plugin, "open playback device '" + playId() + "'", rc);
    }
    if (const int rc = m_Capture.open(lock, captureFormat)) {
        printNotes(backend);
        return reportFailure(*m_Session.plugin, "open capture device '" + captureId() + "'", rc);
    }
    uint32_t echoOwner = 0;
    // The association names both devices by id and uses the capture device's owner, so it follows
    // the two opens.
    if (const int rc =
            backend.associateEcho(lock, captureId(), playId().c_str(), m_Capture.owner(), echoFormat, echoOwner)) {
        printNotes(backend);
        return reportFailure(*m_Session.plugin, "echo reference from '" + playId() + "'", rc);
    }
    return kExitOk;
}

int EchoPair::start()
{
    Backend& backend = *m_Session.backend;
    Backend::DspLock lock(backend);
    // Capture first, so that the first played audio cannot pass before anyone listens.
    int rc = m_Capture.start(lock);
    // Playback is started only once capture runs; rc then holds whichever failure came first.
    if (rc == 0)
        rc = m_Playback.start(lock);
    if (rc != 0) {
        printNotes(backend);
        return reportFailure(*m_Session.plugin, "start the devices", rc);
    }
    return kExitOk;
}

int EchoPair::stop()
{
    Backend::DspLock lock(*m_Session.backend);
    // Both stops run before either code is examined, so a failing capture stop cannot leave
    // playback unstopped. Codes 5 and 7 return 5; 0 and 7 return 7.
    const int captureStop = m_Capture.stop(lock);
    const int playStop = m_Playback.stop(lock);
    return captureStop ? captureStop : playStop;
}

void EchoPair::close(const Backend::DspLock& lock)
{
    m_Capture.close(lock);
    m_Playback.close(lock);
}

}  // namespace kivhost
