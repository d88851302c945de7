#include "config/configuration_run.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/debug_print.h"
#include "common/plugin_threads.h"
#include "common/thread_name.h"
#include "config/apply_settings.h"
#include "device_agent/device_agent.h"
#include "engine/engine.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

std::atomic<int64_t> runSpacingMs{kMinConfigurationRunSpacing.count()};

/**
 * Waits until the channel is open (true, target filled) or the agent stops (false); a run that
 * starts after the stop ends here too, before any request.
 */
bool waitForChannel(DeviceAgent* agent, ChannelTarget& target)
{
    std::unique_lock<std::mutex> lock(agent->m_channel_mutex);
    if (agent->m_stopping)
        return false;
    if (!agent->m_channel_open)
    {
        agent->m_channel_cv.wait(lock,
            [agent]() { return agent->m_stopping || agent->m_channel_open; });
        if (agent->m_stopping)
            return false;
    }
    target.channel = agent->m_channel;
    target.restPort = agent->m_rest_port;
    target.peerAddress = agent->m_peer_address;
    target.connection = agent->m_channel_connection;
    target.budget = agent->m_peer_budget;
    return true;
}

/**
 * Waits until the time or until the agent stops, whichever comes first: the stop notifies the
 * channel's condition, as it does for a run that waits for the channel.
 */
void waitUntilStopping(DeviceAgent* agent, std::chrono::steady_clock::time_point until)
{
    std::unique_lock<std::mutex> lock(agent->m_channel_mutex);
    agent->m_channel_cv.wait_until(lock, until, [agent]() { return agent->m_stopping.load(); });
}

/** One run, under the agent's run mutex, which it unlocks on every way out. Never throws. */
void runOnce(const RunSnapshot& run, Engine* engine, DeviceAgent* agent)
{
    std::unique_lock<std::mutex> runLock(agent->m_settings_run_mutex, std::defer_lock);
    bool ended = false;
    const auto end =
        [&]()
        {
            if (ended)
                return;
            ended = true;
            dprintf("leave setting\n");
            if (runLock.owns_lock())
                runLock.unlock();
        };

    try
    {
        runLock.lock();
        dprintf("enter setting\n");

        ChannelTarget target;
        if (!waitForChannel(agent, target))
        {
            dprintf("failed to get zyl channel\n");
            end();
            return;
        }

        ApplyChannelSettings(run.settings, run.deviceId, run.deviceName, engine, *agent, target);
        end();
    }
    catch (const std::exception& e)
    {
        // JSON errors, and settings values that do not read as numbers, end the run the same way.
        end();
        dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
    }
    catch (...)
    {
        end();
        dprintf("configuration run: unknown exception\n");
    }
}

} // namespace

void DeviceAgent::StartSettings()
{
    bool started = false;
    {
        const std::lock_guard<std::mutex> lock(m_settings_mutex);
        ++m_configuration_runs;
        // Beyond the bound the request joins the waiting run, which reads the settings only
        // when it starts and so applies these ones too.
        if (m_config_runs_waiting < kMaxWaitingConfigurationRuns)
            ++m_config_runs_waiting;
        if (m_config_thread_running)
            return; //< the working thread takes the waiting run when it ends

        // The thread holds the agent, and the agent its engine.
        addInternalRef();
        try
        {
            // Kept by the library's record of threads until it has ended (it may outlive every
            // release by the request in flight), so the library is not unloaded under it.
            startTrackedThread([engine = m_engine, this]() { ApplySettings(engine, this); });
            m_config_thread_running = true;
            started = true;
        }
        catch (const std::exception& e)
        {
            dprintf("DeviceAgent::StartSettings cannot start a configuration thread: %s\n",
                e.what());
            m_config_runs_waiting = 0; //< the next opening or settings change asks again
        }
    }
    if (!started)
        releaseInternalRef(); //< outside the settings mutex; the caller's reference keeps us alive
}

void setConfigurationRunSpacingForTests(std::chrono::milliseconds spacing)
{
    runSpacingMs = spacing.count();
}

std::chrono::milliseconds configurationRunSpacing()
{
    return std::chrono::milliseconds(runSpacingMs.load());
}

bool DeviceAgent::takeConfigurationRun(RunSnapshot& run)
{
    std::unique_lock<std::mutex> lock(m_settings_mutex);
    if (m_config_runs_waiting == 0)
    {
        m_config_thread_running = false; //< from here on StartSettings starts a new thread
        return false;
    }
    const auto startAt = m_last_run_start + configurationRunSpacing();
    if (std::chrono::steady_clock::now() < startAt)
    {
        // Only this thread takes waiting runs, so the run still waits after the pause; what
        // arrives meanwhile joins it. The settings are read after the pause.
        lock.unlock();
        waitUntilStopping(this, startAt);
        lock.lock();
    }
    m_last_run_start = std::chrono::steady_clock::now();
    --m_config_runs_waiting;
    run.settings = m_settings;
    run.deviceId = m_device_id;
    run.deviceName = m_device_name;
    return true;
}

bool DeviceAgent::holdsChannel(const ChannelTarget& target)
{
    const std::lock_guard<std::mutex> lock(m_channel_mutex);
    return m_channel_open && m_channel_connection == target.connection
        && m_channel == target.channel && m_rest_port == target.restPort;
}

void ApplySettings(Engine* engine, DeviceAgent* agent)
{
    setCurrentThreadName(kConfigThreadName);
    while (true)
    {
        RunSnapshot run;
        try
        {
            if (!agent->takeConfigurationRun(run))
                break;
        }
        catch (const std::exception& e)
        {
            // Only this run is lost (the settings could not be copied); the next one may work.
            dprintf("configuration run: cannot take the settings: %s\n", e.what());
            continue;
        }
        catch (...)
        {
            dprintf("configuration run: cannot take the settings\n");
            continue;
        }
        runOnce(run, engine, agent);
    }

    // The agent's destruction may happen here; it gives the engine back last.
    agent->releaseInternalRef();
}

} // namespace nx::vms_server_plugins::analytics::stub
