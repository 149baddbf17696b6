#include "interrupt.h"

#include <signal.h>
#include <string.h>

namespace kivhost {

namespace {

// The signal that asked for the shutdown, 0 while none came; written only by the handler.
volatile sig_atomic_t g_Signal = 0;

void onSignal(int number)
{
    g_Signal = number;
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
    return g_Signal != 0;
}

int interruptSignal()
{
    return g_Signal;
}

}  // namespace kivhost
