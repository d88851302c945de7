// The intake of the camera's compressed video frames: the frame-rate window with its warning,
// and the hand-off of every frame to the stream client while the channel is open.

#include <cstring>
#include <limits>
#include <memory>

#include "common/debug_print.h"
#include "device_agent/device_agent.h"
#include "device_agent/frame_rate.h"
#include "engine/engine.h"
#include "stream/frame_format.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

constexpr int kWindow = 32;
constexpr int kLowFramesBeforeWarning = 50;
constexpr uint64_t kWarningIntervalUs = 300000000; //< 300 s of frame time

} // namespace

bool frameRateWindowIsGood(int64_t spanUs)
{
    if (spanUs == 0)
        return true;
    const int64_t tenTimesRate = 310000000 / spanUs;
    return tenTimesRate > 94;
}

bool DeviceAgent::pushCompressedVideoFrame(
    const nx::sdk::analytics::ICompressedVideoPacket* videoPacket)
{
    if (m_engine && m_engine->m_need_uncompressed_frames)
    {
        debugOut() << "ERROR: Received compressed video frame, contrary to manifest." << std::endl;
        return false;
    }
    return pushCompressedVideoFrame2(videoPacket);
}

bool DeviceAgent::updateFrameRateWindow(int64_t timestampUs)
{
    const int32_t n = m_frame_count;
    m_frame_ts[n % kWindow] = timestampUs;
    // The slot follows the count modulo 32; past the int range the count goes on from 64,
    // which keeps both the slot sequence and the full window.
    m_frame_count = n == std::numeric_limits<int32_t>::max() ? 2 * kWindow : n + 1;

    bool good = false;
    if (n >= kWindow)
    {
        int64_t span = 0;
        if (!__builtin_sub_overflow(timestampUs, m_frame_ts[(n + 1) % kWindow], &span))
            good = frameRateWindowIsGood(span);
    }

    if (good)
    {
        m_low_fps_count = 0;
        m_low_fps_reported = false;
        return false;
    }

    if (m_low_fps_count < std::numeric_limits<int32_t>::max())
        ++m_low_fps_count;
    const uint64_t sinceLastReport =
        (uint64_t) timestampUs - (uint64_t) m_last_low_fps_report_us;
    if (m_low_fps_count > kLowFramesBeforeWarning && !m_low_fps_reported
        && sinceLastReport > kWarningIntervalUs)
    {
        m_low_fps_reported = true;
        m_last_low_fps_report_us = timestampUs;
        return true;
    }
    return false;
}

bool DeviceAgent::pushCompressedVideoFrame2(
    const nx::sdk::analytics::ICompressedVideoPacket* packet)
{
    if (!packet)
        return true;

    const char* const codec = packet->codec();
    const int dataSize = packet->dataSize();
    const int64_t timestampUs = packet->timestampUs();

    if (updateFrameRateWindow(timestampUs) && m_engine)
    {
        m_engine->pushPluginDiagnosticEvent1(nx::sdk::IPluginDiagnosticEvent::Level::warning,
            "Orvo Ai FPS is too low.",
            str_fmt("Low FPS for Orvo Ai of the device %.100s %.100s. Increase FPS at camera settings.",
                m_device_name.c_str(), m_device_id.c_str()));
    }

    // Only the two headers are built here: the data goes out straight from the packet, which
    // the client holds until the frame is sent (a copy per frame would cost the VMS's thread
    // more than the rest of the call).
    CTransferItem* const item = makeVideoFrameHead(codec, packet->width(), packet->height(),
        dataSize, (uint32_t) packet->flags(), timestampUs, packet->data());
    if (!item)
    {
        if (!m_codec_complaint_logged.exchange(true))
        {
            dprintf("DeviceAgent: video frame not sent (codec name of %zu characters, %d bytes)\n",
                codec ? strnlen(codec, 4096) : (size_t) 0, dataSize);
        }
        return true;
    }

    const std::lock_guard<std::mutex> lock(m_client_mutex);
    if (m_client && m_channel_open)
    {
        m_client->writeVideoFrame(item, packet); //< the client owns the head from here
        m_object_packet_rate.addVideoFrame();
    }
    else
        freeTransferItem(item);
    return true;
}

} // namespace nx::vms_server_plugins::analytics::stub
