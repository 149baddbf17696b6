// Ctrl-C ends a subcommand cleanly: the handler only raises a flag, and the subcommand's own
// loop sees it, stops and closes its devices, finalizes, and finishes its files.
#ifndef KIVHOST_INTERRUPT_H
#define KIVHOST_INTERRUPT_H

namespace kivhost {

// SIGINT and SIGTERM raise the flag from now on.
void installInterruptHandler();
bool interrupted();
// SIGINT or SIGTERM once one arrived, else 0.
int interruptSignal();

}  // namespace kivhost

#endif
