// The echo reference of a capture device: a record stream on the associated sink's monitor.
#include "pa_device_context.h"
#include "pa_impl.h"

int CaptureDeviceContext::setAECDevice(std::string sinkName, int32_t* channels, uint32_t* echoOwner)
{
    (void)sinkName;
    (void)channels;
    (void)echoOwner;
    return KIVSB_DEVICE_INITIALIZE;
}

int CaptureDeviceContext::closeEchoStream()
{
    if (!m_EchoStream)
        return 0;
    for (auto it = m_PA->m_EchoStreams.begin(); it != m_PA->m_EchoStreams.end(); ++it) {
        if (it->second == this) {
            m_PA->m_EchoStreams.erase(it);
            break;
        }
    }
    pa_stream_disconnect(m_EchoStream);
    pa_stream_unref(m_EchoStream);
    m_EchoStream = nullptr;
    m_EchoActive = false;
    m_RingFrames = 0;
    m_RingReadPos = 0;
    m_EchoFrames = 0;
    return 0;
}
