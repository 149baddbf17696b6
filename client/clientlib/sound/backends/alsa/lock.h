#ifndef ALSA_LOCK_H
#define ALSA_LOCK_H

#include "../scoped_lock.h"

// The ALSA plug-in's name for the scoped guard both plug-ins share.
using Lock = ScopedLock;

#endif
