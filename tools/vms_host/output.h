#pragma once

// The host's machine-readable output: one JSON object per line in the --out file, each written and
// flushed at once, from any thread (metadata arrives on the plug-in's threads). The writer also
// counts the lines it has written, so that a scenario can wait for them.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace vms_host {

/** Output lines keep their members in the order they were added: "kind" and "tMs" first. */
using Line = nlohmann::ordered_json;

class Output
{
public:
    using Clock = std::chrono::steady_clock;

    /** Times are written as milliseconds since start. */
    explicit Output(Clock::time_point start);
    ~Output();

    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    /** Creates or truncates the file; on failure returns false and says why in error. */
    bool open(const std::string& path, std::string* error);

    /** A new line of the given kind, with its "tMs" placeholder right behind "kind". */
    static Line line(const std::string& kind);

    /**
     * Stamps "tMs", writes the line and flushes. Lines written after close() are dropped. Never
     * throws: it is called on the plug-in's threads.
     */
    void write(Line line) noexcept;

    /**
     * Waits until at least count lines of the kind (with that "deviceId", when given) have been
     * written since start. Returns false on time-out.
     */
    bool waitFor(const std::string& kind, const std::optional<std::string>& deviceId,
        int64_t count, std::chrono::milliseconds timeout);

    /** Lines of the kind (with that "deviceId", when given) written so far. */
    int64_t count(const std::string& kind, const std::optional<std::string>& deviceId = {}) const;

    /**
     * Counts lines per device only for these devices (the ones that a waitFor step names), so
     * that the writer's records do not grow with every device of a long scenario. Lines of the
     * other devices are still counted per kind. Without this call every device is counted.
     */
    void countDevicesOnly(std::set<std::string> deviceIds);

    /** Writes nothing more and closes the file. */
    void close();

    int64_t elapsedMs() const;

private:
    int64_t countLocked(const std::string& kind, const std::optional<std::string>& deviceId) const;

    const Clock::time_point m_start;
    mutable std::mutex m_mutex;
    std::condition_variable m_lineWritten;
    std::FILE* m_file = nullptr;
    bool m_closed = false;
    bool m_writeFailed = false;
    std::map<std::string, int64_t> m_kindCounts;
    std::map<std::pair<std::string, std::string>, int64_t> m_deviceKindCounts;
    std::optional<std::set<std::string>> m_countedDevices; //< Absent: every device.
};

} // namespace vms_host
