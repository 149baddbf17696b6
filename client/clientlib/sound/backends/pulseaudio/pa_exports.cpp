// The exports of pulse_backend.
#include "../error_names.h"
#include "../kivsoundbackend.h"
#include "pa_impl.h"

namespace {

const kivsoundbackend_info kInfo = {1, "PulseAudio", 100, 1, 0};
constexpr kiv::Backend kErrorRows = kiv::Backend::Pulse;
constexpr int kInitFailure = KIVSB_INIT_PA_IMPL;

// Without a context the object cannot reach any server, now or later.
bool constructed(const PA& pa)
{
    return pa.m_Context != nullptr;
}

} // namespace

#define KIV_BACKEND PA
#include "../backend_exports.inc"
