// A playback device and a capture device that records the playback as its echo reference: the
// loop that the measuring subcommands (loopback, aec) open, start and take down the same way.
#ifndef KIVHOST_ECHO_PAIR_H
#define KIVHOST_ECHO_PAIR_H

#include <string>

#include "backend.h"
#include "session.h"

namespace kivhost {

class EchoPair {
public:
    // Owner 1 plays, owner 2 captures; an empty id stands for the backend's default device of
    // its type. The session outlives the pair.
    EchoPair(Session& session, const std::string& playback, const std::string& capture);

    // Opens both and associates the echo reference; kExitOk, or the exit code after printing the
    // backend's notes and what failed.
    int open();
    // kExitOk, or the exit code after printing why not.
    int start();
    // The first failure's code of the two stops, or 0: the caller reports it once the audio is in.
    int stop();
    // Under the caller's lock, which also collects what the callbacks left behind.
    void close(const Backend::DspLock& lock);

    const std::string& playId() const { return m_Playback.id(); }
    const std::string& captureId() const { return m_Capture.id(); }

    // Granted by open().
    Format playFormat, captureFormat, echoFormat;

private:
    Session& m_Session;
    Device m_Playback;
    Device m_Capture;
};

}  // namespace kivhost

#endif
