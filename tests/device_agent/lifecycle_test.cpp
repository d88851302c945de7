// When the agent stops and who destroys it: the VMS releasing it at every stage of its threads,
// internal references, and engines released before their agents, which keep them alive. Each
// test checks that the agent is destroyed exactly once (the engine's count of live agents returns
// to zero and never below) and within the time the stage allows.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_agent/agent_fixture.h"
#include "support/stdout_capture.h"

using namespace agent_test;
using namespace std::chrono;
using nx::vms_server_plugins::analytics::stub::daInstanceCount;
using nx::vms_server_plugins::analytics::stub::getDaInstanceTime;
using nx::vms_server_plugins::analytics::stub::setDaInstanceTime;

namespace {

/** Milliseconds until the engine counts no live agent (or the limit, when it never does). */
long long msUntilAllDestroyed(Engine* engine, int limitMs = 15000)
{
    const auto start = steady_clock::now();
    waitUntil([&]() { return liveAgents(engine) <= 0; }, limitMs);
    EXPECT_EQ(liveAgents(engine), 0);
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

bool clientPresent(DeviceAgent* agent)
{
    const std::lock_guard<std::mutex> lock(agent->m_client_mutex);
    return agent->m_client != nullptr;
}

/** A configuration run is working: it holds the agent's run mutex. */
bool runHoldsTheRunMutex(DeviceAgent* agent)
{
    if (!agent->m_settings_run_mutex.try_lock())
        return true;
    agent->m_settings_run_mutex.unlock();
    return false;
}

} // namespace

TEST_F(AgentTest, ReleasedDuringTheRecreationGuardItEndsEarlyWithoutContactingAServer)
{
    DeviceAgent::setTimingForTests(milliseconds(15000), milliseconds(100));
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    serveOn({{"127.0.0.1", server.port()}});
    const std::string id = uniqueDeviceId("guard");

    // The first agent of the id starts at once and records its start and end.
    DeviceAgent* first = obtainAgent(m_fixture->iengine(), id);
    setAgentSettings(first, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return server.connections() == 1; }));
    first->releaseRef();
    ASSERT_LT(msUntilAllDestroyed(engine()), 3000);

    // A second agent of the same id within 15 s waits; released meanwhile it ends early.
    test_support::StdoutCapture capture;
    DeviceAgent* second = obtainAgent(m_fixture->iengine(), id);
    setAgentSettings(second, agentSettings());
    const std::string guarding = "prevent frequent(fake) creation " + id;
    EXPECT_TRUE(waitUntil([&]() { return capture.text().find(guarding) != std::string::npos; }));
    second->releaseRef();
    const long long ms = msUntilAllDestroyed(engine());
    const std::string out = capture.finish();
    EXPECT_LT(ms, 3000); //< far from the guard's 15 s
    EXPECT_EQ(server.connections(), 1);
    EXPECT_NE(out.find("prevent frequent(fake) creation " + id), std::string::npos) << out;
    EXPECT_NE(out.find("closing early (it's fake)" + id), std::string::npos) << out;
    EXPECT_EQ(out.find("it's actual creation " + id), std::string::npos) << out;
}

TEST_F(AgentTest, TheGuardWaitsItsFullTimeForARecentIdOnly)
{
    DeviceAgent::setTimingForTests(milliseconds(2000), milliseconds(100));
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    serveOn({{"127.0.0.1", server.port()}});
    const std::string id = uniqueDeviceId("guard-full");
    setDaInstanceTime(id.c_str()); //< as if a thread of this id had just ended

    testing::internal::CaptureStdout();
    DeviceAgent* recent = obtainAgent(m_fixture->iengine(), id);
    DeviceAgent* other = newAgent();
    const std::string otherId = other->m_device_id;
    const auto start = steady_clock::now();
    setAgentSettings(recent, agentSettings());
    setAgentSettings(other, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return other->m_channel_open.load(); }));
    const auto otherOpened = steady_clock::now() - start;
    ASSERT_TRUE(waitUntil([&]() { return recent->m_channel_open.load(); }));
    const auto recentOpened = steady_clock::now() - start;
    recent->releaseRef();
    release(other);
    msUntilAllDestroyed(engine());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_GE(recentOpened, milliseconds(2000)); //< the whole guard, however recent the time
    EXPECT_LT(otherOpened, milliseconds(2000));
    EXPECT_NE(out.find("it's actual creation " + id), std::string::npos) << out;
    EXPECT_EQ(out.find("prevent frequent(fake) creation " + otherId), std::string::npos);
    EXPECT_NE(getDaInstanceTime(id.c_str()), steady_clock::time_point());
    EXPECT_EQ(getDaInstanceTime("never-seen"), steady_clock::time_point());
}

TEST_F(AgentTest, TheGuardForgetsTheIdsItHasOutlivedAndStillGuardsARecentOne)
{
    constexpr milliseconds kGuard(2000);
    DeviceAgent::setTimingForTests(kGuard, milliseconds(100));
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    serveOn({{"127.0.0.1", server.port()}});
    const std::string prefix = uniqueDeviceId("forget") + "-";
    const auto idOf = [&](int i) { return prefix + std::to_string(i); };
    constexpr int kOldIds = 1000;

    for (int i = 0; i < kOldIds; ++i)
        setDaInstanceTime(idOf(i).c_str());
    const std::string again = prefix + "again";
    setDaInstanceTime(again.c_str());
    std::this_thread::sleep_for(milliseconds(1200));
    setDaInstanceTime(again.c_str()); //< recorded anew before its first time runs out
    const auto againTime = getDaInstanceTime(again.c_str());
    std::this_thread::sleep_for(milliseconds(1000)); //< the first records are older than the guard
    const std::string recent = prefix + "recent";
    setDaInstanceTime(recent.c_str());

    int oldRemembered = 0;
    for (int i = 0; i < kOldIds; ++i)
        oldRemembered += getDaInstanceTime(idOf(i).c_str()) != steady_clock::time_point() ? 1 : 0;
    EXPECT_EQ(oldRemembered, 0);
    EXPECT_NE(getDaInstanceTime(recent.c_str()), steady_clock::time_point());
    // A machine too loaded to wake within the margin leaves this one point open.
    if (steady_clock::now() - againTime < kGuard)
    {
        EXPECT_EQ(getDaInstanceTime(again.c_str()), againTime)
            << "an id recorded anew is kept by its latest time";
        EXPECT_EQ(daInstanceCount(), 2u) << "only the two recent ids are left";
    }

    // The recent id still guards; a forgotten one starts at once.
    testing::internal::CaptureStdout();
    DeviceAgent* guarded = obtainAgent(m_fixture->iengine(), recent);
    DeviceAgent* forgotten = obtainAgent(m_fixture->iengine(), idOf(0));
    setAgentSettings(guarded, agentSettings());
    setAgentSettings(forgotten, agentSettings());
    const bool opened = waitUntil(
        [&]() { return guarded->m_channel_open.load() && forgotten->m_channel_open.load(); });
    guarded->releaseRef();
    forgotten->releaseRef();
    msUntilAllDestroyed(engine());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(opened);
    EXPECT_NE(out.find("prevent frequent(fake) creation " + recent), std::string::npos) << out;
    EXPECT_EQ(out.find("prevent frequent(fake) creation " + idOf(0) + " "), std::string::npos)
        << out;
}

TEST_F(AgentTest, ReleasedWhileConnectingItStopsAtOnce)
{
    UnansweredListener listener;
    serveOn({{"127.0.0.1", listener.port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return clientPresent(agent); }));
    std::this_thread::sleep_for(milliseconds(100)); //< the connect hangs
    ASSERT_TRUE(clientPresent(agent));
    release(agent);
    EXPECT_LT(msUntilAllDestroyed(engine()), 2000);
    EXPECT_EQ(usage(0), 0);
}

TEST_F(AgentTest, ReleasedWhileConnectedItClosesTheConnectionAndStops)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    serveOn({{"127.0.0.1", server.port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return agent->m_configuration_runs == 1; }));
    release(agent);
    EXPECT_LT(msUntilAllDestroyed(engine()), 2000);
    EXPECT_EQ(usage(0), 0);
}

TEST_F(AgentTest, ReleasedDuringThePauseItStopsWithinAStep)
{
    DeviceAgent::setTimingForTests(milliseconds(300), milliseconds(20000));
    serveOn({{"127.0.0.1", closedPort()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return failedServers(engine()) == std::set<int>{0}; }));
    ASSERT_TRUE(waitUntil([&]() { return !clientPresent(agent); })); //< pausing now
    release(agent);
    EXPECT_LT(msUntilAllDestroyed(engine()), 2000); //< not the 20 s pause
}

TEST_F(AgentTest, ReleasedWhileWaitingForAServerItStopsWithinTheWait)
{
    serveOn({}); //< no usable server
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    std::this_thread::sleep_for(milliseconds(100));
    release(agent);
    EXPECT_LT(msUntilAllDestroyed(engine()), 4000); //< one 2 s wait at most, and some slack
}

TEST_F(AgentTest, ReleasedWithASettingsHandlerQueuedItIsStillDestroyed)
{
    serveOn({});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    setAgentSettings(agent, agentSettings()); //< queued: the loop does not run without a server
    setAgentSettings(agent, agentSettings());
    EXPECT_EQ(agent->internalRefCount(), 3);
    release(agent);
    EXPECT_LT(msUntilAllDestroyed(engine()), 4000);
}

TEST_F(AgentTest, ReleasedWhileAConfigurationThreadWaitsForTheChannel)
{
    serveOn({{"127.0.0.1", closedPort()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    testing::internal::CaptureStdout();
    agent->StartSettings(); //< no channel is open: the run waits for one
    ASSERT_TRUE(waitUntil([&]() { return runHoldsTheRunMutex(agent); }));
    agent->StartSettings(); //< a second one waits behind it, on the same thread
    agent->StartSettings(); //< a third joins the waiting one
    ASSERT_TRUE(waitUntil([&]() { return agent->internalRefCount() == 2; }));
    std::this_thread::sleep_for(milliseconds(100));
    release(agent);
    const long long ms = msUntilAllDestroyed(engine());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(ms, 2000);
    size_t gaveUp = 0;
    for (size_t at = out.find("failed to get zyl channel\n"); at != std::string::npos;
        at = out.find("failed to get zyl channel\n", at + 1))
    {
        ++gaveUp;
    }
    EXPECT_EQ(gaveUp, 2u) << out; //< the working run and the one waiting behind it
    EXPECT_NE(out.find("enter setting\n"), std::string::npos);
    EXPECT_NE(out.find("leave setting\n"), std::string::npos);
}

TEST_F(AgentTest, AVmsThatHoldsTwoReferencesStopsTheAgentOnlyWithTheLast)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    serveOn({{"127.0.0.1", server.port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return agent->m_channel_open.load(); }));

    agent->addRef();
    agent->releaseRef();
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(agent->m_stopping);
    EXPECT_TRUE(agent->m_channel_open);
    EXPECT_EQ(server.connections(), 1);

    release(agent);
    EXPECT_LT(msUntilAllDestroyed(engine()), 2000);
}

TEST_F(AgentTest, EnginesReleasedBeforeTheirAgentsLiveUntilTheLastThreadEnds)
{
    serveOn({}); //< the agents wait for a server
    DeviceAgent* a = newAgent();
    DeviceAgent* b = newAgent();
    setAgentSettings(a, agentSettings());
    setAgentSettings(b, agentSettings());
    std::this_thread::sleep_for(milliseconds(100));

    auto& handler = fixture().handler();
    Engine* const rawEngine = engine();
    EXPECT_GT(handler.refCount(), 1); //< the engine holds the handler
    m_fixture->release(); //< the VMS drops the engine and the plug-in first
    EXPECT_EQ(liveAgents(rawEngine), 2); //< the agents' threads keep it

    release(a);
    release(b);
    // The last thread to end destroys the agent and then the engine, which lets go of the handler.
    EXPECT_TRUE(waitUntil([&]() { return handler.refCount() == 1; }, 10000));
    m_fixture.reset();
}

TEST_F(AgentTest, AnEngineReleasedBeforeAnAgentWithoutSettingsLivesUntilThatAgentIsDestroyed)
{
    DeviceAgent* agent = newAgent(); //< no settings: the agent has no thread of its own
    auto& handler = fixture().handler();
    Engine* const rawEngine = engine();
    m_fixture->release(); //< the VMS drops the engine and the plug-in first
    ASSERT_GT(handler.refCount(), 1) << "the engine went while its agent lives";
    EXPECT_EQ(liveAgents(rawEngine), 1);

    int64_t ts = 1700000000000000LL;
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(pushFrame(agent, ts += 40000));
    release(agent);
    // The agent's destruction, here on the releasing thread, gives the engine back last, and the
    // engine lets go of the handler.
    EXPECT_EQ(handler.refCount(), 1);
    m_fixture.reset();
}

TEST_F(AgentTest, ReleasesRacingWithFramesAndSettingsDestroyTheAgentOnce)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    serveOn({{"127.0.0.1", server.port()}});

    for (int round = 0; round < 4; ++round)
    {
        DeviceAgent* agent = newAgent();
        setAgentSettings(agent, agentSettings());
        ASSERT_TRUE(waitUntil([&]() { return agent->m_channel_open.load(); }));

        // Two more VMS threads, each with a reference of its own, as a VMS has them.
        std::atomic<bool> stop{false};
        agent->addRef();
        std::thread frames(
            [&]()
            {
                int64_t ts = 1700000000000000LL;
                while (!stop)
                {
                    pushFrame(agent, ts += 40000);
                    std::this_thread::yield();
                }
                agent->releaseRef();
            });
        agent->addRef();
        std::thread settings(
            [&]()
            {
                while (!stop)
                {
                    setAgentSettings(agent, agentSettings());
                    std::this_thread::sleep_for(milliseconds(1));
                }
                agent->releaseRef();
            });

        std::this_thread::sleep_for(milliseconds(50 + 30 * round));
        release(agent); //< the test's reference goes while the others are busy
        std::this_thread::sleep_for(milliseconds(20));
        stop = true;
        frames.join();
        settings.join();
        EXPECT_LT(msUntilAllDestroyed(engine()), 3000) << round;
        EXPECT_EQ(usage(0), 0);
    }
}
