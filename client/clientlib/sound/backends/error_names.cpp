/*
 * Looks up the name of a result code by scanning one constant table that both backends share,
 * where a mask in each row tells which of them reports that name.
 */
#include "error_names.h"

#include "kivsoundbackend.h"

namespace kiv {
namespace {

// Single bits, so that one row can serve both backends: BothRows is 1 | 2 = 3.
enum : unsigned { AlsaRow = 1u, PulseRow = 2u, BothRows = AlsaRow | PulseRow };

struct ErrorName {
    int code;
    const char* name;
    unsigned rows;
};

// OWNER_MISMATCH is missing on purpose: hosts have always seen it as "unknown error".
constexpr ErrorName kErrorNames[] = {
    {KIVSB_OK, "OK", BothRows},
    {KIVSB_OS_ERROR, "OS_ERROR", BothRows},
    {KIVSB_NOTSUPPORTED, "NOTSUPPORTED", BothRows},
    {KIVSB_UNKNOWN_DEVICETYPE, "UNKNOWN_DEVICETYPE", BothRows},
    {KIVSB_INIT_PA_IMPL, "INIT_PA_IMPL", PulseRow},
    {KIVSB_INIT_ALSA_IMPL, "INIT_ALSA_IMPL", AlsaRow},
    {KIVSB_INVALID_PARAM, "INVALID_PARAM", BothRows},
    {KIVSB_NOT_IMPLEMENTED, "NOT_IMPLEMENTED", BothRows},
    {KIVSB_NOT_CONNECTED, "NOT_CONNECTED", BothRows},
    {KIVSB_PA_ERROR, "PA_ERROR", PulseRow},
    {KIVSB_NOT_INITIALIZED_YET, "NOT_INITIALIZED_YET", BothRows},
    {KIVSB_DEVICE_ALREADY_OPEN, "DEVICE_ALREADY_OPEN", BothRows},
    {KIVSB_DEVICE_NOT_OPEN, "DEVICE_NOT_OPEN", BothRows},
    {KIVSB_GETTING_DEVICE, "GETTING_DEVICE", BothRows},
    {KIVSB_DEVICE_INITIALIZE, "DEVICE_INITIALIZE", BothRows},
    {KIVSB_START, "START", BothRows},
    {KIVSB_ALREADY_STARTED, "ALREADY_STARTED", BothRows},
    {KIVSB_NOT_STARTED, "NOT_STARTED", AlsaRow},
    {KIVSB_STOP, "STOP", BothRows},
    {KIVSB_ALREADY_STOPPED, "ALREADY_STOPPED", BothRows},
    {KIVSB_ECHO_DEV_NOT_OPEN, "ECHO_DEV_NOT_OPEN", BothRows},
    {KIVSB_ALSA, "ALSA", AlsaRow},
};

} // namespace

// The result points to a string literal: the caller must not free it.
const char* errorName(int code, Backend backend)
{
    // Everything but Alsa takes the Pulse names, so a further backend needs its own bit and a case
    // here.
    const unsigned row = backend == Backend::Alsa ? AlsaRow : PulseRow;
    for (const ErrorName& entry : kErrorNames) {
        // KIVSB_ALSA asked for Pulse gives 1 & 2 = 0, so the scan runs on to the fallback.
        if (entry.code == code && (entry.rows & row) != 0)
            return entry.name;
    }
    return "unknown error";
}

} // namespace kiv
