#include "interrupt.h"

#include <signal.h>
#include <string.h>

namespace kivhost {

namespace {

volatile sig_atomic_t g_Interrupted = 0;

void onSignal(int)
{
    g_Interrupted = 1;
}

}  // namespace

void installInterruptHandler()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted()
{
    return g_Interrupted != 0;
}

}  // namespace kivhost
