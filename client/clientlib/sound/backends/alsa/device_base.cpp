#include "device_base.h"

namespace {
// Index of "no surround layout" in the layout table.
const int32_t kNoLayout = 5;
} // namespace

DeviceBase::DeviceBase(const std::string& deviceId, uint32_t owner, ALSA* alsa)
    : m_DeviceId(deviceId),
      m_PcmName(deviceId),
      m_Layout(kNoLayout),
      m_Owner(static_cast<int32_t>(owner)),
      m_Pcm(nullptr),
      m_Alsa(alsa),
      m_SampleRate(0),
      m_ChannelCount(0),
      m_BitsPerSample(0)
{
}

DeviceBase::~DeviceBase() = default;
