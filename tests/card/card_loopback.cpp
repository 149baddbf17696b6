#include "card_loopback.h"

#include <string.h>

namespace rigcard {

void CardLoopback::configure(unsigned rate, unsigned channels)
{
    if (rate == m_Rate && channels == m_Channels)
        return;
    m_Rate = rate;
    m_Channels = channels;
    m_Newest = -1;
    m_Samples.assign(static_cast<size_t>(kFrames) * channels, 0);
    m_Tags.assign(static_cast<size_t>(kFrames), -1);
}

void CardLoopback::store(int64_t frameTime, const int16_t* frame)
{
    if (m_Channels == 0 || frameTime < 0)
        return;
    const size_t slot = static_cast<size_t>(frameTime & (kFrames - 1));
    memcpy(&m_Samples[slot * m_Channels], frame, m_Channels * sizeof(int16_t));
    m_Tags[slot] = frameTime;
    if (frameTime > m_Newest)
        m_Newest = frameTime;
}

void CardLoopback::forgetFrom(int64_t frameTime)
{
    if (m_Channels == 0)
        return;
    for (int64_t t = frameTime < m_Newest - kFrames ? m_Newest - kFrames + 1 : frameTime; t <= m_Newest; ++t) {
        int64_t& tag = m_Tags[static_cast<size_t>(t & (kFrames - 1))];
        if (tag == t)
            tag = -1;
    }
    if (m_Newest >= frameTime)
        m_Newest = frameTime - 1;
}

int16_t CardLoopback::sample(int64_t frameTime, unsigned channel) const
{
    if (m_Channels == 0 || frameTime < 0)
        return 0;
    const size_t slot = static_cast<size_t>(frameTime & (kFrames - 1));
    if (m_Tags[slot] != frameTime)
        return 0;
    return m_Samples[slot * m_Channels + channel % m_Channels];
}

}  // namespace rigcard
