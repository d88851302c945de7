#pragma once

// The rate of object packets that one camera hands the VMS. An AI server decides how many
// metadata frames it sends; a server that sends tiny ones as fast as it can would otherwise make
// the VMS take one object packet per frame, tens of thousands a second, whatever the camera's
// frame rate. Each frame is still converted (its events, counters and object ids are kept as
// always); only the object packets beyond the rate are not handed on. Event packets always are:
// the VMS pairs each event's start with its stop.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace nx::vms_server_plugins::analytics::stub {

/** Object packets a video frame sent to the AI server earns: its own and one to spare. */
constexpr double kObjectPacketsPerVideoFrame = 2;
/** The most object packets that video frames save up: about a second of a 25 fps camera's. */
constexpr double kObjectPacketFrameBurst = 50;
/**
 * Packets of status markers alone that time earns, a second, when no video frame has earned
 * one: the server tells of its learning or starting up before frames flow, too.
 */
constexpr double kStatusPacketsPerSecond = 5;
/** The most status packets that time saves up: a second's worth. */
constexpr double kStatusPacketBurst = 5;
/** The drops are reported in one line at most this often per camera. */
constexpr std::chrono::seconds kObjectPacketDropReportEvery{10};

/** The item kind of a status episode's track id (the track of the conversion's status markers). */
constexpr int kStatusTrackKind = 2;

/**
 * Two token buckets, both empty when the camera's agent is made. Every video frame sent to the
 * server adds kObjectPacketsPerVideoFrame tokens to the first, which holds at most
 * kObjectPacketFrameBurst; time adds kStatusPacketsPerSecond a second to the second, which holds
 * at most kStatusPacketBurst. An object packet takes a token of the first; a packet that holds
 * only status markers takes one of the second when the first is empty. A packet without a token
 * is dropped and counted. So over any time since the agent was made, the object packets passed
 * are at most 2 per video frame sent plus 5 a second. Callable from any thread (the VMS's frame
 * thread adds, the communication thread takes).
 */
class ObjectPacketRate
{
public:
    using Clock = std::chrono::steady_clock;

    explicit ObjectPacketRate(Clock::time_point now = Clock::now()): m_refilled(now) {}

    /** A video frame went to the server. */
    void addVideoFrame()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_frame_tokens += kObjectPacketsPerVideoFrame;
        if (m_frame_tokens > kObjectPacketFrameBurst)
            m_frame_tokens = kObjectPacketFrameBurst;
    }

    /**
     * True when an object packet may go to the VMS now (statusOnly: it holds status markers
     * alone); false counts it as dropped.
     */
    bool take(bool statusOnly, Clock::time_point now = Clock::now())
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_frame_tokens >= 1)
        {
            m_frame_tokens -= 1;
            return true;
        }
        if (statusOnly)
        {
            refill(now);
            if (m_status_tokens >= 1)
            {
                m_status_tokens -= 1;
                return true;
            }
        }
        ++m_dropped;
        return false;
    }

    /**
     * The drops to report now: the count so far when packets were dropped since the last report
     * and the last report is kObjectPacketDropReportEvery old (or there was none); else 0.
     */
    uint64_t dropReportDue(Clock::time_point now = Clock::now())
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_dropped == m_reported
            || (m_reported != 0 && now - m_report_time < kObjectPacketDropReportEvery))
        {
            return 0;
        }
        m_reported = m_dropped;
        m_report_time = now;
        return m_dropped;
    }

    /** Object packets dropped so far. */
    uint64_t dropped() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_dropped;
    }

private:
    void refill(Clock::time_point now)
    {
        if (now <= m_refilled)
            return;
        const double seconds = std::chrono::duration<double>(now - m_refilled).count();
        m_refilled = now;
        m_status_tokens += seconds * kStatusPacketsPerSecond;
        if (m_status_tokens > kStatusPacketBurst)
            m_status_tokens = kStatusPacketBurst;
    }

    mutable std::mutex m_mutex;
    double m_frame_tokens = 0;
    double m_status_tokens = 0;
    Clock::time_point m_refilled;
    uint64_t m_dropped = 0;
    uint64_t m_reported = 0;
    Clock::time_point m_report_time;
};

} // namespace nx::vms_server_plugins::analytics::stub
