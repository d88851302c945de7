// Metadata frames through the stream client's frame reader into a real device agent: the agent's
// track ids, display flags and counter maps are the ones used, its handler receives the packets,
// and the client keeps the conversion state from frame to frame, across a dropped frame too.

#include <mutex>
#include <string>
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

// Keeps the packets the agent hands over, so that a test can feed frames first and inspect the
// result afterwards. Packets stay in arrival order, which the last test here relies on when it
// expects objects before events.
class RecordingAgentHandler: public nx::sdk::RefCountable<nx::sdk::analytics::IDeviceAgentHandler>
{
public:
    void handleMetadata(const nx::sdk::analytics::IMetadataPacket* packet) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // The Ptr built in the next line takes over a reference without adding one. This addRef
        // supplies that reference, so the packet outlives the call that delivered it and is not
        // released once too often.
        packet->addRef();
        m_packets.emplace_back(const_cast<nx::sdk::analytics::IMetadataPacket*>(packet));
    }

    void handlePluginDiagnosticEvent(const nx::sdk::IPluginDiagnosticEvent*) override {}

    // Drains the store: a second call returns only what arrived after the first. The tests depend
    // on this to tell the packets of one frame from those of the frame before.
    std::vector<nx::sdk::Ptr<nx::sdk::analytics::IMetadataPacket>> take()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_packets, {});
    }

private:
    std::mutex m_mutex;
    std::vector<nx::sdk::Ptr<nx::sdk::analytics::IMetadataPacket>> m_packets;
};

json objectElement(int id, double heightM)
{
    return json{{"typename", "zyl.meta.data.Object"}, {"id", id}, {"width", 5000}, {"height", 8000},
        {"outline", json::array({json{{"x", 10000}, {"y", 20000}}})},
        {"meta", json::array({json{{"typename", "zyl.meta.data.classification.Confidence"}, {"class", "person"}},
            json{{"typename", "zyl.meta.data.object.Height"}, {"value", heightM}}})}};
}

// Builds the complete bytes of one metadata frame as the client reads them. The second fills two
// digits, so keep it from 0 to 59; second 1 gives 2023-01-01T00:00:01Z, which is 1672531201 s
// since 1970.
std::string metadataFrame(const json& elements, int second)
{
    char timestamp[32];
    snprintf(timestamp, sizeof(timestamp), "2023-01-01T00:00:%02dZ", second);
    return frameBytes(kMetadataFrame, json{{"timestamp", timestamp}, {"objects", elements}}.dump());
}

// Reads one of the four 32-bit words of a track id in the machine's own byte order; index runs
// from 0 to 3. Copying the bytes avoids an unaligned read through a cast pointer.
int32_t word(const nx::sdk::Uuid& uuid, int index)
{
    int32_t value;
    memcpy(&value, uuid.data() + 4 * index, 4);
    return value;
}

class MetadataWiring: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_agent = obtainAgent(m_fixture.iengine(), uniqueDeviceId("metadata"), "Cam M");
        // A failed assertion skips the test body, but TearDown still runs, with no client and a
        // null agent.
        ASSERT_NE(m_agent, nullptr);
        m_handler = nx::sdk::makePtr<RecordingAgentHandler>();
        m_agent->setHandler(m_handler.get());
        m_client = std::make_unique<zyl_client>(m_io, m_agent, m_fixture.engine());
    }

    void TearDown() override
    {
        // The client was built on the agent, so it goes first; only then is the reference given
        // back that the fixture holds as a raw pointer.
        m_client.reset();
        if (m_agent)
            m_agent->releaseRef();
    }

    void feed(const std::string& bytes)
    {
        m_client->feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }

    EngineFixture m_fixture;
    DeviceAgent* m_agent = nullptr;
    nx::sdk::Ptr<RecordingAgentHandler> m_handler;
    asio::io_context m_io;
    std::unique_ptr<zyl_client> m_client;
};

} // namespace

TEST_F(MetadataWiring, ObjectsReachTheAgentsHandlerWithItsTrackIdsAndFlags)
{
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
    // Words 0 and 1 must come from this very agent, which shows that the client took its identity
    // from there. Word 3 is the object's id from the frame.
    EXPECT_EQ(word(track, 0), m_agent->m_session_stamp);
    EXPECT_EQ(word(track, 1), m_agent->m_instance_no);
    EXPECT_EQ(word(track, 2), 0x100);
    EXPECT_EQ(word(track, 3), 7);
    ASSERT_GE(item->attributeCount(), 1);
    const nx::sdk::Ptr<const nx::sdk::IAttribute> height(item->attribute(0));
    EXPECT_EQ(std::string(height->name()), "height");
    // 1.8 m is 70.87 inches, that is 5 feet and 10.87 inches. The expected text cuts the fraction
    // off; rounding would give 11.
    EXPECT_EQ(std::string(height->value()), "5' 10\"");

    // The agent's flag turns the attribute off from the next frame on.
    m_agent->m_show_height = false;
    feed(metadataFrame(json::array({objectElement(7, 1.8)}), 2));
    packets = m_handler->take();
    ASSERT_EQ(packets.size(), 1u);
    const auto again = nx::sdk::queryInterfacePtr<nx::sdk::analytics::IObjectMetadataPacket>(packets[0].get());
    ASSERT_TRUE(again);
    const nx::sdk::Ptr<const nx::sdk::analytics::IObjectMetadata> item2(again->at(0));
    // Height was the only attribute the first packet could have had from this element, so none is
    // left. The object itself is still reported.
    EXPECT_EQ(item2->attributeCount(), 0);
}

TEST_F(MetadataWiring, CounterValuesArePublishedToTheAgent)
{
    {
        // The inner block ends the lock before the feed. The feed runs on this same thread, and a
        // std::mutex that is still held must not be locked again by its owner.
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
    // The value is stored under the index 4 that the agent's map gives for id 31, not under the id
    // itself.
    EXPECT_EQ(m_agent->m_counter_values.at(4), 12);
}

TEST_F(MetadataWiring, ADroppedFrameKeepsTheStateAndTheConnection)
{
    // Object 3 is on its first sighting and yields no packet, so the single packet expected next
    // belongs to the event.
    feed(metadataFrame(json::array({objectElement(3, 1.0),
        json{{"typename", "zyl.meta.data.Event"}, {"id", 9}, {"type", "dwell"}, {"name", "Loiter"},
            {"objects", json::array()}}}), 0));
    ASSERT_EQ(m_handler->take().size(), 1u); //< The dwell's start.
    EXPECT_EQ(m_client->m_first_seen.count(3), 1u);
    EXPECT_EQ(m_client->m_active_events.count(9), 1u);

    // A typename that is no text: the frame is dropped and logged, what came before it stays.
    testing::internal::CaptureStdout();
    // Object 4 stands before the bad element, so it is already recorded when the conversion stops.
    // Object 3 and event 9 are missing from this frame, yet they survive because the clean-up at
    // the end of a frame is not reached.
    feed(metadataFrame(json::array({objectElement(4, 1.0), json{{"typename", 5}}}), 1));
    const std::string log = testing::internal::GetCapturedStdout();
    // The text is compared letter for letter, so a change to the logged wording has to be made
    // here too.
    EXPECT_NE(log.find("json exeption at processjson:"), std::string::npos) << log;
    EXPECT_TRUE(m_handler->take().empty());
    EXPECT_EQ(m_client->m_first_seen.count(3), 1u);
    EXPECT_EQ(m_client->m_first_seen.count(4), 1u);
    EXPECT_EQ(m_client->m_active_events.count(9), 1u);

    // The next frame is converted as usual: object 3 is on its second sighting, the dwell ends.
    feed(metadataFrame(json::array({objectElement(3, 1.0)}), 2));
    const auto packets = m_handler->take();
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_TRUE(nx::sdk::queryInterfacePtr<nx::sdk::analytics::IObjectMetadataPacket>(packets[0].get()));
    const auto events = nx::sdk::queryInterfacePtr<nx::sdk::analytics::IEventMetadataPacket>(packets[1].get());
    ASSERT_TRUE(events);
    ASSERT_EQ(events->count(), 1);
    const nx::sdk::Ptr<const nx::sdk::analytics::IEventMetadata> stop(events->at(0));
    EXPECT_FALSE(stop->isActive());
    EXPECT_TRUE(m_client->m_active_events.empty());
    // This frame ran to its end without object 4, and so its first sighting is forgotten.
    EXPECT_EQ(m_client->m_first_seen.count(4), 0u);
}
