// The exports of alsa_backend.
#include "../error_names.h"
#include "../kivsoundbackend.h"
#include "alsa_impl.h"

namespace {

const kivsoundbackend_info kInfo = {1, "ALSA", 110, 1, 1};
constexpr kiv::Backend kErrorRows = kiv::Backend::Alsa;
constexpr int kInitFailure = KIVSB_INIT_ALSA_IMPL;

// The constructor sets this flag last, once the watcher thread runs, so any earlier construction
// failure still reads as false here.
bool constructed(const ALSA& alsa)
{
    return alsa.m_Initialized;
}

} // namespace

#define KIV_BACKEND ALSA
#include "../backend_exports.inc"
