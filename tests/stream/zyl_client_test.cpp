// The stream client against a fake AI server on 127.0.0.1: connecting, the open exchange, the
// frame reader's validity rules, the write queue and its bound, closing.

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/peer_json.h"
#include "device_agent/agent_test_support.h"
#include "stream/zyl_client.h"

using namespace agent_test;
using nx::vms_server_plugins::analytics::stub::BudgetReservation;
using test_support::EngineFixture;

namespace {

using ItemPtr = std::unique_ptr<CTransferItem, TransferItemDeleter>;
using Endpoints = zyl_client::Endpoints;

// Only the port varies: the tests' endpoints all sit on the local machine, so no name lookup is
// involved and a refused port fails quickly.
asio::ip::tcp::endpoint loopback(int port)
{
    return {asio::ip::make_address("127.0.0.1"), (unsigned short) port};
}

// Builds by hand the result list a resolver would deliver. The order of ports is kept, so a test
// decides which endpoint the client meets first.
Endpoints endpointsOf(const std::vector<int>& ports)
{
    std::vector<asio::ip::tcp::endpoint> endpoints;
    for (const int port: ports)
        endpoints.push_back(loopback(port));
    // The host and service strings are just labels stored with the entries. The port connected to
    // comes from each endpoint, which is why "0" does no harm here.
    return Endpoints::create(endpoints.begin(), endpoints.end(), "127.0.0.1", "0");
}

// Returns a raw pointer that the caller has to give away: the tests pass it straight to write(),
// which takes the item over even when it refuses it. The payload is size bytes of 'v', and the
// timestamp serves as a serial number where a test checks the order.
CTransferItem* videoItem(size_t size, int64_t timestampUs = 0)
{
    // This string dies on return, so the item has to carry bytes of its own and must not point
    // into it.
    const std::string data(size, 'v');
    return makeVideoFrameItem("H264", 640, 480, (int32_t) size, 0, timestampUs, data.data());
}

/** An engine and one agent (no settings, so no communication thread): the client's peers. */
class ClientTest: public ::testing::Test
{
protected:
    // The server index 1 set here is what the tests build on: it is the entry expected to vanish
    // from the engine's failed servers after a successful open. WebPorts replaces it with the
    // index of its case.
    void SetUp() override
    {
        m_agent = obtainAgent(m_fixture.iengine(), uniqueDeviceId("client"), "Cam A");
        ASSERT_NE(m_agent, nullptr);
        m_agent->m_server_index = 1;
    }

    // Order matters: the client goes first, while the agent it was built with still has the
    // fixture's reference, and only then is that reference released. The null check covers a SetUp
    // that stopped at its assertion.
    void TearDown() override
    {
        // The limit is static and outlives a test. Some tests lower it to 1 byte or 4 MiB, so it
        // is put back here or the next test would drop frames unexpectedly.
        zyl_client::setWriteQueueLimit(zyl_client::kDefaultWriteQueueLimit);
        m_client.reset();
        if (m_agent)
            m_agent->releaseRef();
        // Configuration threads started by the tests hold the agent until they end.
        EXPECT_TRUE(waitUntil([this]() { return liveAgents(m_fixture.engine()) == 0; }));
    }

    /** Connects with the texts that the agent's slot holds now, as the communication thread does. */
    void connect(const std::vector<int>& ports)
    {
        std::string address;
        std::string port;
        const int index = m_agent->m_server_index;
        if (index >= 0 && index <= 3)
        {
            Engine* const engine = m_fixture.engine();
            const std::lock_guard<std::mutex> lock(engine->m_engine_mutex);
            address = engine->m_server_addr[(size_t) index];
            port = engine->m_server_port[(size_t) index];
        }
        m_client = std::make_unique<zyl_client>(
            m_io, endpointsOf(ports), m_agent, m_fixture.engine(), address, port);
    }

    /** Runs the event loop on a thread of its own until the client's work ends. */
    void runInBackground()
    {
        // run() returns once no work is left, so m_loopDone turning true means the client has no
        // operation outstanding. It also turns true after m_io.stop().
        m_loop = std::thread(
            [this]()
            {
                m_io.run();
                m_loopDone = true;
            });
    }

    // Blocks until run() has returned, so the client must be closed first, or the connection must
    // end in some other way. After the join, the test thread may read the client's plain members
    // without racing the loop. It also has to happen before the fixture is destroyed, since
    // destroying a joinable std::thread terminates the process.
    void joinLoop()
    {
        if (m_loop.joinable())
            m_loop.join();
    }

    // The tests poll this as the sign that an accepting answer has been processed. It stays true
    // after the first answer, so tests that wait for a second one watch m_configuration_runs
    // instead.
    bool channelOpen() const { return m_agent->m_channel_open; }

    // Members are destroyed in reverse order, so declaring the engine's fixture first keeps the
    // engine alive longest, and m_io outlives the client whose socket is tied to it.
    EngineFixture m_fixture;
    // Holds the one reference obtained in SetUp; TearDown gives it back.
    DeviceAgent* m_agent = nullptr;
    asio::io_context m_io;
    std::unique_ptr<zyl_client> m_client;
    std::thread m_loop;
    // Atomic because the loop's thread sets it while the test thread polls it.
    std::atomic<bool> m_loopDone{false};
};

} // namespace

// The first port refuses, so reaching the server proves that the client moved on to the second
// endpoint. The failed set starts as {1, 2} and the agent's index is 1, so a successful open must
// leave exactly {2}: clearing the whole set would fail as well as clearing nothing.
TEST_F(ClientTest, SecondEndpointIsTriedAndTheOpenCommandComesFirst)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(7, 9000));
    {
        const std::lock_guard<std::mutex> lock(m_fixture.engine()->m_engine_mutex);
        m_fixture.engine()->m_failed_servers = {1, 2};
    }

    connect({closedPort(), server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));

    const auto commands = server.openCommands();
    ASSERT_EQ(commands.size(), 1u);
    // The command's body ends in one NUL byte that is counted in its length. It is appended as a
    // separate string because a NUL inside a literal would end the conversion to std::string.
    EXPECT_EQ(commands[0], std::string("{\"command\":\"zylopen2\",\"deviceid\":\"")
        + m_agent->m_device_id + "\",\"devicename\":\"Cam A\"}" + std::string(1, '\0'));
    EXPECT_EQ(m_agent->m_peer_address, "127.0.0.1");
    EXPECT_EQ(failedServers(m_fixture.engine()), std::set<int>{2}); //< its own index is erased
    {
        // The loop is still running at this point, so channel and port are read under the mutex.
        // Tests that have already joined the loop read them without it.
        const std::lock_guard<std::mutex> lock(m_agent->m_channel_mutex);
        EXPECT_EQ(m_agent->m_channel, 7);
        EXPECT_EQ(m_agent->m_rest_port, 9000);
    }
    // One accepted answer starts the configuration once. Later tests rely on this and use the
    // counter to tell how many answers were accepted.
    EXPECT_EQ(m_agent->m_configuration_runs, 1);

    // The members below are checked only after close and join, when no loop thread can change them
    // any more. Status 0 remains from the successful open; closing does not turn it into an error.
    m_client->close();
    joinLoop();
    EXPECT_FALSE(m_client->m_connected);
    EXPECT_EQ(m_client->m_open_status, 0);
}

// Both attempts are refused, and the client schedules no retry of its own. That is why run() can
// be called on the test's own thread here: with a retry timer pending it would not return.
TEST_F(ClientTest, AllEndpointsRefusingEndTheWorkWithStatus1)
{
    testing::internal::CaptureStdout();
    connect({closedPort(), closedPort()});
    m_io.run(); //< returns by itself: nothing is left to do
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_client->m_open_status, 1);
    EXPECT_NE(out.find("connection error\n"), std::string::npos) << out;
    EXPECT_FALSE(channelOpen());
}

TEST_F(ClientTest, EmptyEndpointListIsAFailedConnection)
{
    m_client = std::make_unique<zyl_client>(m_io, Endpoints(), m_agent, m_fixture.engine(), "", "");
    m_io.run();
    EXPECT_EQ(m_client->m_open_status, 1);
}

// Closing must cancel a connect that is still pending. Without that, the loop would stay in run()
// until the system gave up on the handshake, and joinLoop() would block for as long.
TEST_F(ClientTest, CloseWhileConnectingEndsAsAFailedConnection)
{
    UnansweredListener listener;
    testing::internal::CaptureStdout();
    connect({listener.port()});
    runInBackground();
    // Gives the attempt time to get under way, so that the close really meets a pending connect.
    // The check after it shows that the attempt did not simply fail early.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(m_loopDone); //< still connecting: the handshake is never answered
    m_client->close();
    joinLoop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_client->m_open_status, 1);
    EXPECT_NE(out.find("connection error\n"), std::string::npos) << out;
}

// Closing the socket completes the outstanding read with an error, and this is how the loop runs
// out of work. The log line therefore appears after a deliberate close too, not just when the
// server goes away.
TEST_F(ClientTest, CloseWhileConnectedEndsTheReadAndTheLoop)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    testing::internal::CaptureStdout();
    connect({server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));
    m_client->close();
    joinLoop();
    // The captured output is taken after the join, so the loop's thread has finished printing and
    // no line can be missed.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("read error or session end?\n"), std::string::npos) << out;
    EXPECT_FALSE(m_client->m_connected);
}

namespace {

/**
 * A fake AI server that answers handshakes only once it starts accepting: until then its listen
 * queue is kept full, so that a connection to it stays in the connecting state (the kernel drops
 * the handshake, and the client sends it again about a second later).
 */
class LateAcceptingServer
{
public:
    LateAcceptingServer(): m_server(/*backlog*/ 0, /*accepting*/ false)
    {
        m_server.setHandler(FakeAiServer::acceptChannel(1));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons((uint16_t) m_server.port());
        for (int i = 0; i < 3; ++i)
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            m_fillers.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); //< let the handshakes settle
    }

    ~LateAcceptingServer() { closeFillers(); }

    int port() const { return m_server.port(); }

    /** Accepts from now on: the queue empties, and the next handshake is answered. */
    void startAccepting()
    {
        m_server.start();
        closeFillers();
    }

private:
    void closeFillers()
    {
        for (const int fd: m_fillers)
            ::close(fd);
        m_fillers.clear();
    }

    FakeAiServer m_server;
    std::vector<int> m_fillers;
};

/** What becomes of the agent's slot (index 1) while a connection to it is being made. */
struct SlotChangeCase
{
    const char* what;
    const char* address; //< null: as it was
    const char* port; //< null: as it was
    bool failureCleared;
};

void PrintTo(const SlotChangeCase& c, std::ostream* os) { *os << c.what; }

class SlotChanges: public ClientTest, public ::testing::WithParamInterface<SlotChangeCase> {};

} // namespace

// A connection that is made clears the failure recorded for its slot only while the slot holds
// the address and port that the attempt used: once the slot names another server, a failure
// recorded for it is that server's, and this connection says nothing about it.
TEST_P(SlotChanges, ASuccessClearsOnlyAFailureOfTheServerItReached)
{
    const SlotChangeCase& c = GetParam();
    Engine* const engine = m_fixture.engine();
    LateAcceptingServer server;
    {
        const std::lock_guard<std::mutex> lock(engine->m_engine_mutex);
        engine->m_server_addr[1] = "127.0.0.1";
        engine->m_server_port[1] = std::to_string(server.port());
    }
    connect({server.port()});
    runInBackground();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_FALSE(channelOpen()) << "the handshake is held back";

    // The slot changes while the attempt runs, and another camera's attempt to what the slot
    // names now fails.
    std::string address;
    std::string port;
    {
        const std::lock_guard<std::mutex> lock(engine->m_engine_mutex);
        if (c.address)
            engine->m_server_addr[1] = c.address;
        if (c.port)
            engine->m_server_port[1] = c.port;
        address = engine->m_server_addr[1];
        port = engine->m_server_port[1];
    }
    engine->MarkServerFailed(1, address, port);
    ASSERT_EQ(failedServers(engine), std::set<int>{1});

    server.startAccepting();
    const bool opened = waitUntil([&]() { return channelOpen(); });
    m_client->close();
    joinLoop();
    ASSERT_TRUE(opened);
    EXPECT_EQ(failedServers(engine), c.failureCleared ? std::set<int>{} : std::set<int>{1});
}

INSTANTIATE_TEST_SUITE_P(Table, SlotChanges, ::testing::Values(
    SlotChangeCase{"as it was", nullptr, nullptr, true},
    SlotChangeCase{"another port", nullptr, "1", false},
    SlotChangeCase{"another address", "127.0.0.9", nullptr, false}));

namespace {

struct WebPortCase
{
    // The web_port value put into the server's answer.
    int webPort;
    int serverIndex;
    // What the agent must store: the received number unchanged, even if it is 0 or negative.
    int agentRestPort;
    int engineWebPort; //< of the slot; -1: the engine's ports stay untouched
};

class WebPorts: public ClientTest, public ::testing::WithParamInterface<WebPortCase> {};

} // namespace

// Two places receive the port and treat it differently. With web_port -5 and server index 0, the
// agent keeps -5 while engine slot 0 gets 8080 and slots 1 to 3 stay as they were.
TEST_P(WebPorts, AgentKeepsThePortAsReceivedTheEngineSlotFallsBackTo8080)
{
    const WebPortCase& c = GetParam();
    m_agent->m_server_index = c.serverIndex;
    {
        const std::lock_guard<std::mutex> lock(m_fixture.engine()->m_engine_mutex);
        // 1234 is a marker that appears in no case of the table, so any slot that was written by
        // mistake shows up in the final loop.
        for (int& port: m_fixture.engine()->m_web_port)
            port = 1234;
    }
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(3, c.webPort));
    connect({server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));
    m_client->close();
    joinLoop();

    EXPECT_EQ(m_agent->m_rest_port, c.agentRestPort);
    EXPECT_EQ(m_agent->m_configuration_runs, 1);
    const std::lock_guard<std::mutex> lock(m_fixture.engine()->m_engine_mutex);
    // All four slots are checked, not just the agent's own. For index -1 or 4 no i matches or no
    // change is expected, so every slot must still hold 1234, which proves that the index is
    // range-checked before the write.
    for (int i = 0; i < 4; ++i)
    {
        const int expected = (i == c.serverIndex && c.engineWebPort >= 0) ? c.engineWebPort : 1234;
        EXPECT_EQ(m_fixture.engine()->m_web_port[i], expected) << i;
    }
}

// The indexes -1 and 4 lie just outside the slots 0 to 3, on either side, and 0 and 3 are the
// outermost valid ones. In the two outside cases the agent still stores 9000.
INSTANTIATE_TEST_SUITE_P(Table, WebPorts, ::testing::Values(
    WebPortCase{0, 1, 0, 8080},
    WebPortCase{9000, 1, 9000, 9000},
    WebPortCase{-5, 0, -5, 8080},
    WebPortCase{9000, 3, 9000, 9000},
    WebPortCase{9000, -1, 9000, -1},
    WebPortCase{9000, 4, 9000, -1}));

namespace {

struct RefusalCase
{
    const char* reply;
    // The expected m_open_status; note that a refusal can leave it at 0.
    int openStatus;
    // Text that must be printed before the read-error line.
    const char* logLine;
};

class Refusals: public ClientTest, public ::testing::WithParamInterface<RefusalCase> {};

} // namespace

// The order of the two log lines shows cause and effect: the refusal is handled and logged first,
// then closing the socket makes the read fail. Were the socket left open, m_io.run() would go on
// waiting for the server.
TEST_P(Refusals, CloseTheSocketAndRecordTheOutcome)
{
    const RefusalCase& c = GetParam();
    FakeAiServer server;
    server.setHandler(FakeAiServer::answerWith(c.reply));
    testing::internal::CaptureStdout();
    connect({server.port()});
    m_io.run(); //< the refusal closes the socket, so the work ends by itself
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(m_client->m_open_status, c.openStatus) << c.reply;
    EXPECT_FALSE(channelOpen());
    EXPECT_EQ(m_agent->m_configuration_runs, 0);
    const size_t line = out.find(c.logLine);
    const size_t readError = out.find("read error or session end?\n");
    ASSERT_NE(line, std::string::npos) << out;
    ASSERT_NE(readError, std::string::npos) << out;
    EXPECT_LT(line, readError) << out;
}

// Expected mapping: without err_code the status stays 0; err_code 3 gives 2, 2 gives 3 and 4 gives
// 4, so the numbers are not passed through. Code 7 with the message "Unknown command" gives 5. A
// result that is no boolean, or an acceptance without web_port, gives 6 and another log line. The
// err_msg is printed as JSON, hence the quotes around busy, and null where it is absent.
INSTANTIATE_TEST_SUITE_P(Table, Refusals, ::testing::Values(
    RefusalCase{R"({"command":"zylopen2","result":false,"err_msg":"busy"})", 0, "zylopen fail:\"busy\"\n"},
    RefusalCase{R"({"command":"zylopen2","result":false,"err_code":3})", 2, "zylopen fail:null\n"},
    RefusalCase{R"({"command":"zylopen2","result":false,"err_code":2})", 3, "zylopen fail:"},
    RefusalCase{R"({"command":"zylopen2","result":false,"err_code":4})", 4, "zylopen fail:"},
    RefusalCase{R"({"command":"zylopen2","result":false,"err_code":7,"msg":"Unknown command"})", 5,
        "zylopen fail:"},
    RefusalCase{R"({"command":"zylopen2","result":"yes"})", 6, "zylopen result parse fail:"},
    RefusalCase{R"({"command":"zylopen2","result":true,"zylch":1})", 6, "zylopen result parse fail:"}));

// Three replies come before the real one: broken JSON, valid JSON for another command, and JSON
// that is no object. The second carries channel 9, so taking it by mistake would add a second
// configuration run. Only channel 11 may open.
TEST_F(ClientTest, InvalidJsonReplyChangesNothingAndTheNextFramesAreHandled)
{
    FakeAiServer server;
    server.setHandler(
        [](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, "{not json");
            connection.sendFrame(kResultFrame, R"({"command":"other","result":true,"zylch":9,"web_port":1})");
            connection.sendFrame(kResultFrame, "[1,2]");
            connection.sendFrame(kResultFrame, openAnswer(11, closedWebPort()));
            s.drain(connection);
        });
    testing::internal::CaptureStdout();
    connect({server.port()});
    runInBackground();
    // The outcome is stored and asserted further down. Asserting here would leave the test with
    // the loop thread still running and stdout still captured.
    const bool opened = waitUntil([&]() { return channelOpen(); });
    m_client->close();
    joinLoop();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    EXPECT_EQ(m_agent->m_channel, 11);
    EXPECT_EQ(m_client->m_open_status, 0);
    EXPECT_EQ(m_agent->m_configuration_runs, 1);
    EXPECT_NE(out.find("zyl_client::process_frame RESULT\n"), std::string::npos) << out;
    EXPECT_NE(out.find("json::exception "), std::string::npos) << out;
}

// An open reply is a frame of the stream and holds at most a frame's values, fewer than a REST
// answer may: an answer of exactly that many opens its channel, one of a value more is dropped.
TEST_F(ClientTest, AnAnswerOfAFramesValuesOpensOneOfAValueMoreIsDropped)
{
    using nx::vms_server_plugins::analytics::stub::kPeerFrameMaxValues;
    // The open answer holds 9 values; a member "pad" adds its name, its array and the zeros.
    const auto answerOfValues =
        [](int channel, size_t values)
        {
            std::string text = openAnswer(channel, closedWebPort());
            text.pop_back();
            text += ",\"pad\":[";
            for (size_t i = 11; i < values; ++i)
                text += i == 11 ? "0" : ",0";
            return text + "]}";
        };
    ASSERT_EQ(nlohmann::json::parse(answerOfValues(1, 20))["pad"].size(), 9u);
    FakeAiServer server;
    server.setHandler(
        [&](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, answerOfValues(2, kPeerFrameMaxValues));
            connection.sendFrame(kResultFrame, answerOfValues(3, kPeerFrameMaxValues + 1));
            connection.sendFrame(kResultFrame, openAnswer(4, closedWebPort()));
            s.drain(connection);
        });
    testing::internal::CaptureStdout();
    connect({server.port()});
    runInBackground();
    const bool last = waitUntil(
        [&]()
        {
            const std::lock_guard<std::mutex> lock(m_agent->m_channel_mutex);
            return m_agent->m_channel == 4;
        });
    m_client->close();
    joinLoop(); //< the last answer's handling has ended: its run was asked for
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(last) << out;
    EXPECT_EQ(m_agent->m_configuration_runs, 2) << "channels 2 and 4 opened, not 3";
    EXPECT_NE(out.find("more than " + std::to_string(kPeerFrameMaxValues) + " values"),
        std::string::npos) << out.substr(0, 3000);
}

// An answer on a channel that is already open is accepted again: the channel number is replaced,
// the configuration is started once more and the agent gets a new instance number.
TEST_F(ClientTest, ASecondAnswerOpensAgainWithANewTrackIdNamespace)
{
    FakeAiServer server;
    std::atomic<bool> sendSecond{false};
    server.setHandler(
        [&](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
            // Also wakes when the connection is being stopped, so a test that fails early does not
            // leave the server's handler waiting for a flag nobody will set.
            waitUntil([&]() { return sendSecond.load() || connection.stopping(); });
            connection.sendFrame(kResultFrame, openAnswer(2, closedWebPort()));
            s.drain(connection);
        });
    // The track-id words belong to the event loop's thread: read them there.
    const auto instanceOnLoop =
        [&]()
        {
            // -1 stands for "no value yet". The posted closure refers to this local variable, so
            // the function has to wait for it before returning.
            std::atomic<int> instance{-1};
            asio::post(m_io, [&]() { instance = m_agent->m_instance_no; });
            waitUntil([&]() { return instance != -1; });
            return instance.load();
        };
    connect({server.port()});
    runInBackground();
    // channelOpen() could not tell the second answer from the first, so both waits use the run
    // counter. The first instance number must be fetched before sendSecond is set, or it might
    // already be the new one.
    ASSERT_TRUE(waitUntil([&]() { return m_agent->m_configuration_runs == 1; }));
    const int firstInstance = instanceOnLoop();
    sendSecond = true;
    ASSERT_TRUE(waitUntil([&]() { return m_agent->m_configuration_runs == 2; }));
    const int secondInstance = instanceOnLoop();
    m_client->close();
    joinLoop();
    // Makes sure the first number really arrived; otherwise the comparison below could pass with
    // the placeholder -1.
    EXPECT_NE(firstInstance, -1);
    EXPECT_NE(firstInstance, secondInstance);
    EXPECT_EQ(m_agent->m_channel, 2);
}

// The server closes after reading the open command, which ends the read and lets run() return on
// the test's thread. From then on the client is not connected, and write() has to dispose of what
// it is given.
TEST_F(ClientTest, WriteAfterTheConnectionEndedFreesTheItemAtOnce)
{
    FakeAiServer server;
    server.setHandler(
        [](FakeAiServer& s, FakeConnection& connection, int)
        {
            s.readOpenCommand(connection); //< then the server goes away
        });
    connect({server.port()});
    m_io.run();
    ASSERT_FALSE(m_client->m_connected);
    m_client->write(videoItem(1000));
    // A null item is accepted and ignored.
    m_client->write(nullptr);
    EXPECT_EQ(m_io.poll(), 0u); //< nothing was queued
    EXPECT_TRUE(m_client->m_write_queue.empty());
}

// Each frame differs from the others in both timestamp and size, so swapped, lost or merged frames
// are all noticed.
TEST_F(ClientTest, FramesLeaveInOrderBehindTheOpenCommand)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    connect({server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));
    for (int i = 0; i < 20; ++i)
        m_client->write(videoItem(5000 + (size_t) i, i));
    // Waits for the server to have everything before closing, because close() does not send what
    // is still queued.
    ASSERT_TRUE(waitUntil([&]() { return server.videoFrames() == 20; }));
    m_client->close();
    joinLoop();
    const auto bodies = server.videoBodies();
    ASSERT_EQ(bodies.size(), 20u);
    for (int i = 0; i < 20; ++i)
    {
        VideoFrameHeader video;
        std::memcpy(&video, bodies[(size_t) i].data(), sizeof(video));
        EXPECT_EQ(video.timestampUs, i);
        // A body is the 56-byte video header followed by the data, so frame 3 measures 56 + 5000 +
        // 3 = 5059 bytes.
        EXPECT_EQ(bodies[(size_t) i].size(), 56u + 5000u + (size_t) i);
    }
}

// While the server does not read, the socket buffers fill up and sends stop completing, so frames
// pile up in the client. Those that would exceed the bound must be dropped and counted, and the
// rest must all arrive once the server reads again.
TEST_F(ClientTest, StalledServerBoundsTheQueueAndDropsOnlyVideoFrames)
{
    // The server opens the channel and then stops reading; later it reads again.
    std::atomic<bool> readAgain{false};
    FakeAiServer server;
    server.setHandler(
        [&](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
            waitUntil([&]() { return readAgain.load() || connection.stopping(); }, 30000);
            s.drain(connection);
        });

    testing::internal::CaptureStdout();
    connect({server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));

    constexpr size_t kFrame = 1024 * 1024;
    constexpr int kFrames = 80; //< 80 MiB against a bound of 32 MiB and the socket's buffers
    size_t mostPending = 0;
    for (int i = 0; i < kFrames; ++i)
    {
        m_client->write(videoItem(kFrame, i));
        // Sampled after each write, since the peak is what has to respect the bound; the value at
        // the end could be lower.
        mostPending = std::max(mostPending, m_client->pendingBytes());
    }
    const size_t dropped = m_client->droppedVideoFrames();
    // 80 frames of 1 MiB against 32 MiB of queue leave 48 MiB over. Asking for just 20 drops
    // allows the sockets on both sides to take in up to 28 MiB, as their size depends on the
    // system.
    EXPECT_GE(dropped, 20u);
    EXPECT_LT(dropped, (size_t) kFrames);
    EXPECT_LE(mostPending, zyl_client::kDefaultWriteQueueLimit);

    readAgain = true;
    // Once the server reads again the queue drains, and new frames are taken.
    ASSERT_TRUE(waitUntil([&]() { return server.videoFrames() == kFrames - (int) dropped; }, 30000));
    // The server may have the last frame before the client has handled the completion of its send,
    // so the queue's count can reach zero slightly later.
    ASSERT_TRUE(waitUntil([&]() { return m_client->pendingBytes() == 0; }));
    // This frame must be accepted, as the queue is empty; the unchanged drop counter below
    // confirms it. It also ensures that a dropping episode still open is ended and logged.
    m_client->write(videoItem(1000, 1000));
    ASSERT_TRUE(waitUntil([&]() { return server.videoFrames() == kFrames - (int) dropped + 1; }));
    EXPECT_EQ(m_client->droppedVideoFrames(), dropped);

    m_client->close();
    joinLoop();
    const std::string out = testing::internal::GetCapturedStdout();

    // Each dropping episode is logged once at its start and once at its end, with its count.
    size_t starts = 0;
    // Continues one character after each hit, so the same line is not found twice and the loop
    // ends at npos.
    for (size_t at = out.find("dropping video frames"); at != std::string::npos;
        at = out.find("dropping video frames", at + 1))
    {
        ++starts;
    }
    size_t ends = 0;
    size_t reported = 0;
    const std::string endLine = "takes frames again, ";
    for (size_t at = out.find(endLine); at != std::string::npos; at = out.find(endLine, at + 1))
    {
        ++ends;
        // The count follows the phrase directly, and stoul stops at the first character that is no
        // digit. Summed over the episodes, the counts must equal the client's own drop counter.
        reported += std::stoul(out.substr(at + endLine.size()));
    }
    EXPECT_GE(starts, 1u) << out;
    EXPECT_EQ(starts, ends) << out;
    EXPECT_EQ(reported, dropped) << out;
}

// With a limit of 1 byte nothing would fit if the bound were applied strictly. Two exceptions are
// checked: the open command bypasses the bound, and a video frame is taken whatever its size while
// nothing is pending. Without the second one, a frame larger than the limit could never be sent.
TEST_F(ClientTest, TheOpenCommandIsNeverDroppedAndTheFirstFrameAlwaysGoes)
{
    // Set before the client is created, so the open command already meets the tiny limit.
    zyl_client::setWriteQueueLimit(1);
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    connect({server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));
    EXPECT_EQ(server.openCommands().size(), 1u);
    // With nothing waiting, a frame of any size is taken.
    ASSERT_TRUE(waitUntil([&]() { return m_client->pendingBytes() == 0; }));
    m_client->write(videoItem(100000));
    ASSERT_TRUE(waitUntil([&]() { return server.videoFrames() == 1; }));
    m_client->close();
    joinLoop();
}

// 40 frames of 512 KiB make 20 MiB: below the default bound of 32 MiB, so none is dropped, yet
// more than the sockets are expected to absorb. Some frames therefore remain queued when the
// connection is closed.
TEST_F(ClientTest, DestroyingTheClientWithFramesQueuedFreesThem)
{
    FakeAiServer server;
    server.setHandler(
        [](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
            connection.idle(2000); //< reads nothing more
        });
    connect({server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));
    for (int i = 0; i < 40; ++i)
        m_client->write(videoItem(512 * 1024));
    m_client->close();
    // The queue keeps its items after the close and the end of the loop; the destructor frees them
    // and prints how many there were.
    joinLoop();
    testing::internal::CaptureStdout();
    m_client.reset();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "zyl_client::~zyl_client deleting q:";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    // Parses the number after "q:". The exact figure depends on how much the sockets took in, so
    // only a count above zero is required.
    EXPECT_GT(std::stoul(out.substr(at + line.size())), 0u) << out; //< freed, not sent
}

TEST_F(ClientTest, ClosuresOfADestroyedClientFreeTheirItemsAndDoNothing)
{
    // The attempt's loop has ended, but frames still come in (as they may from the VMS's video
    // thread) and leave closures behind, which run only after the client is gone.
    connect({closedPort()});
    // Nobody listens on the port, so the attempt fails and the loop ends with status 1 before the
    // first frame is written.
    m_io.run();
    ASSERT_EQ(m_client->m_open_status, 1);
    for (int i = 0; i < 5; ++i)
        m_client->write(videoItem(1000));
    m_client->close();
    m_client.reset();
    // An io_context whose run() ended for lack of work counts as stopped, and another run() would
    // return at once. Only after restart() do the leftover closures run, now without a client, so
    // they must notice that it is gone before touching it.
    m_io.restart();
    m_io.run();

    // An event loop torn down with the closures unrun frees their items as well.
    asio::io_context other;
    // This constructor takes no endpoints and connects nowhere. The loop is never run; when it
    // goes out of scope, asio destroys the pending closure without calling it, so the item has to
    // be owned by the closure itself.
    auto client = std::make_unique<zyl_client>(other, m_agent, m_fixture.engine());
    client->write(videoItem(1000));
    client.reset();
}

//-------------------------------------------------------------------------------------------------
// Frame reader

namespace {

/** The byte streams of invalid shapes; each ends in an answer that opens channel 42. */
struct ShapeCase
{
    // Printed when a check fails, as the test's parameter is just an index.
    const char* what;
    std::string bytes;
};

// A complete frame, header and body, that opens the given channel if the reader takes it.
std::string acceptFrame(int channel)
{
    return frameBytes(kResultFrame, openAnswer(channel, closedWebPort()));
}

std::vector<ShapeCase> shapeCases()
{
    // The decoy is a whole valid frame placed inside bodies that must be skipped. A reader that
    // searched for the next magic, or lost count of the bytes, would find it and open channel 13
    // or count a second configuration run.
    const std::string decoy = acceptFrame(13); //< must never be taken
    // Skipped bodies are padded to exactly the announced length, so the good frame starts on the
    // very next byte. For the case one byte over the limit, decoy plus blanks make kMaxFrameLength
    // + 1 bytes; a reader that is one byte off would cut into the following header and miss
    // channel 42. The negative length is followed directly by the good frame, since there is
    // nothing to skip.
    return {
        {"types 4 and 5 are read and ignored",
            frameBytes(4, decoy) + frameBytes(5, decoy) + acceptFrame(42)},
        {"types 0 and 2 from the server are ignored",
            frameBytes(kCommandFrame, openAnswer(13, 1)) + frameBytes(kVideoFrame, decoy)
                + acceptFrame(42)},
        {"type 6 drops its body", headerBytes(6, (int32_t) decoy.size()) + decoy + acceptFrame(42)},
        {"type -1 drops its body", headerBytes(-1, (int32_t) decoy.size()) + decoy + acceptFrame(42)},
        {"wrong magic drops its body without searching for the magic",
            headerBytes(kResultFrame, (int32_t) decoy.size(), 0x1122334455667788ULL) + decoy
                + acceptFrame(42)},
        {"negative length announces nothing to drop",
            headerBytes(kResultFrame, -100) + acceptFrame(42)},
        {"empty bodies of every type", frameBytes(kResultFrame, "") + frameBytes(kMetadataFrame, "")
            + frameBytes(4, "") + acceptFrame(42)},
        {"metadata before the answer", frameBytes(kMetadataFrame, "{\"objects\":[]}")
            + frameBytes(kMetadataFrame, "not json at all") + acceptFrame(42)},
        {"one byte beyond the limit is dropped in pieces",
            headerBytes(kResultFrame, kMaxFrameLength + 1) + decoy
                + std::string((size_t) kMaxFrameLength + 1 - decoy.size(), ' ') + acceptFrame(42)},
        {"a huge length is dropped in pieces",
            headerBytes(kResultFrame, 3 * kMaxFrameLength + 5) + decoy
                + std::string(3 * (size_t) kMaxFrameLength + 5 - decoy.size(), 'g') + acceptFrame(42)},
        {"the limit itself is valid",
            headerBytes(kResultFrame, kMaxFrameLength) + openAnswer(42, closedWebPort())
                + std::string((size_t) kMaxFrameLength - openAnswer(42, closedWebPort()).size(), ' ')},
        {"text after a NUL is not parsed",
            frameBytes(kResultFrame, openAnswer(42, closedWebPort()) + std::string(1, '\0') + "}}garbage")},
    };
}

// The parameter is an index into shapeCases(), and each test builds the table anew to pick its
// entry.
class FrameShapes: public ClientTest, public ::testing::WithParamInterface<size_t> {};

} // namespace

// Feeds the reader directly, without socket or event loop, so everything happens on the test's
// thread. One call has to work through several frames, not just the first.
TEST_P(FrameShapes, FedInOneBlock)
{
    const ShapeCase c = shapeCases()[GetParam()];
    zyl_client client(m_io, m_agent, m_fixture.engine());
    client.feed(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size());
    EXPECT_TRUE(channelOpen()) << c.what;
    EXPECT_EQ(m_agent->m_channel, 42) << c.what;
    EXPECT_EQ(m_agent->m_configuration_runs, 1) << c.what;
    // After a stream of whole frames the reader must be back in its starting state, with no header
    // or body half read.
    EXPECT_EQ(client.m_read_state, 0) << c.what;
}

// Has to give the same result as a single block, so the reader must keep its position across calls
// in headers, kept bodies and skipped bodies alike.
TEST_P(FrameShapes, FedInSmallPieces)
{
    const ShapeCase c = shapeCases()[GetParam()];
    // Pieces that cut headers and bodies anywhere; an odd size for the large shapes as well.
    const size_t piece = c.bytes.size() > 100000 ? 65521 : 7;
    zyl_client client(m_io, m_agent, m_fixture.engine());
    for (size_t at = 0; at < c.bytes.size(); at += piece)
    {
        // The last piece is shorter unless the length happens to be a multiple of the piece size.
        const size_t n = std::min<size_t>(piece, c.bytes.size() - at);
        client.feed(reinterpret_cast<const unsigned char*>(c.bytes.data()) + at, n);
    }
    EXPECT_EQ(m_agent->m_channel, 42) << c.what;
    EXPECT_EQ(m_agent->m_configuration_runs, 1) << c.what;
}

// The end is exclusive, so this covers indexes 0 to 11 and must match the 12 entries of
// shapeCases(). A new shape needs a higher end to be tested; a smaller table needs a lower one, or
// the tests index past it.
INSTANTIATE_TEST_SUITE_P(Table, FrameShapes, ::testing::Range<size_t>(0, 12));

// Sends the shapes one after another over a single connection, so a mistake in one of them would
// also spoil those after it.
TEST_F(ClientTest, InvalidShapesOverARealConnectionKeepItGoing)
{
    std::string stream;
    for (const ShapeCase& c: shapeCases())
    {
        if (c.bytes.size() < 100000)
            stream += c.bytes;
    }
    // One oversized body closes the stream, followed by an answer for channel 77. Since the shapes
    // all open channel 42, ending on 77 proves that the reader got through to the end.
    stream += headerBytes(kResultFrame, kMaxFrameLength + 1)
        + std::string((size_t) kMaxFrameLength + 1, 'x') + acceptFrame(77);
    FakeAiServer server;
    server.setHandler(
        [&](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.send(stream);
            s.drain(connection);
        });
    connect({server.port()});
    runInBackground();
    // Starts at 1 for the final answer and adds one per shape included above, so the size test has
    // to match the one used to build the stream. Nine of the twelve shapes are small enough, which
    // makes ten runs.
    int expectedRuns = 1;
    for (const ShapeCase& c: shapeCases())
        expectedRuns += c.bytes.size() < 100000 ? 1 : 0;
    const bool reached =
        waitUntil([&]() { return m_agent->m_configuration_runs == expectedRuns; });
    m_client->close();
    joinLoop();
    ASSERT_TRUE(reached) << m_agent->m_configuration_runs;
    EXPECT_EQ(m_agent->m_channel, 77);
}

TEST_F(ClientTest, GarbageFromTheServerNeitherCrashesNorEndsTheReading)
{
    // The bytes come from a linear congruential generator with a fixed start value, so each run of
    // the test sends the same ones and a failure can be repeated. Bits 16 to 23 are used because
    // the lowest bits of such a generator repeat after short periods.
    std::string garbage(200000, '\0');
    uint32_t x = 12345;
    for (char& c: garbage)
    {
        x = x * 1103515245 + 12345;
        c = (char) (x >> 16);
    }
    FakeAiServer server;
    server.setHandler(
        [&](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.send(garbage);
            connection.idle(300);
        });
    connect({server.port()});
    // Run on the test's own thread: a reader that ended in a crash would take the test down, and
    // one that never noticed the server's close would keep run() from returning.
    m_io.run(); //< ends when the server closes
    EXPECT_FALSE(m_client->m_connected);
}

//-------------------------------------------------------------------------------------------------
// Receive buffer

namespace {

/** An answer that opens the channel, padded with blanks to a body of exactly length bytes. */
std::string paddedAnswer(int channel, size_t length)
{
    std::string body = openAnswer(channel, closedWebPort());
    // Blanks after the closing brace are valid JSON whitespace, so the answer still parses. The
    // length must not be below the answer's own size, because resize() would then cut the JSON
    // short.
    body.resize(length, ' ');
    return body;
}

/** The buffer size as the event loop sees it, read on the loop's own thread. */
size_t rxBufferSizeOnLoop(asio::io_context& io, zyl_client& client)
{
    // The loop's thread may be growing the buffer, so the size is read by a closure posted there.
    // The closure refers to these locals, hence the wait for done before they go out of scope.
    std::atomic<size_t> size{0};
    std::atomic<bool> done{false};
    asio::post(io,
        [&]()
        {
            size = client.rxBufferSize();
            done = true;
        });
    waitUntil([&]() { return done.load(); });
    return size;
}

} // namespace

TEST_F(ClientTest, ReceiveBufferStartsSmallAndGrowsOnlyForTheValidBodiesThatNeedIt)
{
    zyl_client client(m_io, m_agent, m_fixture.engine());
    const auto feed = [&](const std::string& bytes)
    {
        client.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    EXPECT_EQ(client.rxBufferSize(), zyl_client::kInitialRxBufferSize);

    // A body that fills the buffer with its NUL still fits.
    feed(frameBytes(kResultFrame, paddedAnswer(1, zyl_client::kInitialRxBufferSize - 1)));
    EXPECT_EQ(m_agent->m_channel, 1);
    EXPECT_EQ(client.rxBufferSize(), zyl_client::kInitialRxBufferSize);

    // Bodies that are dropped never make it grow, however long.
    feed(headerBytes(kResultFrame, kMaxFrameLength + 1)
        + std::string((size_t) kMaxFrameLength + 1, 'x'));
    feed(headerBytes(kResultFrame, 1 << 20, 0x1122334455667788ULL) + std::string(1 << 20, 'y'));
    EXPECT_EQ(client.rxBufferSize(), zyl_client::kInitialRxBufferSize);

    // One byte more than it holds: it grows, and the body is handled whole.
    feed(frameBytes(kResultFrame, paddedAnswer(2, zyl_client::kInitialRxBufferSize)));
    EXPECT_EQ(m_agent->m_channel, 2);
    EXPECT_GT(client.rxBufferSize(), zyl_client::kInitialRxBufferSize);

    // Up to kRxBufferKeepSize it keeps what it grew to.
    const size_t keep = zyl_client::kRxBufferKeepSize;
    feed(frameBytes(kResultFrame, paddedAnswer(3, keep - 1)));
    EXPECT_EQ(m_agent->m_channel, 3);
    EXPECT_EQ(client.rxBufferSize(), keep);

    // Beyond it the body is handled whole, and the buffer goes back to its floor after it; the
    // largest valid body fits, and smaller bodies later still do.
    feed(frameBytes(kResultFrame, paddedAnswer(4, keep)));
    EXPECT_EQ(m_agent->m_channel, 4);
    EXPECT_EQ(client.rxBufferSize(), zyl_client::kInitialRxBufferSize);
    feed(frameBytes(kResultFrame, paddedAnswer(5, (size_t) kMaxFrameLength)));
    EXPECT_EQ(m_agent->m_channel, 5);
    EXPECT_EQ(client.rxBufferSize(), zyl_client::kInitialRxBufferSize);
    feed(frameBytes(kResultFrame, openAnswer(6, closedWebPort())));
    EXPECT_EQ(m_agent->m_channel, 6);
    EXPECT_EQ(client.rxBufferSize(), zyl_client::kInitialRxBufferSize);
    EXPECT_EQ(m_agent->m_configuration_runs, 6);
}

// A frame that finds no room in its server's budget is skipped and counted, without a wait; the
// budgets of the other slots are not touched, and frames go on as soon as room is given back.
TEST_F(ClientTest, FramesWithoutRoomInTheirServersBudgetAreSkippedAndCounted)
{
    zyl_client client(m_io, m_agent, m_fixture.engine());
    const auto feed = [&](const std::string& bytes)
    {
        client.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    };
    const auto budget = m_fixture.engine()->peerBudget(m_agent->m_server_index);
    ASSERT_NE(budget, nullptr);
    feed(frameBytes(kResultFrame, openAnswer(1, closedWebPort())));
    EXPECT_EQ(m_agent->m_channel, 1);
    EXPECT_EQ(budget->used(), 0u) << "a frame's document is given back once it is handled";

    auto spent = std::make_unique<BudgetReservation>(budget);
    ASSERT_TRUE(spent->growExactly(budget->capacity()));
    feed(frameBytes(kResultFrame, openAnswer(2, closedWebPort()))); //< its document
    EXPECT_EQ(m_agent->m_channel, 1);
    EXPECT_EQ(client.budgetSkippedFrames(), 1u);
    feed(frameBytes(kResultFrame, paddedAnswer(3, 4 * zyl_client::kInitialRxBufferSize)));
    EXPECT_EQ(m_agent->m_channel, 1); //< its receive buffer beyond the floor
    EXPECT_EQ(client.budgetSkippedFrames(), 2u);
    EXPECT_EQ(client.rxBufferSize(), zyl_client::kInitialRxBufferSize);
    for (int other = 0; other < 4; ++other)
    {
        if (other != m_agent->m_server_index)
        {
            EXPECT_EQ(m_fixture.engine()->peerBudget(other)->used(), 0u) << other;
        }
    }

    spent.reset();
    feed(frameBytes(kResultFrame, paddedAnswer(4, 4 * zyl_client::kInitialRxBufferSize)));
    EXPECT_EQ(m_agent->m_channel, 4);
    EXPECT_EQ(client.budgetSkippedFrames(), 2u);
    EXPECT_EQ(budget->used(), client.rxBufferSize() - zyl_client::kInitialRxBufferSize)
        << "the grown buffer stays counted beyond its floor, and nothing else";
}

TEST_F(ClientTest, AConnectionsReceiveBufferTakesA4MiBBodyWhole)
{
    std::atomic<bool> sendLarge{false};
    FakeAiServer server;
    server.setHandler(
        [&](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
            waitUntil([&]() { return sendLarge.load() || connection.stopping(); });
            // The 4 MiB answer arrives over the socket in many pieces.
            connection.sendFrame(kResultFrame, paddedAnswer(2, (size_t) kMaxFrameLength));
            s.drain(connection);
        });
    connect({server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));
    EXPECT_EQ(rxBufferSizeOnLoop(m_io, *m_client), zyl_client::kInitialRxBufferSize);

    sendLarge = true;
    const bool reopened = waitUntil([&]() { return m_agent->m_configuration_runs == 2; });
    m_client->close();
    joinLoop();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(m_agent->m_channel, 2); //< read whole; its buffer went back to the floor after it
    EXPECT_EQ(m_client->rxBufferSize(), zyl_client::kInitialRxBufferSize);
}

// Whatever sizes a server sends, the buffer stays within its bound. Here each body first fills
// the buffer with its NUL and then needs one byte more, so that the buffer doubles every time up
// to kRxBufferKeepSize, and beyond it grows for each body from its floor again (to that body and
// its NUL at most), going back after it. A body past the bound is skipped and changes nothing.
TEST_F(ClientTest, NoSequenceOfBodiesGrowsTheReceiveBufferPastItsBound)
{
    std::vector<size_t> lengths;
    for (size_t room = zyl_client::kInitialRxBufferSize; room <= (size_t) kMaxFrameLength; room *= 2)
    {
        lengths.push_back(room - 1);
        lengths.push_back(room);
    }
    ASSERT_EQ(lengths.back(), (size_t) kMaxFrameLength);
    const int answers = (int) lengths.size() + 1;

    FakeAiServer server;
    server.setHandler(
        [&](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            for (size_t i = 0; i < lengths.size(); ++i)
                connection.sendFrame(kResultFrame, paddedAnswer((int) i + 1, lengths[i]));
            connection.send(headerBytes(kResultFrame, kMaxFrameLength + 1)
                + std::string((size_t) kMaxFrameLength + 1, ' '));
            connection.sendFrame(kResultFrame, openAnswer(answers, closedWebPort()));
            s.drain(connection);
        });
    connect({server.port()});
    runInBackground();
    const bool all = waitUntil([&]() { return m_agent->m_configuration_runs == answers; }, 60000);
    m_client->close();
    joinLoop();
    ASSERT_TRUE(all) << m_agent->m_configuration_runs << " of " << answers << " answers handled";
    EXPECT_EQ(m_agent->m_channel, answers); //< every body whole and in order, the stream in step
    EXPECT_EQ(m_client->rxBufferSize(), zyl_client::kInitialRxBufferSize);
}

//-------------------------------------------------------------------------------------------------
// Write error

namespace {

// Advances by one character after a hit, so overlapping matches count separately; the log lines
// searched for do not overlap themselves.
size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

} // namespace

// A failed send leaves its item at the front of the queue, marks the connection unusable and
// closes the socket. The items behind it must not be tried, and they stay queued until the
// destructor frees them all.
TEST_F(ClientTest, AWriteErrorKeepsTheFrontItemSendsNothingMoreAndDestructionFreesAll)
{
    FakeAiServer server;
    server.setHandler(FakeAiServer::acceptChannel(1));
    connect({server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));
    // Once the open command has left the queue, the counts below concern the three frames alone.
    ASSERT_TRUE(waitUntil([&]() { return m_client->pendingBytes() == 0; })); //< the open command went

    testing::internal::CaptureStdout();
    // On the loop, so that all three are queued before the first send's failure comes back: our
    // side of the connection can no longer send (a true error of the socket, the peer stays
    // up), then three frames arrive.
    std::atomic<bool> queued{false};
    // The loop has a single thread, so the completion of a send cannot be handled until this
    // closure has returned, and by then all three writes have been made.
    asio::post(m_io,
        [&]()
        {
            asio::error_code ignored;
            // Shutting down just the sending side makes our own sends fail while receiving still
            // works, so the error reaches the client through its write path and not through the
            // read.
            m_client->m_socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            for (int i = 0; i < 3; ++i)
                m_client->write(videoItem(1000, i));
            queued = true;
        });
    ASSERT_TRUE(waitUntil([&]() { return queued.load(); }));
    ASSERT_TRUE(waitUntil([&]() { return !m_client->m_connected; }));
    m_client->write(videoItem(1000, 3)); //< freed at once: the connection is not usable
    // The failed send closed the socket, so the read ends too and the loop returns by itself.
    const bool ended = waitUntil([&]() { return m_loopDone.load(); });
    // If the loop does not end by itself the test has failed, but it must still finish: stop()
    // makes run() return so that the join does not hang.
    if (!ended)
        m_io.stop();
    joinLoop();
    EXPECT_TRUE(ended);

    // The failed frame and the two behind it. The fourth, written after the failure, must not be
    // among them.
    EXPECT_EQ(m_client->m_write_queue.size(), 3u);
    ASSERT_FALSE(m_client->m_write_queue.empty());
    VideoFrameHeader video;
    std::memcpy(&video, m_client->m_write_queue.front()->body(), sizeof(video));
    EXPECT_EQ(video.timestampUs, 0); //< the one whose send failed is still the front one
    // Destroyed while stdout is still captured, because the destructor's line is checked below.
    m_client.reset();
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(occurrences(out, "write error or session end?\n"), 1u) << out; //< no send after it
    EXPECT_NE(out.find("zyl_client::~zyl_client deleting q:3\n"), std::string::npos) << out;
    server.stop();
    EXPECT_EQ(server.videoFrames(), 0);
}

//-------------------------------------------------------------------------------------------------
// Video frames sent from the VMS's packets

namespace {

using PacketPtr = nx::sdk::Ptr<FakeVideoPacket>;

// The byte pattern depends on position and timestamp: the packet with timestamp 3 starts 3, 10,
// 17. Data from the wrong packet or shifted by a few bytes therefore fails the comparison. The
// returned pointer holds the packet's only reference, so a count of 1 means that nobody but the
// test has it.
PacketPtr videoPacket(int64_t timestampUs, size_t size)
{
    std::string data(size, '\0');
    for (size_t j = 0; j < size; ++j)
        data[j] = (char) ((j * 7 + (size_t) timestampUs) & 0xFF);
    return nx::sdk::makePtr<FakeVideoPacket>(timestampUs, std::move(data));
}

/** Hands the packet's frame to the client as the frame intake does: the head and the packet. */
void writePacket(zyl_client& client, const PacketPtr& packet)
{
    // The packet is passed as a plain pointer; the client takes a reference of its own for as long
    // as the frame waits, which the tests see as a count of 2.
    client.writeVideoFrame(makeVideoFrameHead(packet->codec(), packet->width(),
        packet->height(), packet->dataSize(), (uint32_t) packet->flags(),
        packet->timestampUs(), packet->data()), packet.get());
}

} // namespace

// Here the frame data stays in the packet and the queue item has only the head, so two things are
// checked together: the packet's size still counts against the limit, and the reference to it is
// released on each path.
TEST_F(ClientTest, HeldPacketsCountAgainstTheBoundAndAreLetGoOnceSentOrDropped)
{
    zyl_client::setWriteQueueLimit(4 * 1024 * 1024);
    std::atomic<bool> readAgain{false};
    FakeAiServer server;
    server.setHandler(
        [&](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
            waitUntil([&]() { return readAgain.load() || connection.stopping(); }, 30000);
            s.drain(connection);
        });
    connect({server.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));

    // 20 MiB against a bound of 4 MiB and what the sockets take in: some must be dropped, and
    // only because the packets' data counts, since the client holds nothing else of them.
    std::vector<PacketPtr> packets; //< the VMS's reference to each
    // Plain pointers are enough, as the vector above keeps the packets alive. They are in writing
    // order, which is also the order expected on the wire.
    std::vector<const FakeVideoPacket*> accepted;
    for (int i = 0; i < 20; ++i)
    {
        packets.push_back(videoPacket(i, 1024 * 1024));
        // Whether a frame is dropped is settled within the write call, so comparing the counter
        // before and after tells the fate of this very packet.
        const size_t droppedBefore = m_client->droppedVideoFrames();
        writePacket(*m_client, packets.back());
        if (m_client->droppedVideoFrames() > droppedBefore)
            EXPECT_EQ(packets.back()->refCount(), 1) << i; //< let go at once
        else
            accepted.push_back(packets.back().get());
    }
    ASSERT_LT(accepted.size(), packets.size());
    // Accepted frames already handed to the socket may have been released by now, so the number
    // held varies. With the server not reading, at least one must still be waiting.
    int held = 0;
    for (const FakeVideoPacket* packet: accepted)
        held += packet->refCount() == 2 ? 1 : 0;
    EXPECT_GE(held, 1); //< queued frames hold their packets

    readAgain = true;
    ASSERT_TRUE(waitUntil([&]() { return server.videoFrames() == (int) accepted.size(); }))
        << server.videoFrames() << " of " << accepted.size();
    // Polled rather than checked once, because the client releases a packet when its send
    // completes, which can be later than the frame's arrival at the server.
    EXPECT_TRUE(waitUntil(
        [&]()
        {
            for (const auto& packet: packets)
            {
                if (packet->refCount() != 1)
                    return false;
            }
            return true;
        }));
    m_client->close();
    joinLoop();

    // On the wire each frame is its video header and then the packet's data, byte for byte.
    const auto bodies = server.videoBodies();
    ASSERT_EQ(bodies.size(), accepted.size());
    for (size_t i = 0; i < accepted.size(); ++i)
    {
        VideoFrameHeader video;
        std::memcpy(&video, bodies[i].data(), sizeof(video));
        EXPECT_EQ(video.timestampUs, accepted[i]->timestampUs());
        EXPECT_EQ(video.dataSize, accepted[i]->dataSize());
        // Comparing from offset 56 to the end of the body checks the length as well: missing or
        // surplus bytes make the result differ from 0.
        EXPECT_TRUE(bodies[i].compare(56, std::string::npos, accepted[i]->data(),
            (size_t) accepted[i]->dataSize()) == 0) << i;
    }
}

// Goes through three places where a reference could be left behind: a write on a dead connection,
// the queue of a client being destroyed, and a closure the event loop never ran.
TEST_F(ClientTest, HeldPacketsAreLetGoWhenTheConnectionCannotTakeThemOrTheClientGoes)
{
    // Not connected: let go at once.
    FakeAiServer server;
    server.setHandler(
        [](FakeAiServer& s, FakeConnection& connection, int)
        {
            s.readOpenCommand(connection); //< then the server goes away
        });
    connect({server.port()});
    m_io.run();
    ASSERT_FALSE(m_client->m_connected);
    const PacketPtr late = videoPacket(1, 1000);
    writePacket(*m_client, late);
    EXPECT_EQ(late->refCount(), 1);
    // The first client must go before connect() builds another one on the same event loop. Its
    // server never sent an answer, so the channel flag is still false and the wait below really
    // concerns the second server.
    m_client.reset();

    // Queued on a connection that ends: let go when the client is destroyed.
    FakeAiServer stalled;
    stalled.setHandler(
        [](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            connection.sendFrame(kResultFrame, openAnswer(1, closedWebPort()));
            connection.idle(2000); //< reads nothing more
        });
    // The earlier run() ended for lack of work; without the restart the new loop thread would
    // return at once and the client would never connect.
    m_io.restart();
    connect({stalled.port()});
    runInBackground();
    ASSERT_TRUE(waitUntil([&]() { return channelOpen(); }));
    // 16 packets of 1 MiB stay below the default bound of 32 MiB, so none is dropped. Whether a
    // packet was sent or was still queued, its count must be back at 1 once the client is gone.
    std::vector<PacketPtr> queued;
    for (int i = 0; i < 16; ++i)
    {
        queued.push_back(videoPacket(i, 1024 * 1024));
        writePacket(*m_client, queued.back());
    }
    m_client->close();
    joinLoop();
    m_client.reset();
    for (const auto& packet: queued)
        EXPECT_EQ(packet->refCount(), 1);

    // In a closure that never ran: let go when the closure goes with the event loop.
    const PacketPtr unrun = videoPacket(2, 1000);
    {
        // Declared before the client, so it is destroyed after it. The closure still holds the
        // packet when the client goes, which is why the count is 2 inside the block and falls to 1
        // only when the event loop is destroyed too.
        asio::io_context other;
        zyl_client client(other, m_agent, m_fixture.engine());
        writePacket(client, unrun);
        EXPECT_EQ(unrun->refCount(), 2);
    }
    EXPECT_EQ(unrun->refCount(), 1);
}
