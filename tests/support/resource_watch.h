#pragma once

// Watches a running child's peak resident memory and thread count, and kills it when it grows
// beyond a ceiling, so that a test of a process that exhausts memory fails without taking the
// machine with it.
//
//     ChildProcess host({...});
//     ResourceWatch watch(host.pid(), /*killRssKb*/ 1024 * 1024);
//     RunResult r = host.wait(30000);
//     watch.stop();
//     EXPECT_LE(watch.peakRssKb(), kBoundKb);     // VmHWM: the kernel's own high-water mark
//     EXPECT_LE(watch.peakThreads(), kThreads);   // the most "Threads:" seen
//     EXPECT_FALSE(watch.killed());
//
// It reads /proc/<pid>/status through one descriptor opened at the start, so that it never reads
// another process that got the same pid after the child was reaped. VmHWM is the child's own
// peak (unlike wait4's ru_maxrss, which for a child started by posix_spawn also counts the
// parent's memory at the time of the spawn). Header-only, Linux.

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace test_support {

class ResourceWatch
{
public:
    /** Samples every periodMs; with killRssKb > 0 the child is killed once VmRSS exceeds it. */
    explicit ResourceWatch(pid_t pid, long killRssKb = 0, int periodMs = 5):
        m_pid(pid), m_killRssKb(killRssKb), m_periodMs(periodMs)
    {
        if (pid > 0)
            m_fd = open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd >= 0)
            m_thread = std::thread([this] { run(); });
    }

    ~ResourceWatch()
    {
        stop();
        if (m_fd >= 0)
            close(m_fd);
    }

    ResourceWatch(const ResourceWatch&) = delete;
    ResourceWatch& operator=(const ResourceWatch&) = delete;

    /** Ends the sampling (the child's last figures stay); call it once the child has ended. */
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    /** Whether the child could be watched at all. */
    bool watching() const { return m_fd >= 0; }
    /** The largest VmHWM seen, in kB (-1: never read). */
    long peakRssKb() const { return m_peakRssKb; }
    /** The most threads seen at one time (-1: never read). */
    int peakThreads() const { return m_peakThreads; }
    /** Samples taken while the child was alive. */
    long samples() const { return m_samples; }
    /** True when the watch killed the child for growing beyond the ceiling. */
    bool killed() const { return m_killed; }

private:
    static long field(const char* text, const char* name)
    {
        const char* at = std::strstr(text, name);
        return at ? std::strtol(at + std::strlen(name), nullptr, 10) : -1;
    }

    /** One sample; false once the child is gone (or a zombie, which has no memory left). */
    bool sample()
    {
        char text[4096];
        const ssize_t n = pread(m_fd, text, sizeof(text) - 1, 0);
        if (n <= 0)
            return false;
        text[n] = '\0';
        const long hwm = field(text, "\nVmHWM:");
        const long rss = field(text, "\nVmRSS:");
        const long threads = field(text, "\nThreads:");
        if (hwm < 0 || threads < 0)
            return false;
        ++m_samples;
        m_peakRssKb = std::max(m_peakRssKb.load(), std::max(hwm, rss));
        m_peakThreads = std::max(m_peakThreads.load(), static_cast<int>(threads));
        if (m_killRssKb > 0 && rss > m_killRssKb && !m_killed)
        {
            m_killed = true;
            kill(m_pid, SIGKILL);
        }
        return true;
    }

    void run()
    {
        while (!m_stop && sample())
            std::this_thread::sleep_for(std::chrono::milliseconds(m_periodMs));
    }

    const pid_t m_pid;
    const long m_killRssKb;
    const int m_periodMs;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_killed{false};
    std::atomic<long> m_peakRssKb{-1};
    std::atomic<int> m_peakThreads{-1};
    std::atomic<long> m_samples{0};
    std::thread m_thread;
};

} // namespace test_support
