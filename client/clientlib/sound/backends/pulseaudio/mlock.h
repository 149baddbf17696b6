#ifndef PA_MLOCK_H
#define PA_MLOCK_H

#include "../scoped_lock.h"

// The PulseAudio plug-in's name for the scoped guard both plug-ins share.
using MLock = ScopedLock;

#endif
