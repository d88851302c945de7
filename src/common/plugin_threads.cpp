#include "common/plugin_threads.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "common/debug_print.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

class ThreadRecord
{
public:
    ~ThreadRecord()
    {
        // The library is being unloaded (or the process ends): wait for the threads that still
        // run, then join them all; one that outlives the wait is let go.
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto deadline = std::chrono::steady_clock::now() + kThreadsEndOnUnloadWithin;
        const bool allEnded = m_ended.wait_until(lock, deadline, [this]() { return running() == 0; });
        std::map<std::thread::id, Entry> entries = std::move(m_entries);
        m_entries.clear();
        lock.unlock();

        if (!allEnded)
        {
            dprintf("unloading: %zu plug-in threads still run after %lld ms\n",
                entries.size(), (long long) kThreadsEndOnUnloadWithin.count());
        }
        for (auto& [id, entry]: entries)
        {
            if (!entry.thread.joinable())
                continue;
            if (entry.ended)
                entry.thread.join();
            else
                entry.thread.detach();
        }
    }

    void start(std::function<void()> body)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        joinEnded();
        // Made under the lock: the thread records its end under it too, so the entry is there.
        std::thread thread(
            [this, body = std::move(body)]() mutable
            {
                try
                {
                    body();
                }
                catch (...)
                {
                }
                body = nullptr; //< what the body holds goes while the library is still there
                ended();
            });
        const std::thread::id id = thread.get_id();
        m_entries[id].thread = std::move(thread);
    }

    void adopt(std::thread&& self)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        joinEnded();
        m_entries[self.get_id()].thread = std::move(self);
    }

    void ended()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_entries.find(std::this_thread::get_id());
        if (it == m_entries.end())
            return;
        it->second.ended = true;
        m_ended.notify_all();
    }

    size_t runningCount()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return running();
    }

private:
    struct Entry
    {
        std::thread thread;
        bool ended = false;
    };

    /** Under m_mutex. */
    size_t running() const
    {
        size_t count = 0;
        for (const auto& [id, entry]: m_entries)
            count += entry.ended ? 0 : 1;
        return count;
    }

    /** Joins the threads that have ended: each has only its return left. Under m_mutex. */
    void joinEnded()
    {
        for (auto it = m_entries.begin(); it != m_entries.end();)
        {
            if (!it->second.ended || it->first == std::this_thread::get_id())
            {
                ++it;
                continue;
            }
            if (it->second.thread.joinable())
                it->second.thread.join();
            it = m_entries.erase(it);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ended;
    std::map<std::thread::id, Entry> m_entries;
};

/**
 * Made when the first thread starts, after every other static object of the library, so it is
 * destroyed before them: the threads have ended before anything they use goes away.
 */
ThreadRecord& threadRecord()
{
    static ThreadRecord record;
    return record;
}

} // namespace

void startTrackedThread(std::function<void()> body)
{
    threadRecord().start(std::move(body));
}

void adoptCurrentThread(std::thread&& self)
{
    threadRecord().adopt(std::move(self));
}

void trackedThreadEnded()
{
    threadRecord().ended();
}

size_t runningTrackedThreads()
{
    return threadRecord().runningCount();
}

} // namespace nx::vms_server_plugins::analytics::stub
