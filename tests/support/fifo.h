#pragma once

// A FIFO in place of a file that the plug-in reads, and a watch that lets a reader go which
// would otherwise block on it for ever, so that such a fault fails the test instead of hanging it.
//
//     ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
//     FifoRescue rescue(path);
//     ... read the file the way the plug-in does ...
//     EXPECT_FALSE(rescue.finish()) << "the reader blocked on the FIFO";
//
// Nobody writes into the FIFO, so a blocking open for reading does not return by itself. After
// the grace time the watch opens the FIFO for writing (non-blocking: it only succeeds while a
// reader holds it) and closes it again, which releases a reader blocked in open or read.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace test_support {

class FifoRescue
{
public:
    /** A reader that does not block is done within microseconds; the grace is far from that. */
    static constexpr std::chrono::milliseconds kGrace{3000};

    explicit FifoRescue(std::string path, std::chrono::milliseconds grace = kGrace):
        m_thread([this, path = std::move(path), grace]() { watch(path, grace); })
    {
    }

    ~FifoRescue() { finish(); }

    FifoRescue(const FifoRescue&) = delete;
    FifoRescue& operator=(const FifoRescue&) = delete;

    /** Ends the watch; true when a blocked reader had to be released. */
    bool finish()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_rescued;
    }

private:
    void watch(const std::string& path, std::chrono::milliseconds grace)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_cv.wait_for(lock, grace, [this]() { return m_done; }))
            return;
        while (!m_done)
        {
            lock.unlock();
            const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
            {
                m_rescued = true;
                ::close(fd);
            }
            lock.lock();
            m_cv.wait_for(lock, std::chrono::milliseconds(10), [this]() { return m_done; });
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    std::atomic<bool> m_rescued{false};
    std::thread m_thread;
};

} // namespace test_support
