// The one table of result-code names. Each plug-in names only the codes it knows; every other
// code, and every code of the other plug-in's own rows, reads "unknown error".
#ifndef KIV_ERROR_NAMES_H
#define KIV_ERROR_NAMES_H

namespace kiv {

enum class Backend { Alsa, Pulse };

// Static name of code for the given backend; never null.
const char* errorName(int code, Backend backend);

} // namespace kiv

#endif
