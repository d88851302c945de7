// The agent itself: what it takes from the device and the settings, its track ids, its manifest
// and the SDK hooks that only answer.

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/type_ids.h"
#include "device_agent/agent_fixture.h"

using namespace agent_test;
using namespace nx::vms_server_plugins::analytics::stub;

namespace {

// Only isEmpty() varies between instances. Both id lists are empty in either case, so an instance
// built with false says it is not empty and yet names no types.
class FakeMetadataTypes: public nx::sdk::RefCountable<nx::sdk::analytics::IMetadataTypes>
{
public:
    explicit FakeMetadataTypes(bool empty): m_empty(empty) {}
    const nx::sdk::IStringList* eventTypeIds() const override { return new nx::sdk::StringList(); }
    const nx::sdk::IStringList* objectTypeIds() const override { return new nx::sdk::StringList(); }
    bool isEmpty() const override { return m_empty; }

private:
    bool m_empty;
};

class FakeUncompressedFrame:
    public nx::sdk::RefCountable<nx::sdk::analytics::IUncompressedVideoFrame>
{
public:
    int64_t timestampUs() const override { return 1; }
    int width() const override { return 2; }
    int height() const override { return 2; }
    nx::sdk::analytics::PixelFormat pixelFormat() const override
    {
        return nx::sdk::analytics::PixelFormat::rgb;
    }
};

struct FlagCase
{
    const char* key;
    const char* value; //< null: the key is absent
    bool expected;
};

class DisplayFlags: public AgentTest, public ::testing::WithParamInterface<FlagCase> {};

} // namespace

TEST_F(AgentTest, TakesTheDeviceInformationWholeAndCountsItself)
{
    // Far longer than a fixed-size buffer is likely to be, so the equality checks below fail if
    // either string is cut short on its way into the agent.
    const std::string longId(5000, 'i');
    const std::string longName(5000, 'n');
    // Capture has to start before the agent is obtained, because the "Init2" lines are printed
    // while it is created. It is ended before the first ASSERT, which would otherwise return from
    // the test with stdout still captured.
    testing::internal::CaptureStdout();
    const auto info = nx::sdk::makePtr<FakeDeviceInfo>(longId, longName);
    const auto result = m_fixture->iengine()->obtainDeviceAgent(info.get());
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.isOk());
    auto* agent = static_cast<DeviceAgent*>(result.value());
    m_held.push_back(agent);

    EXPECT_EQ(agent->m_device_id, longId);
    EXPECT_EQ(agent->m_device_name, longName);
    EXPECT_EQ(agent->m_url, "rtsp://camera.invalid/stream");
    EXPECT_EQ(liveAgents(engine()), 1);
    EXPECT_NE(out.find("Init2 model:Model"), std::string::npos) << out.substr(0, 300);
    EXPECT_NE(out.find("Init2 vendor:Vendor, firmware:1.0, name:"), std::string::npos);
    // The sense flips here: npos is now the expected result, so neither string may appear anywhere
    // in what was printed.
    EXPECT_EQ(out.find("secret-password"), std::string::npos);
    EXPECT_EQ(out.find("admin"), std::string::npos);
}

TEST_F(AgentTest, ObtainingWithoutDeviceInformationFails)
{
    const auto result = m_fixture->iengine()->obtainDeviceAgent(nullptr);
    EXPECT_FALSE(result.isOk());
    // A refused request must leave no agent behind in the engine's count.
    EXPECT_EQ(liveAgents(engine()), 0);
}

TEST_F(AgentTest, ReleasedBeforeAnySettingsItDiesOnTheReleasingThreadWithoutAThread)
{
    DeviceAgent* agent = newAgent();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(liveAgents(engine()), 1);
    // No communication thread exists until settings arrive, so the release below has nothing to
    // wait for and the count can be checked straight after it.
    EXPECT_FALSE(agent->m_comm_thread);
    release(agent);
    EXPECT_EQ(liveAgents(engine()), 0); //< at once, on this thread
}

TEST_P(DisplayFlags, ReadFromTheSettings)
{
    const FlagCase& c = GetParam();
    serveOn({{"127.0.0.1", closedPort()}}); //< the thread that the settings start stops quickly
    DeviceAgent* agent = newAgent();
    auto settings = agentSettings();
    // The default entry goes first. Without this, a row with a null value would test the default
    // from agentSettings() and not an absent key.
    settings.erase(c.key);
    if (c.value)
        settings[c.key] = c.value;
    setAgentSettings(agent, settings);

    const std::string key = c.key;
    // Picks the member that belongs to the key. The last branch takes any key not named before it,
    // so a row with a new key needs its own branch here or it is checked against m_show_area.
    const bool value = key == "va.display.unit" ? agent->m_metric_units.load()
        : key == "va.objshow.color" ? agent->m_show_color.load()
        : key == "va.objshow.height" ? agent->m_show_height.load()
        : agent->m_show_area.load();
    EXPECT_EQ(value, c.expected) << c.key << "=" << (c.value ? c.value : "(absent)");
    // The settings have started a thread by now, so the map is compared under its mutex. It must
    // hold the raw text: the value "Metric" with quotes around it reads as true but is stored with
    // the quotes.
    const std::lock_guard<std::mutex> lock(agent->m_settings_mutex);
    EXPECT_EQ(agent->m_settings, settings);
}

// Matching is exact and case-sensitive. The unit is metric for Metric, bare or in double quotes,
// but not for metric; the flags take true and 1, while yes and True count as false. An empty or
// absent value gives false.
INSTANTIATE_TEST_SUITE_P(Table, DisplayFlags, ::testing::Values(
    FlagCase{"va.display.unit", "Metric", true},
    FlagCase{"va.display.unit", "\"Metric\"", true},
    FlagCase{"va.display.unit", "Imperial", false},
    FlagCase{"va.display.unit", "metric", false},
    FlagCase{"va.display.unit", "", false},
    FlagCase{"va.display.unit", nullptr, false},
    FlagCase{"va.objshow.color", "true", true},
    FlagCase{"va.objshow.color", "1", true},
    FlagCase{"va.objshow.color", "yes", false},
    FlagCase{"va.objshow.color", "True", false},
    FlagCase{"va.objshow.height", "false", false},
    FlagCase{"va.objshow.height", nullptr, false},
    FlagCase{"va.objshow.area", "1", true}));

TEST_F(AgentTest, TrackIdIsStampInstanceKindAndIdLittleEndian)
{
    DeviceAgent* agent = newAgent();
    agent->m_session_stamp = 0x01020304;
    agent->m_instance_no = 0x0A0B0C0D;
    unsigned char uuid[16];
    agent->maketrackid(uuid, 0, 7);
    // Four 32-bit words, low byte first: stamp, instance, kind, id. Stamp 0x01020304 becomes 04 03
    // 02 01. Kind 0 comes out as 00 01 00 00, which is 0x100, so the third word is not the bare
    // argument.
    const unsigned char expected[16] = {0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A,
        0x00, 0x01, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(uuid, expected, 16));

    // The argument is 0x00050001 and the word written is 0x00050101: the same 0x100 is added and
    // the upper half is kept. An id of -1 fills its four bytes with FF.
    agent->maketrackid(uuid, (5 << 16) | 1, -1);
    const unsigned char counter[8] = {0x01, 0x01, 0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, std::memcmp(uuid + 8, counter, 8));
}

TEST_F(AgentTest, EveryAgentAndEveryOpeningGetsItsOwnInstanceNumber)
{
    DeviceAgent* a = newAgent();
    DeviceAgent* b = newAgent();
    EXPECT_NE(a->m_instance_no, b->m_instance_no);
    // The agent took its stamp a little earlier than this line reads the clock, so a difference of
    // up to two seconds is accepted.
    const int32_t stamp = (int32_t) (time(nullptr) - 1500000000);
    EXPECT_LE(std::abs(a->m_session_stamp - stamp), 2);

    unsigned char before[16];
    a->maketrackid(before, 0, 7);
    a->UpdateID();
    unsigned char after[16];
    a->maketrackid(after, 0, 7);
    EXPECT_NE(0, std::memcmp(before + 4, after + 4, 4)); //< the instance word changes
    EXPECT_EQ(0, std::memcmp(before + 8, after + 8, 8));
    // Checked again after the renewal, because simply adding one to the agent's own number would
    // collide: with a at 1 and b at 2, a would become 2.
    EXPECT_NE(a->m_instance_no, b->m_instance_no);
}

TEST_F(AgentTest, NeededMetadataTypesAndUncompressedFramesOnlyAnswer)
{
    DeviceAgent* agent = newAgent();
    const auto empty = nx::sdk::makePtr<FakeMetadataTypes>(true);
    const auto some = nx::sdk::makePtr<FakeMetadataTypes>(false);
    // The answer does not depend on the argument: an empty set, a non-empty one and null all
    // succeed.
    EXPECT_TRUE(agent->setNeededMetadataTypes(empty.get()).isOk());
    EXPECT_TRUE(agent->setNeededMetadataTypes(some.get()).isOk());
    EXPECT_TRUE(agent->setNeededMetadataTypes(nullptr).isOk());

    const auto frame = nx::sdk::makePtr<FakeUncompressedFrame>();
    // In contrast to the hook above, an uncompressed frame gets an error result.
    EXPECT_FALSE(agent->pushDataPacket(frame.get()).isOk());
}

//-------------------------------------------------------------------------------------------------
// Manifest

TEST_F(AgentTest, ManifestParsesWithItsMembersInOrder)
{
    DeviceAgent* agent = newAgent();
    const auto result = agent->manifest();
    ASSERT_TRUE(result.isOk());
    // The text is copied before releaseRef(), since the pointer from str() is valid only while the
    // string object lives. The reference is dropped by hand because value() gives a raw pointer.
    const std::string text = result.value()->str();
    result.value()->releaseRef();

    // ordered_json keeps members as they stand in the text. Plain nlohmann::json sorts its keys,
    // so the order checks below would say nothing about the manifest.
    const auto manifest = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value]: manifest.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{
        "supportedEventTypeIds", "supportedTypes", "typeLibrary", "capabilities"}));
    EXPECT_EQ(manifest["capabilities"], "disableStreamSelection");

    const auto& events = manifest["supportedEventTypeIds"];
    // The sizes are asserted, not just expected, because the indexing that follows has no bounds
    // check.
    ASSERT_EQ(events.size(), 15u);
    EXPECT_EQ(events[0], kObjectInTheAreaEventType);
    EXPECT_EQ(events[1], kCounterEventType);
    EXPECT_EQ(events[14], kLogicalEventType);

    const auto& types = manifest["supportedTypes"];
    ASSERT_EQ(types.size(), 10u);
    EXPECT_EQ(types[0]["attributes"],
        nlohmann::ordered_json({"color", "top color", "bottom color"}));
    EXPECT_EQ(types[1]["objectTypeId"], kCounterObjectType);
    EXPECT_EQ(types[1]["flags"], "nonIndexable");
    // A list holding one name and value pair builds an object with one member, so this entry must
    // have no flags and no attributes.
    EXPECT_EQ(types[9], nlohmann::ordered_json({{"objectTypeId", kUnclassifiedObjectType}}));

    const auto& library = manifest["typeLibrary"];
    std::vector<std::string> libraryKeys;
    for (const auto& [key, value]: library.items())
        libraryKeys.push_back(key);
    EXPECT_EQ(libraryKeys, (std::vector<std::string>{"objectTypes", "enumTypes", "colorTypes"}));
    ASSERT_EQ(library["objectTypes"].size(), 16u);
    ASSERT_EQ(library["enumTypes"].size(), 2u);
    ASSERT_EQ(library["colorTypes"].size(), 1u);
    const auto& colors = library["colorTypes"][0];
    EXPECT_EQ(colors["id"], "jov.videoa.zylColorType");
    ASSERT_EQ(colors["items"].size(), 10u);
    EXPECT_EQ(colors["items"][1], nlohmann::ordered_json({{"name", "Brown"}, {"rgb", "#800000"}}));

    const auto& counter = library["objectTypes"][1];
    std::vector<std::string> counterKeys;
    for (const auto& [key, value]: counter.items())
        counterKeys.push_back(key);
    // Comparing the whole key list also proves what is absent: the counter type has no icon and no
    // attributes.
    EXPECT_EQ(counterKeys, (std::vector<std::string>{"id", "flags", "name"}));
    const auto& qr = library["objectTypes"][15];
    EXPECT_EQ(qr["name"], "QR Code");
    EXPECT_EQ(qr["attributes"], nlohmann::ordered_json::parse(R"([{"type":"String","name":"QR code"}])"));
    EXPECT_FALSE(qr.contains("icon"));
    EXPECT_EQ(library["objectTypes"][8]["icon"], "nx.base.bus"); //< the van

    // Every colour attribute refers to the one colour type.
    int subtypes = 0;
    for (const auto& type: library["objectTypes"])
    {
        // The library is const here, and operator[] on a const object must not be given a missing
        // key, so types without attributes are skipped first.
        if (!type.contains("attributes"))
            continue;
        for (const auto& attribute: type["attributes"])
        {
            if (attribute.contains("subtype"))
            {
                ++subtypes;
                EXPECT_EQ(attribute["subtype"], colors["id"]);
                EXPECT_EQ(attribute["type"], "Color");
            }
        }
    }
    // The total matters as much as the checks in the loop, which would pass if no attribute had a
    // subtype at all. A colour attribute added or dropped changes the 13.
    EXPECT_EQ(subtypes, 3 + 10); //< the person's three, one for each of ten more types
}

TEST_F(AgentTest, ManifestIsTheSameForEveryAgent)
{
    // The names differ on purpose: a manifest that took in anything of the device name would not
    // compare equal.
    DeviceAgent* a = newAgent("One");
    DeviceAgent* b = newAgent("Two");
    EXPECT_EQ(a->manifestString1(), b->manifestString1());
    const auto ra = a->manifest();
    const auto rb = b->manifest();
    ASSERT_TRUE(ra.isOk() && rb.isOk());
    EXPECT_STREQ(ra.value()->str(), rb.value()->str());
    // Released only after the comparison, which reads the text inside both objects.
    ra.value()->releaseRef();
    rb.value()->releaseRef();
}
