// The communication thread of a device agent: the re-creation guard, the choice of the AI server,
// one stream connection per pass with the agent's event loop, and the pause between attempts.

#include <cstdint>
#include <deque>
#include <map>
#include <tuple>
#include <vector>

#include "common/debug_print.h"
#include "common/rest_client.h"
#include "common/server_address.h"
#include "common/thread_name.h"
#include "device_agent/device_agent.h"
#include "device_agent/server_choice.h"
#include "engine/engine.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

/** What the table keeps per device id: the time, and which record set it. */
struct DaInstanceTime
{
    Clock::time_point time;
    uint64_t record = 0;
};

using DaInstanceMap = std::map<std::string, DaInstanceTime>;

/** One record in the order of recording; the id's entry still holds it while no later came. */
struct DaInstanceRecord
{
    Clock::time_point time;
    uint64_t record = 0;
    DaInstanceMap::iterator entry;
};

// The re-creation guard's table: device id -> last start or end of a communication thread for
// it. An entry that the guard has outlived decides nothing, so it is forgotten: every record
// also joins a queue in the order of recording, and each record and look-up first drops the
// records at the front of the queue that are older than the guard. Each record leaves the queue
// once, so the sweep costs a constant time per record however many ids the process has seen,
// and the table holds only the ids recorded within the last guard period.
//
// Ordinary globals, freed when the library is unloaded: the communication threads that record in
// them have ended by then (the library's record of threads is destroyed first and waits for them).
DaInstanceMap last_da_instances;
std::deque<DaInstanceRecord> da_instance_records;
std::mutex mtx_da_instance;
uint64_t da_instance_record_count = 0; //< guarded by mtx_da_instance

std::atomic<long long> recreationGuardMs{kRecreationGuard.count()};
std::atomic<long long> retryPauseMs{kRetryPause.count()};

constexpr std::chrono::milliseconds kStopCheckStep = 100ms;

std::chrono::milliseconds stepOf(std::chrono::milliseconds duration)
{
    return duration < kStopCheckStep ? duration : kStopCheckStep;
}

/** Forgets the ids whose last record the guard has outlived; under mtx_da_instance. */
void forgetOutlivedDaInstances(Clock::time_point now)
{
    const std::chrono::milliseconds guard(recreationGuardMs.load());
    while (!da_instance_records.empty() && now - da_instance_records.front().time >= guard)
    {
        const DaInstanceRecord& oldest = da_instance_records.front();
        // An id recorded again since is kept by its later record, which is further back.
        if (oldest.entry->second.record == oldest.record)
            last_da_instances.erase(oldest.entry);
        da_instance_records.pop_front();
    }
}

} // namespace

void setDaInstanceTime(const char* deviceId)
{
    const std::lock_guard<std::mutex> lock(mtx_da_instance);
    // Taken under the lock, so that the queue is in the order of the times.
    const auto now = Clock::now();
    forgetOutlivedDaInstances(now);
    const uint64_t record = ++da_instance_record_count;
    const auto entry = last_da_instances.insert_or_assign(
        deviceId ? deviceId : "", DaInstanceTime{now, record}).first;
    da_instance_records.push_back({now, record, entry});
}

std::chrono::steady_clock::time_point getDaInstanceTime(const char* deviceId)
{
    const std::lock_guard<std::mutex> lock(mtx_da_instance);
    forgetOutlivedDaInstances(Clock::now());
    const auto it = last_da_instances.find(deviceId ? deviceId : "");
    return it == last_da_instances.end() ? Clock::time_point() : it->second.time;
}

size_t daInstanceCount()
{
    const std::lock_guard<std::mutex> lock(mtx_da_instance);
    forgetOutlivedDaInstances(Clock::now());
    return last_da_instances.size();
}

void DeviceAgent::setTimingForTests(
    std::chrono::milliseconds recreationGuard, std::chrono::milliseconds retryPause)
{
    recreationGuardMs = recreationGuard.count();
    retryPauseMs = retryPause.count();
}

std::chrono::milliseconds DeviceAgent::recreationGuard()
{
    return std::chrono::milliseconds(recreationGuardMs.load());
}

std::chrono::milliseconds DeviceAgent::retryPause()
{
    return std::chrono::milliseconds(retryPauseMs.load());
}

bool DeviceAgent::pauseUnlessStopping(std::chrono::milliseconds duration)
{
    const auto step = stepOf(duration);
    const long long steps = step.count() > 0 ? duration / step : 0;
    for (long long i = 0; i < steps; ++i)
    {
        std::this_thread::sleep_for(step); //< resumed for the rest of its time after a signal
        if (m_stopping)
            return false;
    }
    return !m_stopping;
}

void DeviceAgent::CommThread()
{
    setCurrentThreadName(kCommThreadName);
    try
    {
        communicate();
    }
    catch (const std::exception& e)
    {
        dprintf("DeviceAgent::CommThread exception:%s\n", e.what());
    }
    catch (...)
    {
        dprintf("DeviceAgent::CommThread unknown exception\n");
    }

    // End: settings handlers still queued give up their references; none can be queued later.
    try
    {
        {
            const std::lock_guard<std::mutex> lock(m_post_mutex);
            m_comm_ended = true;
        }
        {
            const std::lock_guard<std::mutex> lock(m_channel_mutex);
            m_channel_open = false;
        }
        m_io_context.restart();
        while (true)
        {
            try
            {
                m_io_context.poll();
                break;
            }
            catch (const std::exception& e)
            {
                dprintf("DeviceAgent::CommThread end: %s\n", e.what());
            }
        }
        setDaInstanceTime(m_device_id.c_str());
        dprintf("device agent ref count at comm thread exit :%d\n", refCount());
    }
    catch (...)
    {
    }

    // The agent's destruction may happen here; it gives the engine back last.
    releaseInternalRef();
}

void DeviceAgent::communicate()
{
    const std::chrono::milliseconds guard = recreationGuard();
    const auto last = getDaInstanceTime(m_device_id.c_str());
    if (last != std::chrono::steady_clock::time_point()
        && std::chrono::steady_clock::now() - last < guard)
    {
        // The VMS tends to create, drop and re-create an agent for one camera within moments:
        // only an agent that outlives the guard connects.
        dprintf("prevent frequent(fake) creation %s %d\n", m_device_id.c_str(), m_session_stamp);
        const auto step = stepOf(guard);
        const long long steps = step.count() > 0 ? guard / step : 0;
        bool early = false;
        for (long long i = 0; i < steps; ++i)
        {
            if (m_stopping)
            {
                dprintf("closing early (it's fake)%s %d\n", m_device_id.c_str(), m_session_stamp);
                early = true;
                break;
            }
            std::this_thread::sleep_for(step);
        }
        if (!early)
            dprintf("it's actual creation %s %d\n", m_device_id.c_str(), m_session_stamp);
    }
    setDaInstanceTime(m_device_id.c_str());
    dprintf("device agent ref count at comm thread enter:%d\n", refCount());

    if (!m_engine)
        return;

    std::set<int> exclusion;
    while (!m_stopping)
    {
        std::vector<std::tuple<std::string, std::string>> servers;
        std::set<int> usable;
        bool timedOut = false;
        if (!m_engine->GetServerAddressInfo(servers, usable, timedOut))
            return; //< the engine is going away
        if (timedOut)
            continue; //< no server configured yet; that call waited 2 s

        const std::set<int> candidates = candidateServers(usable, exclusion);
        if (candidates.empty() || servers.size() < 4)
        {
            // The engine reports a server only together with a usable slot, so this does not
            // happen; should it ever, the thread must not spin.
            if (!pauseUnlessStopping(kStopCheckStep))
                return;
            continue;
        }

        std::string selection;
        {
            const std::lock_guard<std::mutex> lock(m_settings_mutex);
            selection = m_selected_server;
        }

        const int pinned = pinnedServerIndex(selection);
        if (pinned >= 0)
        {
            m_server_index = pinned;
            if (!candidates.count(pinned))
            {
                // The pinned server is not to be had: no attempt this pass. One that was left
                // out after a failure is tried again after the pause (other servers do not
                // stand in for it); an unusable slot is looked at again then.
                dprintf("selected server %d is not available\n", pinned + 1);
                exclusion.erase(pinned);
                if (!pauseUnlessStopping(retryPause()))
                    return;
                continue;
            }
            m_engine->CheckoutServerUsage(pinned, true);
        }
        else
        {
            std::set<int> choices = candidates;
            m_server_index = m_engine->CheckoutLowUsageServer(choices);
        }

        const auto& [address, port] = servers[(size_t) m_server_index];
        attemptConnection(address, port, selection, exclusion);

        if (m_stopping)
            return;
        if (!pauseUnlessStopping(retryPause()))
            return;
        m_io_context.restart();
    }
}

void DeviceAgent::attemptConnection(const std::string& address, const std::string& port,
    const std::string& selection, std::set<int>& exclusion)
{
    const int index = m_server_index;
    const std::string shownAddress = urlForLog(address.c_str());
    dprintf("address resolved:%s %s %s %d\n", shownAddress.c_str(), port.c_str(),
        selection.c_str(), index);

    int status = 1; //< whatever goes wrong before an answer counts as a failed connection
    bool stoppedEarly = false;
    try
    {
        asio::error_code ec;
        asio::ip::tcp::resolver resolver(m_io_context);
        const auto results = resolver.resolve(streamHost(address), port, ec);
        if (ec)
        {
            dprintf("cannot resolve %s %s: %s\n", shownAddress.c_str(), port.c_str(),
                ec.message().c_str());
        }
        else
        {
            {
                const std::lock_guard<std::mutex> lock(m_client_mutex);
                m_client = std::make_unique<zyl_client>(
                    m_io_context, results, this, m_engine, address, port);
            }
            if (m_stopping)
            {
                // Stopped while the client was being made: the stop could not close it.
                stoppedEarly = true;
                const std::lock_guard<std::mutex> lock(m_client_mutex);
                m_client->close();
            }
            runEventLoop();
            status = m_client->m_open_status;
        }
    }
    catch (const std::exception& e)
    {
        dprintf("DeviceAgent connection attempt: %s\n", e.what());
        status = 1;
        if (m_client)
        {
            m_client->close();
            runEventLoop();
        }
    }

    // Every way out returns the server exactly once and deletes the client while its event
    // loop still exists.
    m_engine->CheckoutServerUsage(index, false);
    {
        const std::lock_guard<std::mutex> lock(m_channel_mutex);
        m_channel_open = false;
    }

    if (!stoppedEarly)
    {
        switch (status)
        {
            case 1:
                exclusion.insert(index);
                m_engine->MarkServerFailed(index, address, port);
                break;
            case 2:
                exclusion.insert(index);
                break;
            case 5:
                exclusion.insert(index);
                pushPluginDiagnosticEvent2(nx::sdk::IPluginDiagnosticEvent::Level::error,
                    "Orvo Ai incompatible Ai server",
                    "Orvo Ai Ai server " + shownAddress + " is incompatible");
                break;
            default:
                break;
        }
    }

    {
        const std::lock_guard<std::mutex> lock(m_client_mutex);
        m_client.reset();
    }
    dprintf("io_context.run ended\n");
}

void DeviceAgent::runEventLoop()
{
    while (true)
    {
        try
        {
            m_io_context.run();
            return;
        }
        catch (const std::exception& e)
        {
            // One handler failed; the others still have to run out.
            dprintf("DeviceAgent event loop: %s\n", e.what());
        }
    }
}

} // namespace nx::vms_server_plugins::analytics::stub
