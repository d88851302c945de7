// The engine's server pool: usable slots, web ports, the least-used choice and the wait for a
// configured server, on real threads.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/engine_fixture.h"

using test_support::EngineFixture;
using namespace std::chrono;

namespace {

// Feeds settings to engines and checks which of the four slots become usable, how
// GetServerAddressInfo waits for one, and how usage counts steer the choice of server. Settings go
// in through the fixture's setSettings; results come back through GetServerAddressInfo or are read
// from the engine's members, with m_engine_mutex held for the web ports and the configured
// servers. The wait has three outcomes here: a server found, a time-out that still returns true,
// and a shutdown that returns false.
struct SlotCase
{
    std::vector<std::string> addresses;
    std::set<int> usable;
};

class UsableSlots: public ::testing::TestWithParam<SlotCase> {};

} // namespace

TEST_P(UsableSlots, OnlySlotsWithARealAddressTakeCameras)
{
    const SlotCase& c = GetParam();
    EngineFixture f;
    testing::internal::CaptureStdout();
    f.setSettings(EngineFixture::slots(c.addresses));
    const std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::tuple<std::string, std::string>> servers;
    std::set<int> usable;
    bool timedOut = false;
    if (c.usable.empty())
    {
        // Nothing usable: the wait runs out, with nothing filled in.
        EXPECT_TRUE(f.engine()->GetServerAddressInfo(servers, usable, timedOut));
        EXPECT_TRUE(timedOut);
        EXPECT_TRUE(servers.empty());
        EXPECT_EQ(out.find("engine:: server address set:"), std::string::npos);
    }
    else
    {
        EXPECT_TRUE(f.engine()->GetServerAddressInfo(servers, usable, timedOut));
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(servers.size(), 4u); //< A vector index is a slot index.
        for (const int i: c.usable)
        {
            EXPECT_NE(out.find("engine:: server address set:" + c.addresses[i] + " "
                + std::to_string(i) + "\n"), std::string::npos) << out;
        }
    }
    EXPECT_EQ(usable, c.usable);

    // Declared after the fixture, so the lock is released before the engine that owns the mutex is
    // destroyed.
    const std::lock_guard<std::mutex> lock(f.engine()->m_engine_mutex);
    EXPECT_EQ(f.engine()->m_configured_servers.size(), c.usable.size());
}

INSTANTIATE_TEST_SUITE_P(Engine, UsableSlots, ::testing::Values(
    SlotCase{{"0.0.0.0", "0.0.0.0", "0.0.0.0", "0.0.0.0"}, {}},
    SlotCase{{"", "", "", ""}, {}},
    SlotCase{{"0.0.0.0", "", "10.1.2.3", ""}, {2}},
    SlotCase{{"127.0.0.1", "0.0.0.0", "", "host.example"}, {0, 3}},
    SlotCase{{" 0.0.0.0", "0.0.0.0 ", "a", "b"}, {0, 1, 2, 3}})); //< Nothing is trimmed.

TEST(EnginePool, WebPortResetsOnlyWhenTheSlotChanges)
{
    EngineFixture f;
    auto values = EngineFixture::slots({"127.0.0.1", "127.0.0.2"});
    f.setSettings(values);
    {
        // The block ends the lock before the next setSettings call, so the mutex is not held
        // across it.
        const std::lock_guard<std::mutex> lock(f.engine()->m_engine_mutex);
        for (int i = 0; i < 4; ++i)
            f.engine()->m_web_port[i] = 9000 + i; //< As open-channel replies would set them.
    }

    f.setSettings(values); //< Identical settings reset nothing.
    {
        const std::lock_guard<std::mutex> lock(f.engine()->m_engine_mutex);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(f.engine()->m_web_port[i], 9000 + i);
    }

    // Setting names count from 1 and slots from 0: Server2 is index 1, the one port that goes back
    // to 8080.
    values["Server2.Port"] = "3031";
    f.setSettings(values);
    {
        const std::lock_guard<std::mutex> lock(f.engine()->m_engine_mutex);
        EXPECT_EQ(f.engine()->m_web_port[0], 9000);
        EXPECT_EQ(f.engine()->m_web_port[1], 8080);
        EXPECT_EQ(f.engine()->m_web_port[2], 9002);
        EXPECT_EQ(f.engine()->m_web_port[3], 9003);
    }
}

TEST(EnginePool, LeastUsedServerWithTiesToTheLowestIndex)
{
    EngineFixture f;
    auto* e = f.engine();
    // Slot 3 has the lowest count, 0, but is not a candidate. Slots 1 and 2 tie at 1, so 1 is
    // taken and rises to 2, which leaves 2 as the next choice.
    e->m_server_usage[0] = 2;
    e->m_server_usage[1] = 1;
    e->m_server_usage[2] = 1;
    std::set<int> candidates{0, 1, 2};
    EXPECT_EQ(e->CheckoutLowUsageServer(candidates), 1);
    EXPECT_EQ(e->m_server_usage[0], 2);
    EXPECT_EQ(e->m_server_usage[1], 2);
    EXPECT_EQ(e->m_server_usage[2], 1);
    EXPECT_EQ(e->CheckoutLowUsageServer(candidates), 2);

    std::set<int> none;
    // With no candidates the call still returns slot 0 and counts it, taking its usage from 2 to
    // 3.
    EXPECT_EQ(e->CheckoutLowUsageServer(none), 0);
    EXPECT_EQ(e->m_server_usage[0], 3);

    // true adds one use and false takes one back: 0 + 1 + 1 - 1 = 1.
    e->CheckoutServerUsage(3, true);
    e->CheckoutServerUsage(3, true);
    e->CheckoutServerUsage(3, false);
    EXPECT_EQ(e->m_server_usage[3], 1);
    e->CheckoutServerUsage(7, true); //< Not a slot: ignored rather than written out of bounds.
}

TEST(EnginePool, SettingsWakeAWaitingAgentAtOnce)
{
    EngineFixture f;
    // launch::async forces a second thread; a deferred call would not start until get(), after the
    // settings were already in.
    auto waiter = std::async(std::launch::async,
        [&]()
        {
            std::vector<std::tuple<std::string, std::string>> servers;
            std::set<int> usable;
            // Starts as true so that the false expected below must have been written by the call.
            bool timedOut = true;
            const auto start = steady_clock::now();
            const bool ok = f.engine()->GetServerAddressInfo(servers, usable, timedOut);
            return std::make_tuple(ok, timedOut, servers.size(), usable,
                duration_cast<milliseconds>(steady_clock::now() - start).count());
        });
    // Gives the waiter time to enter its wait, so the settings arrive while it is blocked.
    std::this_thread::sleep_for(milliseconds(200));
    f.setSettings(EngineFixture::slots({"0.0.0.0", "127.0.0.1"}));

    const auto [ok, timedOut, count, usable, elapsedMs] = waiter.get();
    EXPECT_TRUE(ok);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(usable, std::set<int>{1});
    EXPECT_LT(elapsedMs, 1900); //< Woken by the settings, not by the end of the 2 s wait.
}

TEST(EnginePool, WaitWithoutServersEndsAfterTwoSeconds)
{
    EngineFixture f;
    std::vector<std::tuple<std::string, std::string>> servers;
    std::set<int> usable;
    bool timedOut = false;
    const auto start = steady_clock::now();
    // Running out of time is not a failure: the result is true and only timedOut tells it apart
    // from a server being found.
    EXPECT_TRUE(f.engine()->GetServerAddressInfo(servers, usable, timedOut));
    const auto elapsed = steady_clock::now() - start;
    EXPECT_TRUE(timedOut);
    EXPECT_TRUE(servers.empty());
    EXPECT_TRUE(usable.empty());
    // The bound sits 100 ms under the two seconds to leave room for timer inaccuracy.
    EXPECT_GE(elapsed, milliseconds(1900));
}

TEST(EnginePool, EngineShutdownReleasesAWaiterWithFalse)
{
    EngineFixture f;
    auto waiter = std::async(std::launch::async,
        [&]()
        {
            std::vector<std::tuple<std::string, std::string>> servers;
            std::set<int> usable;
            bool timedOut = true;
            // make_pair takes timedOut by reference and copies it after the call has returned, so
            // the pair holds the updated value.
            return std::make_pair(f.engine()->GetServerAddressInfo(servers, usable, timedOut), timedOut);
        });
    std::this_thread::sleep_for(milliseconds(200));
    f.engine()->Close2(); //< The destructor's release of waiters.
    const auto [ok, timedOut] = waiter.get();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(timedOut);
}

TEST(EnginePool, DiagnosticsSwitch)
{
    struct Case { const char* value; bool on; };
    // Only the exact texts "true" and "1" switch the messages on; case and spaces count. Each case
    // gets a new engine, as the flag must start out on.
    for (const Case c: {Case{"true", true}, {"1", true}, {"True", false}, {"false", false},
        {"", false}, {" true", false}})
    {
        EngineFixture f;
        EXPECT_TRUE(f.engine()->m_show_error_message) << "on until the first settings";
        auto values = EngineFixture::slots({"127.0.0.1"});
        values["Engine.Showerrormessage"] = c.value;
        f.setSettings(values);
        EXPECT_EQ(f.engine()->m_show_error_message.load(), c.on) << c.value;
    }
    EngineFixture f;
    auto values = EngineFixture::slots({"127.0.0.1"});
    // A missing key turns the flag off, just as an unrecognised value does.
    values.erase("Engine.Showerrormessage");
    f.setSettings(values);
    EXPECT_FALSE(f.engine()->m_show_error_message) << "absent";
}

TEST(EnginePool, SettingsOfAnyLengthAndContent)
{
    EngineFixture f;
    // A very long address and one of non-ASCII UTF-8 bytes both count as usable, and the empty
    // port given to Server2 below does not exclude its slot.
    auto values = EngineFixture::slots({std::string(100000, 'a'), "\xC3\xA9\xE6\x97\xA5", ""});
    values["Server1.Port"] = std::string(5000, '9');
    values["Server2.Port"] = "";
    values["Engine.Showerrormessage"] = std::string(70000, 'x');
    // Captured and dropped to keep the huge values out of the test log.
    testing::internal::CaptureStdout();
    f.setSettings(values);
    testing::internal::GetCapturedStdout();
    std::vector<std::tuple<std::string, std::string>> servers;
    std::set<int> usable;
    bool timedOut = false;
    EXPECT_TRUE(f.engine()->GetServerAddressInfo(servers, usable, timedOut));
    EXPECT_EQ(usable, (std::set<int>{0, 1}));
    EXPECT_EQ(std::get<0>(servers[0]).size(), 100000u);
}

TEST(EnginePool, EnginesAreIndependent)
{
    EngineFixture a;
    EngineFixture b;
    a.setSettings(EngineFixture::slots({"127.0.0.1"}));
    // Only a received settings, so both flags of b must still be false; state shared between
    // engines would show up here.
    const std::lock_guard<std::mutex> lock(b.engine()->m_engine_mutex);
    EXPECT_FALSE(b.engine()->m_has_server);
    EXPECT_FALSE(b.engine()->m_settings_received);
}
