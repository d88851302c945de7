/*
 * Writes JSON lines to a file from several threads and lets a caller wait until enough of them
 * have been written. One mutex guards the file, the flags and the counters. write() stamps and
 * flushes a line, raises the count of its kind and, where it applies, of its kind and device, then
 * wakes the waiters, which check the same counts. Lines are dropped before open() has succeeded
 * and again after close(); neither call resets the counts.
 */
#include "output.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>

namespace vms_host {

Output::Output(Clock::time_point start): m_start(start)
{
}

Output::~Output()
{
    close();
}

bool Output::open(const std::string& path, std::string* error)
{
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file)
    {
        if (error)
            *error = "cannot create \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    // A failed fopen() has returned by now without changing any member, so a file opened earlier
    // stays in use.
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file)
        std::fclose(m_file);
    m_file = file;
    m_closed = false;
    return true;
}

Line Output::line(const std::string& kind)
{
    Line result;
    result["kind"] = kind;
    // ordered_json appends new keys at the end: without this 0, the time that write() assigns
    // would land behind the members added by the caller.
    result["tMs"] = 0;
    return result;
}

int64_t Output::elapsedMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_start).count();
}

void Output::write(Line line) noexcept
{
    try
    {
        std::string kind;
        if (const auto it = line.find("kind"); it != line.end() && it->is_string())
            kind = it->get<std::string>();
        std::optional<std::string> deviceId;
        if (const auto it = line.find("deviceId"); it != line.end() && it->is_string())
            deviceId = it->get<std::string>();

        const std::lock_guard<std::mutex> lock(m_mutex);
        // A dropped line returns before the counters, so it cannot satisfy a waitFor().
        if (m_closed || !m_file)
            return;

        // Stamped under the lock, so that the times in the file never go backwards.
        line["tMs"] = elapsedMs();
        // Texts come from the plug-in; a byte sequence that is not UTF-8 must not cost the line.
        std::string text =
            line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        text += '\n';
        if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size()
            || std::fflush(m_file) != 0)
        {
            if (!m_writeFailed)
                std::cerr << "vms_host: writing the output file failed: " << std::strerror(errno)
                    << std::endl;
            m_writeFailed = true;
        }

        ++m_kindCounts[kind];
        // With only "cam1" in m_countedDevices, a line for "cam2" raises just the count of its
        // kind.
        if (deviceId && (!m_countedDevices || m_countedDevices->count(*deviceId)))
            ++m_deviceKindCounts[{kind, *deviceId}];
        m_lineWritten.notify_all();
    }
    catch (const std::exception& e)
    {
        std::cerr << "vms_host: an output line was lost: " << e.what() << std::endl;
    }
    catch (...)
    {
        std::cerr << "vms_host: an output line was lost" << std::endl;
    }
}

// The caller must hold m_mutex. Lookups use find(), so asking for something not yet written gives
// 0 and adds no entry.
int64_t Output::countLocked(
    const std::string& kind, const std::optional<std::string>& deviceId) const
{
    if (deviceId)
    {
        const auto it = m_deviceKindCounts.find({kind, *deviceId});
        return it == m_deviceKindCounts.end() ? 0 : it->second;
    }
    const auto it = m_kindCounts.find(kind);
    return it == m_kindCounts.end() ? 0 : it->second;
}

int64_t Output::count(const std::string& kind, const std::optional<std::string>& deviceId) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    return countLocked(kind, deviceId);
}

bool Output::waitFor(const std::string& kind, const std::optional<std::string>& deviceId,
    int64_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is checked before sleeping, so a count already reached returns true at once,
    // even with a zero timeout.
    return m_lineWritten.wait_for(lock, timeout,
        [&]() { return countLocked(kind, deviceId) >= count; });
}

void Output::countDevicesOnly(std::set<std::string> deviceIds)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_countedDevices = std::move(deviceIds);
}

void Output::close()
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    if (m_file)
    {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

} // namespace vms_host
