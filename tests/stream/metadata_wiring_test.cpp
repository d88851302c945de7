// Metadata frames through the stream client's frame reader into a real device agent: the agent's
// track ids, display flags and counter maps are the ones used, its handler receives the packets,
// and the client keeps the conversion state from frame to frame, across a dropped frame too.

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/type_ids.h"
#include "device_agent/agent_test_support.h"
#include "stream/zyl_client.h"

using namespace agent_test;
using test_support::EngineFixture;

namespace {

namespace stub = nx::vms_server_plugins::analytics::stub;
using nlohmann::json;

// Keeps the packets the agent hands over so a test can look at them later. The mutex is needed
// because in the socket test packets arrive on the thread that runs m_io while the test thread
// polls count().
class RecordingAgentHandler: public nx::sdk::RefCountable<nx::sdk::analytics::IDeviceAgentHandler>
{
public:
    void handleMetadata(const nx::sdk::analytics::IMetadataPacket* packet) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The Ptr built on the next line takes over a reference instead of adding one, so one is
        // added here first. Without it the packet would be released once too often when the vector
        // is cleared.
        packet->addRef();
        m_packets.emplace_back(const_cast<nx::sdk::analytics::IMetadataPacket*>(packet));
    }

    void handlePluginDiagnosticEvent(const nx::sdk::IPluginDiagnosticEvent*) override {}

    std::vector<nx::sdk::Ptr<nx::sdk::analytics::IMetadataPacket>> take()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Leaves an empty vector behind, so a later take() returns just the packets that came in
        // after this one.
        return std::exchange(m_packets, {});
    }

    size_t count() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets.size();
    }

private:
    // Mutable so that the const count() can lock it.
    mutable std::mutex m_mutex;
    std::vector<nx::sdk::Ptr<nx::sdk::analytics::IMetadataPacket>> m_packets;
};

// The height element is in metres. Object tests pass the same id in several frames, because an
// object is pushed from its second sighting on.
json objectElement(int id, double heightM)
{
    return json{{"typename", "zyl.meta.data.Object"}, {"id", id}, {"width", 5000}, {"height", 8000},
        {"outline", json::array({json{{"x", 10000}, {"y", 20000}}})},
        {"meta", json::array({json{{"typename", "zyl.meta.data.classification.Confidence"}, {"class", "person"}},
            json{{"typename", "zyl.meta.data.object.Height"}, {"value", heightM}}})}};
}

// The second goes into the two-digit seconds field without carry, so it must stay within 0 to 59.
std::string metadataFrame(const json& elements, int second)
{
    char timestamp[32];
    snprintf(timestamp, sizeof(timestamp), "2023-01-01T00:00:%02dZ", second);
    return frameBytes(kMetadataFrame, json{{"timestamp", timestamp}, {"objects", elements}}.dump());
}

// Reads a track id as four 32-bit words in host byte order; index must be 0 to 3. Words 0 and 1
// are the agent's session stamp and instance number, word 2 is the kind with marker bit 0x100, and
// word 3 is the object id or, for a counter, the generation. The copy avoids an unaligned read.
int32_t word(const nx::sdk::Uuid& uuid, int index)
{
    int32_t value;
    memcpy(&value, uuid.data() + 4 * index, 4);
    return value;
}

json counterElement(int id, int value)
{
    return json{{"typename", "zyl.meta.data.count.Value"}, {"id", id}, {"value", value},
        {"position", {{"x", 0}, {"y", 0}}}, {"name", "C" + std::to_string(id)}};
}

/** Kind word and generation of each item of an object packet, in order. */
std::vector<std::pair<int32_t, int32_t>> counterTracks(
    const nx::sdk::Ptr<nx::sdk::analytics::IMetadataPacket>& packet)
{
    std::vector<std::pair<int32_t, int32_t>> tracks;
    const auto objects = nx::sdk::queryInterfacePtr<nx::sdk::analytics::IObjectMetadataPacket>(packet.get());
    // Another kind of packet gives an empty list, so the callers' size checks fail instead of a
    // null pointer being used.
    if (!objects)
        return tracks;
    for (int i = 0; i < objects->count(); ++i)
    {
        // Takes over the reference that at() returns and releases it at the end of the iteration.
        const nx::sdk::Ptr<const nx::sdk::analytics::IObjectMetadata> item(objects->at(i));
        const nx::sdk::Uuid track = item->trackId();
        tracks.emplace_back(word(track, 2), word(track, 3));
    }
    return tracks;
}

class MetadataWiring: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_agent = obtainAgent(m_fixture.iengine(), uniqueDeviceId("metadata"), "Cam M");
        // A fatal failure here skips the test body, but TearDown() still runs, which is why it
        // checks m_agent for null.
        ASSERT_NE(m_agent, nullptr);
        m_handler = nx::sdk::makePtr<RecordingAgentHandler>();
        m_agent->setHandler(m_handler.get());
        // This client gets no endpoints; tests hand it bytes through feed(). The socket test
        // replaces it with one that connects.
        m_client = std::make_unique<zyl_client>(m_io, m_agent, m_fixture.engine());
    }

    void TearDown() override
    {
        // The client was given the raw agent pointer, so it goes before the agent's reference is
        // released.
        m_client.reset();
        if (m_agent)
            m_agent->releaseRef();
    }

    // Runs the frame reader on the calling thread, so a test can check the handler as soon as this
    // returns.
    void feed(const std::string& bytes)
    {
        m_client->feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }

    EngineFixture m_fixture;
    DeviceAgent* m_agent = nullptr;
    nx::sdk::Ptr<RecordingAgentHandler> m_handler;
    // Declared before m_client, which is built on it, so that it is destroyed after the client.
    asio::io_context m_io;
    std::unique_ptr<zyl_client> m_client;
};

} // namespace

TEST_F(MetadataWiring, ObjectsReachTheAgentsHandlerWithItsTrackIdsAndFlags)
{
    // Set before the first frame so that the height comes out in feet and inches.
    m_agent->m_metric_units = false;
    feed(metadataFrame(json::array({objectElement(7, 1.8)}), 0));
    EXPECT_TRUE(m_handler->take().empty()); //< First sighting.
    feed(metadataFrame(json::array({objectElement(7, 1.8)}), 1));

    auto packets = m_handler->take();
    ASSERT_EQ(packets.size(), 1u);
    const auto objects = nx::sdk::queryInterfacePtr<nx::sdk::analytics::IObjectMetadataPacket>(packets[0].get());
    ASSERT_TRUE(objects);
    EXPECT_EQ(objects->timestampUs(), 1672531201LL * 1000000);
    ASSERT_EQ(objects->count(), 1);
    const nx::sdk::Ptr<const nx::sdk::analytics::IObjectMetadata> item(objects->at(0));
    EXPECT_EQ(std::string(item->typeId()), stub::kPersonObjectType);
    const nx::sdk::Uuid track = item->trackId();
    EXPECT_EQ(word(track, 0), m_agent->m_session_stamp);
    EXPECT_EQ(word(track, 1), m_agent->m_instance_no);
    // The kind of a person is 0, so just the marker bit is left in this word.
    EXPECT_EQ(word(track, 2), 0x100);
    EXPECT_EQ(word(track, 3), 7);
    ASSERT_GE(item->attributeCount(), 1);
    const nx::sdk::Ptr<const nx::sdk::IAttribute> height(item->attribute(0));
    EXPECT_EQ(std::string(height->name()), "height");
    // 1.8 m is 5 feet and 10.87 inches; the inches are cut to 10, not rounded to 11.
    EXPECT_EQ(std::string(height->value()), "5' 10\"");

    // The agent's flag turns the attribute off from the next frame on.
    m_agent->m_show_height = false;
    feed(metadataFrame(json::array({objectElement(7, 1.8)}), 2));
    packets = m_handler->take();
    ASSERT_EQ(packets.size(), 1u);
    const auto again = nx::sdk::queryInterfacePtr<nx::sdk::analytics::IObjectMetadataPacket>(packets[0].get());
    ASSERT_TRUE(again);
    const nx::sdk::Ptr<const nx::sdk::analytics::IObjectMetadata> item2(again->at(0));
    EXPECT_EQ(item2->attributeCount(), 0);
}

TEST_F(MetadataWiring, CounterValuesArePublishedToTheAgent)
{
    {
        // The inner scope frees the mutex before feed(), which runs the conversion on this same
        // thread; that conversion uses the maps under this mutex and would block forever if it
        // were still held.
        const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
        m_agent->m_index_of_id[31] = 4;
        m_agent->m_counter_visible[32] = false;
    }
    const json counters = json::array({
        json{{"typename", "zyl.meta.data.count.Value"}, {"id", 31}, {"value", 12}, {"position", {{"x", 0}, {"y", 0}}},
            {"name", "In"}},
        json{{"typename", "zyl.meta.data.count.Value"}, {"id", 32}, {"value", 5}, {"position", {{"x", 0}, {"y", 0}}},
            {"name", "Hidden"}},
    });
    feed(metadataFrame(counters, 0));
    const auto packets = m_handler->take();
    ASSERT_EQ(packets.size(), 1u);
    const auto objects = nx::sdk::queryInterfacePtr<nx::sdk::analytics::IObjectMetadataPacket>(packets[0].get());
    ASSERT_TRUE(objects);
    EXPECT_EQ(objects->count(), 1); //< The hidden counter is not shown.
    const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
    // The value is stored under the index mapped to the id, so counter 31 is found at key 4.
    EXPECT_EQ(m_agent->m_counter_values.at(4), 12);
}

TEST_F(MetadataWiring, ADroppedFrameKeepsTheStateAndTheConnection)
{
    // Object 3 is new and therefore not pushed yet, while the dwell starts at once, so this frame
    // gives a single packet.
    feed(metadataFrame(json::array({objectElement(3, 1.0),
        json{{"typename", "zyl.meta.data.Event"}, {"id", 9}, {"type", "dwell"}, {"name", "Loiter"},
            {"objects", json::array()}}}), 0));
    ASSERT_EQ(m_handler->take().size(), 1u); //< The dwell's start.
    EXPECT_EQ(m_client->m_first_seen.count(3), 1u);
    EXPECT_EQ(m_client->m_active_events.count(9), 1u);

    // A typename that is no text: the frame is dropped and logged, what came before it stays.
    testing::internal::CaptureStdout();
    // Object 4 stands before the broken element, so it is already recorded when the conversion
    // fails. Object 3 and event 9 are absent from this frame, yet both survive, because the
    // clean-up of missing ids is not reached.
    feed(metadataFrame(json::array({objectElement(4, 1.0), json{{"typename", 5}}}), 1));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("json exeption at processjson:"), std::string::npos) << log;
    EXPECT_TRUE(m_handler->take().empty());
    EXPECT_EQ(m_client->m_first_seen.count(3), 1u);
    EXPECT_EQ(m_client->m_first_seen.count(4), 1u);
    EXPECT_EQ(m_client->m_active_events.count(9), 1u);

    // The next frame is converted as usual: object 3 is on its second sighting, the dwell ends.
    feed(metadataFrame(json::array({objectElement(3, 1.0)}), 2));
    const auto packets = m_handler->take();
    // The object packet is pushed before the event packet, and the checks below rely on that
    // order.
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(nx::sdk::queryInterfacePtr<nx::sdk::analytics::IObjectMetadataPacket>(packets[0].get()));
    const auto events = nx::sdk::queryInterfacePtr<nx::sdk::analytics::IEventMetadataPacket>(packets[1].get());
    ASSERT_TRUE(events);
    ASSERT_EQ(events->count(), 1);
    const nx::sdk::Ptr<const nx::sdk::analytics::IEventMetadata> stop(events->at(0));
    EXPECT_FALSE(stop->isActive());
    EXPECT_TRUE(m_client->m_active_events.empty());
    // Object 4 is missing from this completed frame, so its record is removed.
    EXPECT_EQ(m_client->m_first_seen.count(4), 0u);
}

// A counter that the connection forgot (a flood of new ids pushed it out) and that comes back
// starts a track whose id the connection never used, over a real socket: what the client keeps
// from one frame to the next is the connection's own conversion state.
TEST_F(MetadataWiring, ACounterTheConnectionForgotComesBackOnANewTrack)
{
    std::vector<std::string> frames;
    frames.push_back(metadataFrame(json::array({counterElement(7, 1)}), 0));
    // A changed value moves the counter to a new track, here from its first generation to
    // generation 2.
    frames.push_back(metadataFrame(json::array({counterElement(7, 2)}), 1));
    // As many new ids as the state can hold, which pushes counter 7 out. They start at 100 and so
    // cannot collide with it.
    json flood = json::array();
    for (int i = 0; i < (int) kMaxCounters; ++i)
        flood.push_back(counterElement(100 + i, 1));
    frames.push_back(metadataFrame(flood, 2));
    frames.push_back(metadataFrame(json::array({counterElement(7, 2)}), 3)); //< its last value
    frames.push_back(metadataFrame(json::array({counterElement(7, 3)}), 4));

    FakeAiServer server;
    server.setHandler(
        [&](FakeAiServer& s, FakeConnection& connection, int)
        {
            if (!s.readOpenCommand(connection))
                return;
            for (const std::string& frame: frames)
                connection.send(frame);
            s.drain(connection);
        });
    const std::vector<asio::ip::tcp::endpoint> endpoints = {
        {asio::ip::make_address("127.0.0.1"), (unsigned short) server.port()}};
    // All five frames must go through this one client and one connection, since the generations
    // live in its conversion state.
    m_client = std::make_unique<zyl_client>(m_io,
        zyl_client::Endpoints::create(endpoints.begin(), endpoints.end(), "127.0.0.1", "0"),
        m_agent, m_fixture.engine(), "", "");
    std::thread loop([this]() { m_io.run(); });
    // The result is kept and asserted after the join. A fatal assertion here would leave the test
    // with a joinable thread, and its destructor would end the whole process.
    const bool all = waitUntil([&]() { return m_handler->count() >= frames.size(); });
    m_client->close();
    loop.join();
    ASSERT_TRUE(all) << m_handler->count() << " of " << frames.size() << " packets";

    const auto packets = m_handler->take();
    ASSERT_EQ(packets.size(), frames.size());
    std::set<std::pair<int32_t, int32_t>> earlier;
    for (size_t p = 0; p < 3; ++p)
    {
        const auto tracks = counterTracks(packets[p]);
        earlier.insert(tracks.begin(), tracks.end());
    }
    // Two tracks of counter 7 plus one for each counter of the flood; a smaller set would mean
    // that a track id was repeated.
    ASSERT_EQ(earlier.size(), 2 + kMaxCounters);
    // For counters the id sits in the upper half of the kind word: 7 << 16 is 0x70000, and with 1
    // and the marker bit it becomes 0x70101.
    const int32_t kind = (7 << 16) | 1 | 0x100;
    ASSERT_TRUE(earlier.count({kind, 2})) << "counter 7's second track";

    const auto back = counterTracks(packets[3]);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].first, kind);
    // Value 2 was last shown as generation 2, so a count that began again after the loss could
    // repeat an id from the earlier set.
    EXPECT_EQ(earlier.count(back[0]), 0u) << "generation " << back[0].second << " was used before";
    const auto next = counterTracks(packets[4]);
    ASSERT_EQ(next.size(), 1u);
    // The value goes from 2 to 3, so the numbering carries on by one from wherever the returning
    // track began.
    EXPECT_EQ(next[0], std::make_pair(kind, back[0].second + 1));
}
