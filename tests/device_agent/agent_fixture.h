#pragma once

// A plug-in, its engine and the agents a test obtains, with the agent's waits shortened: the
// re-creation guard to 300 ms and the pause between attempts to 100 ms (tests that watch them
// set their own). Every test ends with all its agents destroyed.

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "device_agent/agent_test_support.h"

namespace agent_test {

class AgentTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        DeviceAgent::setTimingForTests(
            std::chrono::milliseconds(300), std::chrono::milliseconds(100));
    }

    void TearDown() override
    {
        for (DeviceAgent* agent: m_held)
            agent->releaseRef();
        m_held.clear();
        if (m_fixture)
        {
            EXPECT_TRUE(waitUntil([this]() { return liveAgents(engine()) == 0; }, 15000))
                << liveAgents(engine()) << " agents still alive";
        }
        DeviceAgent::setTimingForTests(nx::vms_server_plugins::analytics::stub::kRecreationGuard,
            nx::vms_server_plugins::analytics::stub::kRetryPause);
    }

    /** An agent that the test holds (one VMS reference); TearDown releases what is left. */
    DeviceAgent* newAgent(const std::string& name = "Cam A", const std::string& idBase = "agent")
    {
        DeviceAgent* agent = obtainAgent(m_fixture->iengine(), uniqueDeviceId(idBase), name);
        if (agent)
            m_held.push_back(agent);
        return agent;
    }

    /** The VMS gives up its reference to the agent. */
    void release(DeviceAgent* agent)
    {
        for (auto it = m_held.begin(); it != m_held.end(); ++it)
        {
            if (*it == agent)
            {
                m_held.erase(it);
                agent->releaseRef();
                return;
            }
        }
        ADD_FAILURE() << "the test does not hold this agent";
    }

    Engine* engine() const { return m_fixture->engine(); }
    test_support::EngineFixture& fixture() { return *m_fixture; }

    void serveOn(const std::vector<std::pair<std::string, int>>& slots, bool showErrors = true)
    {
        m_fixture->setSettings(engineSettings(slots, showErrors));
    }

    int usage(int index)
    {
        const std::lock_guard<std::mutex> lock(engine()->m_engine_mutex);
        return engine()->m_server_usage[index];
    }

    std::unique_ptr<test_support::EngineFixture> m_fixture =
        std::make_unique<test_support::EngineFixture>();
    std::vector<DeviceAgent*> m_held;
};

} // namespace agent_test
