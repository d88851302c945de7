// The engine monitor and the two diagnostics gates, with the monitor's cycle shortened so that
// the repeat rule (first cycle, at once on change, every 25th cycle) runs in well under a second.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "common/plugin_threads.h"
#include "support/engine_fixture.h"

using test_support::EngineFixture;
using namespace std::chrono;
using Level = nx::sdk::IPluginDiagnosticEvent::Level;

namespace {

// At this length the 25-cycle repeat comes after about 250 ms, well inside the 5-second limit of
// `waitFor`.
constexpr auto kCycle = milliseconds(10);
constexpr const char* kNoAddressCaption = "No Orvo Ai server address is set";
constexpr const char* kFailedCaption = "One or more server cannot be connected";
// Ends with a space because the address list is appended directly after it.
constexpr const char* kFailedSentence =
    "Following server address are cannot be connected, check the address or server status. ";

/** Remembers on which watching cycle of the monitor each event came. */
class CycleHandler: public nx::sdk::RefCountable<nx::sdk::analytics::IEngineHandler>
{
public:
    // The texts are copied into strings, so a recorded event doesn't depend on the event object
    // after the callback.
    struct Event { std::string caption; std::string description; int cycle; };

    // Keeps only a pointer to the engine's counter, so that engine must outlive any event
    // delivered to this handler.
    explicit CycleHandler(const std::atomic<int>* cycles): m_cycles(cycles) {}

    // Stamps the event with the counter as it stands on arrival, so tests can compare distances in
    // cycles instead of wall-clock times, which vary with load.
    void handlePluginDiagnosticEvent(const nx::sdk::IPluginDiagnosticEvent* event) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({event->caption(), event->description(), m_cycles->load()});
        m_cv.notify_all();
    }

    // `count` is the total since the handler was created, not the number of new events. The
    // predicate makes the call return at once if that many have already come, and the result is
    // false on timeout.
    bool waitFor(size_t count, milliseconds timeout = milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, timeout, [&]() { return m_events.size() >= count; });
    }

    // Returns a copy, so a test can index it while further events arrive.
    std::vector<Event> events()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    const std::atomic<int>* m_cycles;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

class Monitor: public ::testing::Test
{
protected:
    // The cycle length is static, shared by all engines, so it is set before the first fixture of
    // the suite exists and put back to 5 seconds for the tests that follow.
    static void SetUpTestSuite() { EngineFixture::Engine::setMonitorCycleForTests(kCycle); }
    static void TearDownTestSuite() { EngineFixture::Engine::setMonitorCycleForTests(seconds(5)); }

    // Installs the counting handler on the fixture's engine, tied to the watch-cycle counter of
    // that same engine.
    void SetUp() override
    {
        handler = nx::sdk::makePtr<CycleHandler>(&f.engine()->m_monitor_watch_cycles);
        f.iengine()->setHandler(handler.get());
    }

    // Stands in for that many waiting cameras by writing the engine's count directly, under the
    // engine's mutex because the monitor runs alongside the test.
    void setAgents(int count)
    {
        const std::lock_guard<std::mutex> lock(f.engine()->m_engine_mutex);
        f.engine()->m_numbar_da = count;
    }

    // Replaces the whole set. Indexes start at 0, so 0 means the server configured as Server1.
    void setFailed(std::set<int> failed)
    {
        const std::lock_guard<std::mutex> lock(f.engine()->m_engine_mutex);
        f.engine()->m_failed_servers = std::move(failed);
    }

    /** A connection to the slot failed, as the communication thread records it. */
    void addFailed(int index)
    {
        const std::lock_guard<std::mutex> lock(f.engine()->m_engine_mutex);
        f.engine()->m_failed_servers.insert(index);
    }

    // Polls the counter rather than sleeping for a computed time, so a slow machine still gets the
    // full number of cycles. It gives up silently after 1000 sleeps of 2 ms, roughly 2 seconds or
    // more.
    void waitCycles(int count)
    {
        const int target = f.engine()->m_monitor_watch_cycles + count;
        for (int i = 0; i < 1000 && f.engine()->m_monitor_watch_cycles < target; ++i)
            std::this_thread::sleep_for(milliseconds(2));
    }

    EngineFixture f;
    nx::sdk::Ptr<CycleHandler> handler;
};

} // namespace

TEST_F(Monitor, IdleUntilTheFirstSettings)
{
    setAgents(1); //< A camera waits, but the engine has no settings yet.
    // A plain sleep of 200 ms, since the counter is expected to stand still and `waitCycles` would
    // run to its limit.
    std::this_thread::sleep_for(kCycle * 20);
    EXPECT_EQ(f.engine()->m_monitor_watch_cycles, 0);
    EXPECT_TRUE(handler->events().empty());
}

TEST_F(Monitor, NoAddressAtOnceThenEvery25thCycle)
{
    // Set before the settings so that the very first watching cycle already finds a waiting
    // camera.
    setAgents(1);
    f.setSettings(EngineFixture::slots({"0.0.0.0", ""}));
    ASSERT_TRUE(handler->waitFor(3));
    const auto events = handler->events();
    EXPECT_EQ(events[0].caption, kNoAddressCaption);
    EXPECT_EQ(events[0].description,
        "Set Orvo Ai server address in System Administration/Plugins/Orvo Ai Server plugin");
    // The expected events fall on cycles 1, 26 and 51.
    EXPECT_EQ(events[0].cycle, 1);
    EXPECT_EQ(events[1].cycle - events[0].cycle, 25);
    EXPECT_EQ(events[2].cycle - events[1].cycle, 25);
}

TEST_F(Monitor, NoAddressWaitsForAnAgentAndRepeatsAtOnceWhenAnotherComes)
{
    f.setSettings(EngineFixture::slots({"0.0.0.0"}));
    waitCycles(3);
    EXPECT_TRUE(handler->events().empty()) << "no camera waits, nothing to report";

    setAgents(1);
    ASSERT_TRUE(handler->waitFor(1));
    const int first = handler->events()[0].cycle;
    // Moves a few cycles into the repeat interval, so that an immediate report can be told from
    // the one due at `first` + 25.
    waitCycles(3);
    setAgents(2);
    ASSERT_TRUE(handler->waitFor(2));
    const int second = handler->events()[1].cycle;
    EXPECT_LT(second - first, 25) << "the second camera is reported at once";
    ASSERT_TRUE(handler->waitFor(3));
    // The third event is measured from the second one: a change restarts the interval instead of
    // keeping the old schedule.
    EXPECT_EQ(handler->events()[2].cycle - second, 25) << "and the count restarts";
}

TEST_F(Monitor, UnreachableServersListedInOrderAndReportedOnChange)
{
    f.setSettings(EngineFixture::slots({"127.0.0.1", "127.0.0.2", "127.0.0.3"}));
    setFailed({2, 0});
    ASSERT_TRUE(handler->waitFor(1));
    auto events = handler->events();
    EXPECT_EQ(events[0].caption, kFailedCaption);
    EXPECT_EQ(events[0].description,
        std::string(kFailedSentence) + "127.0.0.1:3030,127.0.0.3:3030,");

    setFailed({0, 1, 2});
    ASSERT_TRUE(handler->waitFor(2));
    events = handler->events();
    EXPECT_LT(events[1].cycle - events[0].cycle, 25);
    EXPECT_EQ(events[1].description,
        std::string(kFailedSentence) + "127.0.0.1:3030,127.0.0.2:3030,127.0.0.3:3030,");

    setFailed({});
    // Longer than the 25-cycle interval, so a repeat of the old report would have appeared by now.
    waitCycles(30);
    EXPECT_EQ(handler->events().size(), 2u) << "an empty failed set reports nothing";

    setFailed({1});
    ASSERT_TRUE(handler->waitFor(3));
    events = handler->events();
    EXPECT_EQ(events[2].description, std::string(kFailedSentence) + "127.0.0.2:3030,");
}

TEST_F(Monitor, UnreachableServersAtOnceThenEvery25thCycle)
{
    f.setSettings(EngineFixture::slots({"127.0.0.1", "127.0.0.2"}));
    addFailed(1);
    ASSERT_TRUE(handler->waitFor(4));
    const auto events = handler->events();
    for (size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_EQ(events[i].caption, kFailedCaption) << i;
        EXPECT_EQ(events[i].description, std::string(kFailedSentence) + "127.0.0.2:3030,") << i;
        if (i > 0)
        {
            EXPECT_EQ(events[i].cycle - events[i - 1].cycle, 25) << i;
        }
    }
}

TEST_F(Monitor, AnUnreachableSlotSetToNoServerLeavesTheReport)
{
    // Slot 1 was given a dead address and a camera failed on it; then slot 1 is switched off and
    // slot 2 fails: the report names slot 2 only, at once and on every repeat.
    auto values = EngineFixture::slots({"10.255.0.1", "127.0.0.2"});
    f.setSettings(values);
    // Index 0 is the slot called 1 in the comment above, configured by the Server1 keys.
    addFailed(0);
    ASSERT_TRUE(handler->waitFor(1));
    EXPECT_EQ(handler->events()[0].description, std::string(kFailedSentence) + "10.255.0.1:3030,");

    values["Server1.Address"] = "0.0.0.0";
    f.setSettings(values);
    // Adds to whatever the new settings left in the set. If index 0 were still there, the next
    // report would name two servers.
    addFailed(1);
    ASSERT_TRUE(handler->waitFor(3)); //< at once, and the repeat 25 cycles later
    const auto events = handler->events();
    EXPECT_LT(events[1].cycle - events[0].cycle, 25);
    // Starts at 1 because the first event rightly names the old address.
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(events[i].description, std::string(kFailedSentence) + "127.0.0.2:3030,") << i;
}

TEST_F(Monitor, AFailedSlotWhoseServerChangesLeavesTheReportAtOnce)
{
    struct Case
    {
        const char* what;
        const char* key;
        const char* value;
        // Whether the changed setting must take slot 0 out of the failed set.
        bool leaves;
    };
    // The last case writes the port that Server2 already has, so the settings are applied again
    // without a change and both slots must stay.
    const Case cases[] = {
        {"no server", "Server1.Address", "0.0.0.0", true},
        {"no address", "Server1.Address", "", true},
        {"another address", "Server1.Address", "127.0.0.9", true},
        {"another port", "Server1.Port", "3031", true},
        {"the same settings again", "Server2.Port", "3030", false},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        // A separate engine for each case, so that failed slots, settings and recorded events
        // don't carry over.
        EngineFixture e;
        const auto h = nx::sdk::makePtr<CycleHandler>(&e.engine()->m_monitor_watch_cycles);
        e.iengine()->setHandler(h.get());
        auto values = EngineFixture::slots({"127.0.0.1", "127.0.0.2"});
        e.setSettings(values);
        {
            const std::lock_guard<std::mutex> lock(e.engine()->m_engine_mutex);
            e.engine()->m_failed_servers = {0, 1};
        }
        ASSERT_TRUE(h->waitFor(1));
        EXPECT_EQ(h->events()[0].description,
            std::string(kFailedSentence) + "127.0.0.1:3030,127.0.0.2:3030,");

        values[c.key] = c.value;
        e.setSettings(values);
        {
            // Checked right after `setSettings` without waiting for a cycle, so applying the
            // settings must itself remove the slot. Index 1 stays in both outcomes, as its server
            // didn't change.
            const std::set<int> expected = c.leaves ? std::set<int>{1} : std::set<int>{0, 1};
            const std::lock_guard<std::mutex> lock(e.engine()->m_engine_mutex);
            EXPECT_EQ(e.engine()->m_failed_servers, expected);
        }
        if (c.leaves)
        {
            // The set changed: reported at once, well before the 25th cycle.
            ASSERT_TRUE(h->waitFor(2));
            const auto events = h->events();
            EXPECT_LT(events[1].cycle - events[0].cycle, 25);
            EXPECT_EQ(events[1].description, std::string(kFailedSentence) + "127.0.0.2:3030,");
        }
        else
        {
            // Same polling as `waitCycles`, which watches the fixture's own engine and not `e`.
            // Ten cycles stay short of the repeat at 25.
            const int target = e.engine()->m_monitor_watch_cycles + 10;
            for (int i = 0; i < 1000 && e.engine()->m_monitor_watch_cycles < target; ++i)
                std::this_thread::sleep_for(milliseconds(2));
            EXPECT_EQ(h->events().size(), 1u) << "nothing changed, nothing to report before the repeat";
        }
    }
}

TEST_F(Monitor, FailedServersAreNotReportedWhileNoAddressIsSet)
{
    setAgents(1);
    f.setSettings(EngineFixture::slots({}));
    setFailed({0});
    ASSERT_TRUE(handler->waitFor(1));
    // Spans a full repeat interval, so the failed server would have had its chance to be reported
    // as well.
    waitCycles(30);
    for (const auto& event: handler->events())
        EXPECT_EQ(event.caption, kNoAddressCaption);
}

TEST_F(Monitor, DiagnosticsOffPushNothing)
{
    setAgents(1);
    f.setSettings(EngineFixture::slots({}, /*showErrors*/ false));
    // With diagnostics on, this span would hold the first report and two repeats, on cycles 1, 26
    // and 51.
    waitCycles(60);
    EXPECT_TRUE(handler->events().empty());
}

TEST_F(Monitor, EngineDestructionEndsTheWaitAtOnce)
{
    // With a 5-second cycle, a destructor that sat out the current wait would break the 2-second
    // limit below.
    EngineFixture::Engine::setMonitorCycleForTests(seconds(5));
    EngineFixture other;
    // Gives the monitor thread time to start and enter its wait before the engine is released.
    std::this_thread::sleep_for(milliseconds(50));
    const auto start = steady_clock::now();
    other.release();
    EXPECT_LT(steady_clock::now() - start, seconds(2));
    // The suite sets the short cycle only once, so it has to be restored here for any test that
    // runs later.
    EngineFixture::Engine::setMonitorCycleForTests(kCycle);
}

TEST(DiagnosticsGates, DeduplicatingGateKeysCaptionAndDescriptionTogether)
{
    EngineFixture f;
    f.engine()->pushPluginDiagnosticEventOnce(Level::warning, "A", "BC");
    f.engine()->pushPluginDiagnosticEventOnce(Level::warning, "AB", "C"); //< Same key "ABC".
    f.engine()->pushPluginDiagnosticEventOnce(Level::warning, "A", "BC");
    // "A" and "B" join to the new key "AB", so this one passes and makes the second event.
    f.engine()->pushPluginDiagnosticEventOnce(Level::error, "A", "B");
    const auto events = f.handler().events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].caption, "A");
    EXPECT_EQ(events[0].description, "BC");
    EXPECT_EQ(events[0].level, 1);
    EXPECT_EQ(events[1].description, "B");
}

TEST(DiagnosticsGates, SuppressedWhileOffIsShownOnceWhenTurnedOn)
{
    EngineFixture f;
    f.setSettings(EngineFixture::slots({"127.0.0.1"}, /*showErrors*/ false));
    // Dropped while diagnostics are off, and its key must not be remembered; otherwise the same
    // message could not appear after they are turned on.
    f.engine()->pushPluginDiagnosticEventOnce(Level::warning, "cap", "desc");
    f.engine()->pushPluginDiagnosticEvent1(Level::warning, "plain", "off");
    EXPECT_TRUE(f.handler().events().empty());

    f.setSettings(EngineFixture::slots({"127.0.0.1"}, /*showErrors*/ true));
    f.engine()->pushPluginDiagnosticEventOnce(Level::warning, "cap", "desc");
    f.engine()->pushPluginDiagnosticEventOnce(Level::warning, "cap", "desc");
    f.engine()->pushPluginDiagnosticEvent1(Level::warning, "plain", "on");
    f.engine()->pushPluginDiagnosticEvent1(Level::warning, "plain", "on"); //< Never de-duplicated.
    const auto events = f.handler().events();
    // One event from the two identical gated calls plus two from the plain calls.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].caption, "cap");
    EXPECT_EQ(events[1].description, "on");
    EXPECT_EQ(events[2].description, "on");
}

TEST(DiagnosticsGates, SameMessageFromManyThreadsIsPushedOnce)
{
    EngineFixture f;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
    {
        threads.emplace_back([&]()
        {
            // 8 threads make 800 calls in total but only ten different descriptions, "0" to "9",
            // so each key is pushed 80 times from competing threads.
            for (int j = 0; j < 100; ++j)
                f.engine()->pushPluginDiagnosticEventOnce(Level::warning, "x", std::to_string(j % 10));
        });
    }
    // All threads must finish before the events are counted and before `f`, which they use by
    // reference, is destroyed.
    for (auto& t: threads)
        t.join();
    EXPECT_EQ(f.handler().events().size(), 10u);
}

//-------------------------------------------------------------------------------------------------
// The engine ended on its own monitor

namespace {

/** Holds the engine's only reference and drops it inside its first call. */
class DroppingHandler: public nx::sdk::RefCountable<nx::sdk::analytics::IEngineHandler>
{
public:
    void hold(nx::sdk::Ptr<nx::sdk::analytics::IEngine> engine) { m_engine = std::move(engine); }

    void handlePluginDiagnosticEvent(const nx::sdk::IPluginDiagnosticEvent*) override
    {
        nx::sdk::Ptr<nx::sdk::analytics::IEngine> engine;
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            engine = std::move(m_engine);
        }
        engine.reset(); //< the last reference, given back on the monitor
        char name[64] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_thread.empty())
            m_thread = name;
        m_cv.notify_all();
    }

    /** The name of the thread that dropped the reference; empty when none did in time. */
    std::string waitForDrop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait_for(lock, seconds(10), [&]() { return !m_thread.empty(); });
        return m_thread;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    nx::sdk::Ptr<nx::sdk::analytics::IEngine> m_engine;
    std::string m_thread;
};

} // namespace

TEST(MonitorEnd, AnEngineWhoseLastReferenceGoesInTheMonitorsEventEndsThere)
{
    using nx::vms_server_plugins::analytics::stub::runningTrackedThreads;
    EngineFixture::Engine::setMonitorCycleForTests(kCycle);
    const auto handler = nx::sdk::makePtr<DroppingHandler>();
    {
        EngineFixture f;
        f.iengine()->setHandler(handler.get());
        {
            // A camera waits and no address is set: the monitor reports it on its first cycle.
            const std::lock_guard<std::mutex> lock(f.engine()->m_engine_mutex);
            f.engine()->m_numbar_da = 1;
        }
        f.setSettings(EngineFixture::slots({"0.0.0.0"}));
        handler->hold(nx::sdk::shareToPtr(f.iengine()));
        f.release(); //< from here on the handler holds the engine's only reference
    }
    EXPECT_EQ(handler->waitForDrop(), "va-monitor");

    // The monitor, handed over by the engine it could not join, ends by itself.
    const auto monitors = []()
    {
        int count = 0;
        std::error_code ec;
        for (const auto& task: std::filesystem::directory_iterator("/proc/self/task", ec))
        {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            count += std::getline(comm, name) && name == "va-monitor" ? 1 : 0;
        }
        return count;
    };
    for (int i = 0; i < 5000 && (runningTrackedThreads() > 0 || monitors() > 0); ++i)
        std::this_thread::sleep_for(milliseconds(2));
    EXPECT_EQ(monitors(), 0);
    EXPECT_EQ(runningTrackedThreads(), 0u);
    EngineFixture::Engine::setMonitorCycleForTests(seconds(5));
}
