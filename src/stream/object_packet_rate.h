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
/** Object packets that time earns, a second: room for the status markers. */
constexpr double kObjectPacketsPerSecond = 5;
/**
 * The most object packets saved up, about a second of a 25 fps camera's; a new camera starts
 * with them as an advance, which its first video frames pay back (a server may send a few
 * documents before the first frame reaches it).
 */
constexpr double kObjectPacketBurst = 50;
/** The drops are reported in one line at most this often per camera. */
constexpr std::chrono::seconds kObjectPacketDropReportEvery{10};

/**
 * A token bucket per camera. It holds at most kObjectPacketBurst tokens and starts full, as an
 * advance: the first video frames sent to the server pay it back (kObjectPacketsPerVideoFrame
 * each) instead of adding; every later frame adds kObjectPacketsPerVideoFrame, and time adds
 * kObjectPacketsPerSecond a second. An object packet takes one token; without one it is dropped
 * and counted. So once a camera has sent 25 video frames, the object packets it has passed since
 * its agent was made are at most 2 per video frame sent plus 5 a second. Callable from any
 * thread (the VMS's frame thread adds, the communication thread takes).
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
        if (m_advance > 0)
        {
            m_advance -= kObjectPacketsPerVideoFrame;
            return;
        }
        add(kObjectPacketsPerVideoFrame);
    }

    /** True when an object packet may go to the VMS now; false counts it as dropped. */
    bool take(Clock::time_point now = Clock::now())
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (now > m_refilled)
        {
            add(std::chrono::duration<double>(now - m_refilled).count() * kObjectPacketsPerSecond);
            m_refilled = now;
        }
        if (m_tokens >= 1)
        {
            m_tokens -= 1;
            return true;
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
    void add(double tokens)
    {
        m_tokens += tokens;
        if (m_tokens > kObjectPacketBurst)
            m_tokens = kObjectPacketBurst;
    }

    mutable std::mutex m_mutex;
    double m_tokens = kObjectPacketBurst;
    /** What the first video frames still pay back of the tokens the bucket started with. */
    double m_advance = kObjectPacketBurst;
    Clock::time_point m_refilled;
    uint64_t m_dropped = 0;
    uint64_t m_reported = 0;
    Clock::time_point m_report_time;
};

} // namespace nx::vms_server_plugins::analytics::stub
