// The communication thread on real threads against fake AI servers: connecting, the runs it
// starts, the choice of server, and what it does when a server misbehaves.

#include <sys/socket.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device_agent/agent_fixture.h"
#include "support/stdout_capture.h"

using namespace agent_test;

namespace {

/** The slot indices of the "address resolved:" lines, in order. */
std::vector<int> attemptedSlots(const std::string& out)
{
    std::vector<int> slots;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
    {
        // rfind with start position 0 can only match at the very beginning of the line, so a line
        // that merely contains the phrase further on is skipped.
        if (line.rfind("address resolved:", 0) != 0)
            continue;
        // The slot index is the text after the last space. The prefix itself contains a space, so
        // the search cannot come up empty; a line that ends in something other than a number makes
        // stoi throw.
        slots.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
    }
    return slots;
}

// Compares the whole caption, not a part of it, and counts over everything the handler has
// collected so far in the test.
size_t countEvents(test_support::EngineFixture& fixture, const std::string& caption)
{
    size_t n = 0;
    for (const auto& event: fixture.handler().events())
        n += event.caption == caption ? 1 : 0;
    return n;
}

/** Pushes frames from a thread of its own, holding a reference of its own, as a VMS does. */
class FramePusher
{
public:
    explicit FramePusher(DeviceAgent* agent, size_t frameSize = 2000): m_agent(agent)
    {
        // The reference is taken here, in the constructing thread, before the new thread exists.
        // Taken inside the thread it could come too late, after the test has already released the
        // agent.
        m_agent->addRef();
        m_thread = std::thread(
            [this, frameSize]()
            {
                int64_t ts = 1700000000000000LL;
                // m_stop is looked at once per frame, so stop() waits for at most one push and one
                // pause.
                while (!m_stop)
                {
                    pushFrame(m_agent, ts, std::string(frameSize, 'p'));
                    // Timestamps advance by 40000 per frame while the real pause is 2 ms, so the
                    // stream runs much faster than its timestamps say.
                    ts += 40000;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                // Given back only when the loop has ended. Until stop() is called the agent
                // therefore cannot go away, and a wait for liveAgents() == 0 would not succeed
                // while a pusher is running.
                m_agent->releaseRef();
            });
    }

    // Also covers a failed ASSERT, which returns from the test early: destroying a std::thread
    // that is still joinable would terminate the whole test program.
    ~FramePusher() { stop(); }

    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call following an explicit one does nothing.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    DeviceAgent* m_agent;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

TEST_F(AgentTest, ConnectsOpensTheChannelAndStartsARunPerOpeningAndPerSettingsChange)
{
    FakeAiServer server;
    // The two numbers come back below: 5 as the agent's channel, 9000 both as its REST port and as
    // the engine's web port for this slot.
    server.setHandler(FakeAiServer::acceptChannel(5, 9000));
    serveOn({{"127.0.0.1", server.port()}});
    DeviceAgent* agent = newAgent("Cam A");
    setAgentSettings(agent, agentSettings());

    ASSERT_TRUE(waitUntil([&]() { return agent->m_configuration_runs == 1; }));
    EXPECT_TRUE(agent->m_channel_open);
    EXPECT_EQ(usage(0), 1);
    {
        // The communication thread is still running, so its fields are read under their mutex. The
        // block ends before the engine's mutex is taken, so the test does not hold both at once.
        const std::lock_guard<std::mutex> lock(agent->m_channel_mutex);
        EXPECT_EQ(agent->m_channel, 5);
        EXPECT_EQ(agent->m_rest_port, 9000);
    }
    {
        const std::lock_guard<std::mutex> lock(engine()->m_engine_mutex);
        EXPECT_EQ(engine()->m_web_port[0], 9000);
    }
    const auto commands = server.openCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NE(commands[0].find("\"deviceid\":\"" + agent->m_device_id + "\""), std::string::npos);

    // Each settings change while the channel is open: exactly one more run, no new thread.
    const std::thread* thread = agent->m_comm_thread.get();
    setAgentSettings(agent, agentSettings("Auto", {{"va.tracking.engine", "DL People Tracker"}}));
    // The condition is equality, not "at least": if one change started two runs, the count would
    // settle at 3 and the wait would fail.
    ASSERT_TRUE(waitUntil([&]() { return agent->m_configuration_runs == 2; }));
    setAgentSettings(agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return agent->m_configuration_runs == 3; }));
    EXPECT_EQ(agent->m_comm_thread.get(), thread);
    EXPECT_EQ(server.connections(), 1); //< a settings change does not reconnect
    // The handlers have given their references back: only the thread's and the runs' remain.
    EXPECT_TRUE(waitUntil([&]() { return agent->internalRefCount() == 1; }));

    release(agent);
    // The agent ends on other threads after the release, so its end has to be waited for. Only
    // then is the slot's usage count expected to be back at 0.
    ASSERT_TRUE(waitUntil([&]() { return liveAgents(engine()) == 0; }));
    EXPECT_EQ(usage(0), 0);
}

TEST_F(AgentTest, SettingsWhileNoChannelIsOpenStartNoRun)
{
    FakeAiServer server;
    // A refusal with code 2 does not leave the server out, so the agent comes back to it again and
    // again without a channel ever opening.
    server.setHandler(FakeAiServer::answerWith(
        R"({"command":"zylopen2","result":false,"err_code":2})"));
    serveOn({{"127.0.0.1", server.port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    // Spreads ten changes over at least 200 ms, so that they can meet the communication thread in
    // different states: connecting, waiting for the answer or pausing.
    for (int i = 0; i < 10; ++i)
    {
        setAgentSettings(agent, agentSettings());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Several attempts must have gone by before the zero below means anything; checked right after
    // the first setting it would hold trivially.
    ASSERT_TRUE(waitUntil([&]() { return server.connections() >= 3; }));
    EXPECT_EQ(agent->m_configuration_runs, 0);
    // Every handler ran (or was run at the next attempt) and gave its reference back.
    EXPECT_TRUE(waitUntil([&]() { return agent->internalRefCount() == 1; }));
    EXPECT_TRUE(failedServers(engine()).empty()); //< a refusal is no failed connection
}

TEST_F(AgentTest, AFailedServerIsLeftOutUntilEveryServerFailed)
{
    serveOn({{"127.0.0.1", closedPort()}, {"0.0.0.0", 1}, {"127.0.0.1", closedPort()}});
    DeviceAgent* agent = newAgent();
    // Must start before the settings are sent, since they set off the first attempt and its
    // "address resolved:" line would otherwise be lost.
    test_support::StdoutCapture capture;
    setAgentSettings(agent, agentSettings());
    // The results of both waits are kept and asserted only after the capture has finished, so that
    // a failure can print the captured output.
    const bool done = waitUntil([&]() { return failedServers(engine()) == std::set<int>{0, 2}; });
    // The pass after both failed, which finds every server left out.
    const bool third = waitUntil([&]() { return attemptedSlots(capture.text()).size() >= 3; });
    release(agent);
    ASSERT_TRUE(waitUntil([&]() { return liveAgents(engine()) == 0; }));
    const std::string out = capture.finish();
    ASSERT_TRUE(done);
    ASSERT_TRUE(third) << out;

    const std::vector<int> slots = attemptedSlots(out);
    ASSERT_GE(slots.size(), 3u) << out;
    // Slot 1, then slot 3 (slot 1 left out), then both left out: cleared, slot 1 again.
    EXPECT_EQ(slots[0], 0);
    EXPECT_EQ(slots[1], 2);
    EXPECT_EQ(slots[2], 0);
    for (const int slot: slots)
        EXPECT_NE(slot, 1); //< the unusable slot is never tried
    EXPECT_EQ(usage(0), 0);
    EXPECT_EQ(usage(2), 0);
}

TEST_F(AgentTest, AFailureOfASlotChangedDuringTheAttemptIsNotRecorded)
{
    // The attempt to slot 1 hangs in connecting, as to a dead address; meanwhile slot 1 is
    // changed. The attempt's failure is the old server's: the report must not name what the
    // slot holds now ("0.0.0.0:...", or a live server at another port or address) for the
    // engine's life.
    struct Case { const char* what; std::string address; int port; };
    UnansweredListener dead;
    // Each case differs from the server first set in slot 1 in one part only: the address, the
    // port, the address again. Comparing just one of the two would let a case through.
    const Case cases[] = {
        {"switched off", "0.0.0.0", dead.port()},
        {"another port", "127.0.0.1", closedPort()},
        {"another address", "127.0.0.2", dead.port()},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        FakeAiServer other;
        other.setHandler(FakeAiServer::acceptChannel(1));
        // Slot 2 holds a live server as a witness: if the agent made another attempt after the
        // failure, it would show up in other.connections().
        serveOn({{"127.0.0.1", dead.port()}, {"127.0.0.1", other.port()}});
        DeviceAgent* agent = newAgent();
        setAgentSettings(agent, agentSettings());
        // A camera is counted on its slot while the attempt is still going on, so a usage of 1
        // shows that the connection to slot 1 is being made.
        ASSERT_TRUE(waitUntil([&]() { return usage(0) == 1; })) << "no attempt to slot 1";

        // The order matters: the slot has to change while the attempt hangs, and the release that
        // makes the attempt fail comes after it.
        serveOn({{c.address, c.port}, {"127.0.0.1", other.port()}});
        release(agent); //< closes the connection still being made: the attempt fails
        ASSERT_TRUE(waitUntil([&]() { return liveAgents(engine()) == 0; }));
        EXPECT_EQ(other.connections(), 0);
        EXPECT_TRUE(failedServers(engine()).empty());
    }
}

TEST_F(AgentTest, AfterAFailureTheNextServerTakesTheCamera)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(2));
    // Expected path: index 0 refuses the connection, index 1 is unusable, index 2 accepts.
    // m_server_index counts from 0, so the third server is 2.
    serveOn({{"127.0.0.1", closedPort()}, {"0.0.0.0", 1}, {"127.0.0.1", server.port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return agent->m_channel_open.load(); }));
    EXPECT_EQ(agent->m_server_index, 2);
    // The failed server stays on record even though the camera has found another one, while its
    // usage count has gone back to 0.
    EXPECT_EQ(failedServers(engine()), std::set<int>{0});
    EXPECT_EQ(usage(2), 1);
    EXPECT_EQ(usage(0), 0);
}

TEST_F(AgentTest, APinnedServerIsTheOnlyOneTriedUntilTheSelectionChanges)
{
    FakeAiServer first;
    FakeAiServer second;
    first.setHandler(FakeAiServer::acceptChannel(1));
    // Written out instead of using answerWith() because the refusal must be delayed: answered at
    // once, the attempt might be over before the wait below sees it counted.
    second.setHandler(
        [](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.idle(100); //< the attempt lasts a moment, then is refused
            connection.sendFrame(kResultFrame, R"({"command":"zylopen2","result":false,"err_code":1})");
            connection.waitForPeerEnd(2000);
        });
    serveOn({{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings("Server 2"));

    // Refused with code 1 the server is left out, but as the pinned one it is tried again.
    bool countedDuringAttempt = false;
    ASSERT_TRUE(waitUntil(
        [&]()
        {
            // The count is 1 only during an attempt and drops in between, so the flag remembers
            // that it was seen at least once while the wait was polling.
            countedDuringAttempt = countedDuringAttempt || usage(1) == 1;
            return second.connections() >= 3;
        }));
    EXPECT_TRUE(countedDuringAttempt);
    // The first server would have accepted the camera at any time, so zero connections show that
    // the pinned selection did not fall back to it.
    EXPECT_EQ(first.connections(), 0);
    EXPECT_EQ(usage(0), 0);

    // The new selection applies from the next pass.
    setAgentSettings(agent, agentSettings("Auto"));
    ASSERT_TRUE(waitUntil([&]() { return first.connections() >= 1; }));
    ASSERT_TRUE(waitUntil([&]() { return agent->m_channel_open.load(); }));
    EXPECT_EQ(agent->m_server_index, 0);
}

TEST_F(AgentTest, AQuotedSelectionIsAnAutomaticChoice)
{
    FakeAiServer first;
    FakeAiServer second;
    first.setHandler(FakeAiServer::acceptChannel(1));
    second.setHandler(FakeAiServer::acceptChannel(1));
    serveOn({{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}});
    {
        // Slot 1 already carries a camera: the least used is slot 2.
        const std::lock_guard<std::mutex> lock(engine()->m_engine_mutex);
        // Set by hand to tell the two readings apart. If the quotes were ignored, the pinned
        // choice would be index 0; as an automatic choice the agent goes to the least used, index
        // 1.
        engine()->m_server_usage[0] = 1;
    }
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings("\"Server 1\""));
    ASSERT_TRUE(waitUntil([&]() { return agent->m_channel_open.load(); }));
    EXPECT_EQ(agent->m_server_index, 1);
    EXPECT_EQ(second.connections(), 1);
    EXPECT_EQ(first.connections(), 0);
    release(agent);
    ASSERT_TRUE(waitUntil([&]() { return liveAgents(engine()) == 0; }));
    const std::lock_guard<std::mutex> lock(engine()->m_engine_mutex);
    // No agent stands behind the count set by hand, so no release gives it back. It is reset after
    // the agent is gone, when nothing chooses a server by it any more.
    engine()->m_server_usage[0] = 0;
}

TEST_F(AgentTest, AnIncompatibleServerIsReportedOncePerEngine)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::answerWith(
        R"({"command":"zylopen2","result":false,"err_code":99,"msg":"Unknown command"})"));
    serveOn({{"127.0.0.1", server.port()}});
    DeviceAgent* a = newAgent("A");
    DeviceAgent* b = newAgent("B");
    setAgentSettings(a, agentSettings());
    setAgentSettings(b, agentSettings());
    // Six connections from two agents mean that at least one of them was turned away three times
    // or more, yet a single event is expected for both.
    ASSERT_TRUE(waitUntil([&]() { return server.connections() >= 6; }));
    const std::string caption = "Orvo Ai incompatible Ai server";
    EXPECT_EQ(countEvents(fixture(), caption), 1u);
    for (const auto& event: fixture().handler().events())
    {
        if (event.caption == caption)
        {
            EXPECT_EQ(event.level, 2);
            EXPECT_EQ(event.description, "Orvo Ai Ai server 127.0.0.1 is incompatible");
        }
    }
}

TEST_F(AgentTest, AnIncompatibleServerUnreportedWhileDiagnosticsAreOffIsReportedLater)
{
    FakeAiServer server;
    // This answer has the message but no err_code, unlike the one in the test above; both are
    // expected to lead to the same report.
    server.setHandler(FakeAiServer::answerWith(
        R"({"command":"zylopen2","result":false,"msg":"Unknown command"})"));
    serveOn({{"127.0.0.1", server.port()}}, /*showErrors*/ false);
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    // By the third connection the answer has been met at least twice with diagnostics off. Those
    // silent encounters must not use up the one report.
    ASSERT_TRUE(waitUntil([&]() { return server.connections() >= 3; }));
    const std::string caption = "Orvo Ai incompatible Ai server";
    EXPECT_EQ(countEvents(fixture(), caption), 0u);
    // The address and port stay the same and only the switch changes, so the event that follows
    // comes from a later attempt to the same server.
    serveOn({{"127.0.0.1", server.port()}}, /*showErrors*/ true);
    ASSERT_TRUE(waitUntil([&]() { return countEvents(fixture(), caption) == 1; }));
}

//-------------------------------------------------------------------------------------------------
// The outcome of an attempt decides the next one: with two usable servers on "Auto", a server
// that is left out hands the camera to the other one, a server that is retried gets it again.

namespace {

struct OutcomeCase
{
    const char* what;
    int openStatus; //< the stream client's outcome of the attempt
    FakeAiServer::Handler handler; //< empty: nothing listens at slot 1's address
    std::string portText; //< slot 1's port text; empty: the port of slot 1's server
    // Follows from the status: 1, 2 and 5 leave the server out, while 0, 3, 4 and 6 let it be
    // tried again.
    bool leftOut;
};

// The members are put straight behind "result":false, so the text must bring its own leading
// comma: ,"err_code":7 gives {"command":"zylopen2","result":false,"err_code":7}.
FakeAiServer::Handler refusedWith(const std::string& members)
{
    return FakeAiServer::answerWith(R"({"command":"zylopen2","result":false)" + members + "}");
}

// Built anew on each call, once for the number of cases and once in every test, so closed ports
// are looked up again each time and not shared between tests.
std::vector<OutcomeCase> outcomes()
{
    return {
        {"opened, then the server ends the connection", 0,
            [](FakeAiServer& s, FakeConnection& connection, int)
            {
                if (s.readOpenCommand(connection))
                    connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
            },
            "", false},
        {"the server ends the connection without an answer", 0,
            [](FakeAiServer& s, FakeConnection& connection, int) { s.readOpenCommand(connection); },
            "", false},
        {"refused with an unlisted code", 0, refusedWith(R"(,"err_code":7)"), "", false},
        {"nothing listens", 1, nullptr, std::to_string(closedPort()), true},
        // A numeric address with a port text that names no service: resolved without a look-up.
        {"the address cannot be resolved", 1, nullptr, "no-such-service", true},
        {"refused with code 1", 2, refusedWith(R"(,"err_code":1)"), "", true},
        {"refused with code 3", 2, refusedWith(R"(,"err_code":3)"), "", true},
        {"refused with code 2", 3, refusedWith(R"(,"err_code":2)"), "", false},
        {"refused with code 4", 4, refusedWith(R"(,"err_code":4)"), "", false},
        {"the open command is unknown", 5, refusedWith(R"(,"msg":"Unknown command")"), "", true},
        {"an unreadable answer", 6, refusedWith(R"(,"err_code":"two")"), "", false},
    };
}

// The parameter is an index into outcomes(), not the case itself; the test builds the table and
// picks its row.
class AttemptOutcome: public AgentTest, public ::testing::WithParamInterface<size_t> {};

} // namespace

TEST_P(AttemptOutcome, DecidesWhetherTheNextAttemptGoesToTheOtherServer)
{
    const OutcomeCase c = outcomes()[GetParam()];
    SCOPED_TRACE(testing::Message() << c.what << " (status " << c.openStatus << ")");
    FakeAiServer first;
    // Without a handler the first server still exists but is not addressed, because such rows
    // bring a port text that replaces its port below.
    if (c.handler)
        first.setHandler(c.handler);
    FakeAiServer second;
    second.setHandler(FakeAiServer::acceptChannel(1));

    auto settings = engineSettings({{"127.0.0.1", first.port()}, {"127.0.0.1", second.port()}});
    // Overwrites the port as text after the settings are made, which also allows a value that is
    // no number, such as "no-such-service".
    if (!c.portText.empty())
        settings["Server1.Port"] = c.portText;
    fixture().setSettings(settings);
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings("Auto"));

    // Both servers carry no camera, so a retry goes to slot 1 (the lower index) again.
    ASSERT_TRUE(waitUntil([&]() { return second.connections() >= 1 || first.connections() >= 2; }));
    EXPECT_EQ(second.connections(), c.leftOut ? 1 : 0);
    // With a handler, a server left out has seen one attempt and a retried one two. Without a
    // handler nothing can reach this server, so the count is 0.
    EXPECT_EQ(first.connections(), c.handler ? (c.leftOut ? 1 : 2) : 0);
    // Being left out and being recorded as failed are different things: statuses 2 and 5 also
    // leave the server out, but only status 1, where no connection came about, is recorded.
    EXPECT_EQ(failedServers(engine()), c.openStatus == 1 ? std::set<int>{0} : std::set<int>{});
    EXPECT_EQ(countEvents(fixture(), "Orvo Ai incompatible Ai server"), c.openStatus == 5 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, AttemptOutcome, ::testing::Range<size_t>(0, outcomes().size()));

//-------------------------------------------------------------------------------------------------
// Misbehaving servers: the agent keeps running and reconnects after its pause.

namespace {

struct MisbehaviourCase
{
    const char* what;
    FakeAiServer::Handler handler;
};

std::string garbage(size_t size)
{
    std::string bytes(size, '\0');
    // The fixed start value gives the same bytes in every run, so a failure can be repeated. The
    // multiplication wraps around in 32 bits, as unsigned arithmetic does.
    uint32_t x = 99;
    for (char& c: bytes)
    {
        x = x * 1664525 + 1013904223;
        // Takes the top byte, as the low bits of such a generator repeat after short cycles. The
        // first step gives x = 1178692198, whose top byte is 70, the letter 'F'.
        c = (char) (x >> 24);
    }
    return bytes;
}

std::vector<MisbehaviourCase> misbehaviours()
{
    return {
        {"ends the stream after a few frames",
            [](FakeAiServer& s, FakeConnection& connection, int)
            {
                if (!s.readOpenCommand(connection))
                    return;
                connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
                FrameHeader header;
                std::string body;
                // Stops after five frames, or earlier if reading fails; returning from the handler
                // then ends the connection.
                for (int i = 0; i < 5 && connection.readFrame(header, body); ++i)
                {
                }
            }},
        {"resets the connection in the middle of the stream",
            [](FakeAiServer& s, FakeConnection& connection, int)
            {
                if (!s.readOpenCommand(connection))
                    return;
                connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
                // Gives the answer time to reach the agent: the reset discards whatever has not
                // been sent yet, and the channel might then never open.
                connection.idle(50);
                // Lingering switched on with a time of zero makes close() reset the connection
                // instead of ending it in the normal way.
                const linger reset{1, 0};
                ::setsockopt(connection.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            }},
        {"closes right after the open command",
            [](FakeAiServer& s, FakeConnection& connection, int) { s.readOpenCommand(connection); }},
        {"closes before the open command", [](FakeAiServer&, FakeConnection&, int) {}},
        {"answers garbage",
            [](FakeAiServer& s, FakeConnection& connection, int)
            {
                if (!s.readOpenCommand(connection))
                    return;
                connection.send(garbage(50000));
                connection.idle(50);
            }},
        {"answers an unreadable reply",
            FakeAiServer::answerWith(R"({"command":"zylopen2","result":"maybe"})")},
        {"answers with a reply that is not JSON",
            [](FakeAiServer& s, FakeConnection& connection, int)
            {
                if (!s.readOpenCommand(connection))
                    return;
                // The frame around it is well formed; only the body is broken, so the fault is met
                // by the JSON reader and not by the frame reader.
                connection.sendFrame(kResultFrame, "{{{{");
                connection.idle(50);
            }},
        {"refuses with code 4",
            FakeAiServer::answerWith(R"({"command":"zylopen2","result":false,"err_code":4})")},
        {"sends frames of every invalid shape",
            [](FakeAiServer& s, FakeConnection& connection, int)
            {
                if (!s.readOpenCommand(connection))
                    return;
                connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
                // In order: type 9, a negative length, a result frame with 42 in its header, a
                // length one above the limit, type 4, metadata whose "objects" is a number, and a
                // header announcing 100 bytes that never come. Where a positive length is
                // announced before that, as many bytes follow, so a reader that skips bodies stays
                // in step.
                connection.send(headerBytes(9, 10) + std::string(10, 'a')
                    + headerBytes(kMetadataFrame, -7) + headerBytes(kResultFrame, 5, 42)
                    + "abcde" + headerBytes(kMetadataFrame, kMaxFrameLength + 1)
                    + std::string((size_t) kMaxFrameLength + 1, 'z') + frameBytes(4, "x")
                    + frameBytes(kMetadataFrame, "{\"objects\": 5}") + headerBytes(kResultFrame, 100));
                connection.idle(50); //< ends inside the last frame's body
            }},
    };
}

class Misbehaviour: public AgentTest, public ::testing::WithParamInterface<size_t> {};

} // namespace

TEST_P(Misbehaviour, TheAgentKeepsRunningAndReconnects)
{
    const MisbehaviourCase c = misbehaviours()[GetParam()];
    FakeAiServer server;
    server.setHandler(c.handler);
    serveOn({{"127.0.0.1", server.port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    {
        // The inner block ends the pusher, and with it the pusher's reference, before the agent is
        // released; otherwise the agent would live on and the wait for its end would fail.
        FramePusher pusher(agent);
        EXPECT_TRUE(waitUntil([&]() { return server.connections() >= 3; })) << c.what;
        setAgentSettings(agent, agentSettings());
    }
    EXPECT_EQ(liveAgents(engine()), 1) << c.what;
    release(agent);
    ASSERT_TRUE(waitUntil([&]() { return liveAgents(engine()) == 0; })) << c.what;
    EXPECT_EQ(usage(0), 0) << c.what;
    // All these servers accept the connection and misbehave only afterwards, so none of them may
    // be recorded as a failed connection.
    EXPECT_TRUE(failedServers(engine()).empty()) << c.what;
}

// The 9 is the number of rows in misbehaviours(). A row added to the table runs only if this
// number is raised with it.
INSTANTIATE_TEST_SUITE_P(Table, Misbehaviour, ::testing::Range<size_t>(0, 9));

TEST_F(AgentTest, AServerThatDiesIsLeftOutAndTheAgentLivesOn)
{
    // Held by pointer so that the server can be destroyed in the middle of the test while the
    // agent goes on.
    auto server = std::make_unique<FakeAiServer>();
    server->setHandler(FakeAiServer::acceptChannel(1));
    serveOn({{"127.0.0.1", server->port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    FramePusher pusher(agent);
    ASSERT_TRUE(waitUntil([&]() { return server->videoFrames() >= 10; }));
    server.reset(); //< killed mid-stream: its port refuses from now on
    // Losing the stream does not by itself record the server. The entry comes from a later
    // attempt, when the connection to the closed port is refused.
    ASSERT_TRUE(waitUntil([&]() { return failedServers(engine()) == std::set<int>{0}; }));
    EXPECT_FALSE(agent->m_channel_open);
    pusher.stop();
    EXPECT_EQ(liveAgents(engine()), 1);
}

TEST_F(AgentTest, AStalledServerCannotMakeTheAgentBufferWithoutBound)
{
    FakeAiServer server;
    server.setHandler(
        [](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
            // The connection stays open but is no longer read, so the socket buffers fill up first
            // and then the agent's own write queue.
            connection.idle(60000); //< reads nothing more
        });
    serveOn({{"127.0.0.1", server.port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return agent->m_channel_open.load(); }));

    size_t mostPending = 0;
    size_t dropped = 0;
    // Sixty frames of 1 MiB make 60 MiB, meant to be well beyond what the queue and the socket
    // buffers take together, so that frames have to be dropped.
    for (int i = 0; i < 60; ++i)
    {
        // A frame dropped for lack of room is no error to the caller: every push must still return
        // true.
        EXPECT_TRUE(pushFrame(agent, 1700000000000000LL + i * 40000, std::string(1024 * 1024, 's')));
        // Guards m_client, which may be empty between connections. The lock is taken after the
        // push and ends with each round, so it is not held during the next push.
        const std::lock_guard<std::mutex> lock(agent->m_client_mutex);
        if (agent->m_client)
        {
            mostPending = std::max(mostPending, agent->m_client->pendingBytes());
            dropped = agent->m_client->droppedVideoFrames();
        }
    }
    EXPECT_LE(mostPending, zyl_client::kDefaultWriteQueueLimit);
    EXPECT_GT(dropped, 0u);

    // Released while stalled: the connection is closed and the queued frames freed.
    release(agent);
    ASSERT_TRUE(waitUntil([&]() { return liveAgents(engine()) == 0; }));
}

TEST_F(AgentTest, AServerThatNeverAnswersGetsNoFrames)
{
    FakeAiServer server;
    server.setHandler(
        [](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            s.drain(connection);
        });
    serveOn({{"127.0.0.1", server.port()}});
    DeviceAgent* agent = newAgent();
    setAgentSettings(agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return server.openCommands().size() == 1; }));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(pushFrame(agent, 1700000000000000LL + i * 40000));
    // Gives frames sent by mistake time to arrive; without the pause a count of 0 could only mean
    // that they were still on their way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.videoFrames(), 0);
    // The agent took and counted all 20 frames although none went out, as no channel was open.
    EXPECT_EQ(agent->m_frame_count, 20);
}

TEST_F(AgentTest, AnIdOrNameThatIsNotUtf8StillOpensTheChannel)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(4));
    serveOn({{"127.0.0.1", server.port()}});
    // 0xFF, 0xFE and a lone 0xC0 are not valid in UTF-8. Each becomes one replacement character,
    // EF BF BD, so the name ends in two of them and the id part in one.
    DeviceAgent* agent = newAgent("Cam \xFF\xFE", "bad\xC0");
    setAgentSettings(agent, agentSettings());
    ASSERT_TRUE(waitUntil([&]() { return agent->m_channel_open.load(); }));
    const auto commands = server.openCommands();
    ASSERT_EQ(commands.size(), 1u);
    // Parsing from c_str() stops at the first zero byte. The parser rejects invalid UTF-8 with an
    // exception, so getting past this line already shows that the text was repaired.
    const auto command = nlohmann::json::parse(commands[0].c_str());
    EXPECT_EQ(command["devicename"], "Cam \xEF\xBF\xBD\xEF\xBF\xBD");
    // Only the beginning is compared, which leaves open what follows the given id in the device
    // id.
    EXPECT_EQ(command["deviceid"].get<std::string>().rfind("bad\xEF\xBF\xBD", 0), 0u);
}

//-------------------------------------------------------------------------------------------------
// The default timings, as a VMS gets them: read from the running code, not set through the test
// seam (the tests above shorten them and give the defaults back when they end).

TEST(CommThreadDefaults, TheGuardIs15SecondsAndThePauseBetweenAttempts5Seconds)
{
    EXPECT_EQ(DeviceAgent::recreationGuard(), std::chrono::seconds(15));
    EXPECT_EQ(DeviceAgent::retryPause(), std::chrono::seconds(5));
}
