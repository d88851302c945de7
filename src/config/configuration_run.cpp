#include "config/configuration_run.h"

#include <exception>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/debug_print.h"
#include "common/thread_name.h"
#include "config/apply_settings.h"
#include "device_agent/device_agent.h"
#include "engine/engine.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

/** Waits until the channel is open (true, target filled) or the agent stops (false). */
bool waitForChannel(DeviceAgent* agent, ChannelTarget& target)
{
    std::unique_lock<std::mutex> lock(agent->m_channel_mutex);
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
    return true;
}

} // namespace

void DeviceAgent::StartSettings()
{
    bool started = false;
    {
        const std::lock_guard<std::mutex> lock(m_settings_mutex);
        if (m_engine)
            m_engine->addRef();
        addInternalRef();
        ++m_configuration_runs;
        try
        {
            std::thread(ApplySettings, m_settings, m_device_id, m_device_name, m_engine, this)
                .detach();
            started = true;
        }
        catch (const std::exception& e)
        {
            dprintf("DeviceAgent::StartSettings cannot start a configuration thread: %s\n",
                e.what());
        }
    }
    if (!started)
    {
        // Given back outside the settings mutex; the caller's own reference keeps us alive.
        Engine* const engine = m_engine;
        releaseInternalRef();
        if (engine)
            engine->releaseRef();
    }
}

void ApplySettings(std::map<std::string, std::string> settings, std::string deviceId,
    std::string deviceName, Engine* engine, DeviceAgent* agent)
{
    setCurrentThreadName(kConfigThreadName);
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
                runLock.unlock(); //< before the release, which may destroy the mutex
            agent->releaseInternalRef();
            if (engine)
                engine->releaseRef();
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

        ApplyChannelSettings(settings, deviceId, deviceName, engine, *agent, target);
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

} // namespace nx::vms_server_plugins::analytics::stub
