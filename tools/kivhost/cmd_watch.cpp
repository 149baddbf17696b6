// kivhost watch: device events and log lines as they arrive, until Ctrl-C or --duration.
#include <stdio.h>

#include <chrono>

#include "commands.h"
#include "interrupt.h"
#include "session.h"

namespace kivhost {

int runWatch(const std::string& backendName, const WatchOptions& options)
{
    NoAudio noAudio;
    Session session;
    if (const int exit = startSession(backendName, noAudio, session))
        return exit;
    Backend& backend = *session.backend;

    printf("watching %s devices%s\n", session.plugin->getInfo()->name,
           options.seconds > 0 ? "" : " (Ctrl-C ends)");
    fflush(stdout);
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::duration<double>(options.seconds);
    // Callbacks only queue; printing happens here, on the host's own thread.
    while (!interrupted() && (options.seconds == 0 || Clock::now() < end)) {
        backend.waitForNotes(std::chrono::milliseconds(100));
        printNotes(backend, stdout);
    }
    // The watcher threads end inside finalize; nothing is open, so nothing to stop or close.
    backend.finalize();
    printNotes(backend, stdout);
    printf("watch ended\n");
    return kExitOk;
}

}  // namespace kivhost
