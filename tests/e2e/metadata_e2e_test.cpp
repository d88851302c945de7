// Metadata from the AI server to the VMS, end to end: the simulated AI server sends scripted
// metadata documents (on request, or one per received video frame), the built plug-in converts
// them inside the real vms_host, and the host's object and event packet lines are checked.

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/jsonl.h"
#include "../support/process.h"
#include "../support/sim.h"

namespace {

using nlohmann::json;
using test_support::AiServerSim;
using test_support::ChildProcess;
using test_support::ofKind;
using test_support::RunResult;
using test_support::TempDir;

// Upper bound on the wait for the host in finish(). It is larger than the longest single waitFor
// step in the scenarios, 30000 ms, so one such step can use up its own timeout before this limit
// is reached.
constexpr int kHostLimitMs = 35000;
// Bound on the wait for a camera's channel. Tests wait for it before their first send(), because
// send() expects the document to go out on exactly one connection.
constexpr int kChannelWaitMs = 15000;
// A whole second, so the fraction in a time stamp text is just the offset a test adds to this
// base.
constexpr int64_t kBaseUs = 1714557600000000; //< 2024-05-01T10:00:00Z

//-------------------------------------------------------------------------------------------------
// Running the host beside the simulated server.

/** The server's time stamp text of a time in microseconds since the epoch. */
std::string isoOf(int64_t us)
{
    // Whole seconds go through the calendar conversion and the remainder becomes the six-digit
    // fraction: kBaseUs + 40000 gives "2024-05-01T10:00:00.040000Z". Times must not be negative,
    // or the remainder would be negative too.
    const time_t seconds = static_cast<time_t>(us / 1000000);
    tm parts{};
    // The UTC variant is needed because the text ends in "Z"; local time would shift the stamps by
    // the machine's time zone.
    gmtime_r(&seconds, &parts);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
        parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
        static_cast<int>(us % 1000000));
    return text;
}

json document(int64_t us, json elements)
{
    // The elements keep the order given here, and the tests rely on that order when they address
    // packet items by index.
    return json{{"timestamp", isoOf(us)}, {"objects", std::move(elements)}};
}

/** The first steps of every run: one engine that knows only this server, and the cameras. */
json cameraSteps(const AiServerSim& sim, const std::vector<std::pair<std::string, json>>& cameras)
{
    // Engine settings come before the first agent step, and the port is asked from the simulator,
    // so the simulator has to exist before the steps can be built. The port is passed as text,
    // like the other setting values.
    json steps = json::array({
        {{"op", "engine"}},
        {{"op", "engineSettings"}, {"values", {{"Server1.Address", "127.0.0.1"},
            {"Server1.Port", std::to_string(sim.streamPort())}}}},
    });
    // The id given here is the key for the rest of the test: channelOpen() and send() use it
    // towards the simulator, and ofKind() uses it to pick the camera's packets out of the host's
    // output.
    for (const auto& [id, values]: cameras)
    {
        steps.push_back({{"op", "agent"},
            {"device", {{"id", id}, {"name", "Camera " + id}, {"vendor", "Test"}}}});
        steps.push_back({{"op", "agentSettings"}, {"deviceId", id}, {"values", values}});
        // One event type and one object type are requested, yet the tests also expect fire, car,
        // counter, line crossing and tamper items. The expectations therefore depend on this list
        // not holding other types back.
        steps.push_back({{"op", "neededMetadataTypes"}, {"deviceId", id},
            {"eventTypeIds", {"jov.videoa.objectInTheArea"}},
            {"objectTypeIds", {"jov.videoa.person"}}});
    }
    return steps;
}

// One run of the host. Construction writes the scenario and launches the process, the test then
// feeds documents through the simulator while the host sits in a waitFor step, and finish()
// collects the result. Output is read after the host has ended, so a test cannot react to single
// packets.
class LiveHost
{
public:
    // The initialisers run in member order: the directory first, then the scenario file in it,
    // then the output path, and the process last because its arguments need all three.
    // VMS_HOST_PATH and PLUGIN_PATH have to be defined by the build.
    LiveHost(const json& steps):
        m_scenario(m_dir.write("scenario.json", json{{"steps", steps}}.dump())),
        m_out(m_dir.file("out.jsonl")),
        m_host({VMS_HOST_PATH, "--plugin", PLUGIN_PATH, "--scenario", m_scenario, "--out", m_out},
            m_dir.path(), {{"VIDEO_ANALYTICS_INI_DIR", m_dir.path()}})
    {
    }

    // Tests assert this first; without a running host the wait for a channel would just run into
    // its timeout.
    bool started() const { return m_host.started(); }

    /** Waits for the host to end by itself (bounded) and reads its output lines. */
    std::vector<json> finish(RunResult* result)
    {
        *result = m_host.wait(kHostLimitMs);
        // A host that failed early may have left no output file. Returning an empty list lets the
        // test go on to its exit code check, which prints the host's error text.
        if (access(m_out.c_str(), F_OK) != 0)
            return {};
        return test_support::readJsonLines(m_out);
    }

private:
    // Declared first so that it is destroyed last: the process object goes before the directory
    // holding its scenario and output files. Moving it below the other members would also break
    // the constructor, which reads it.
    TempDir m_dir;
    std::string m_scenario;
    std::string m_out;
    ChildProcess m_host;
};

// Polled through sim.waitFor() until a camera can receive metadata.
bool channelOpen(const AiServerSim& sim, const std::string& deviceId)
{
    for (const auto& conn: sim.connections())
    {
        // Absent fields count as "not this device", "not open" and "not closed". A closed
        // connection of the same device is passed over, so a later open one can still match.
        if (conn.value("deviceId", "") == deviceId && conn.value("channelOpen", false)
            && !conn.value("closed", false))
        {
            return true;
        }
    }
    return false;
}

// Delivers one document to one camera. The assertion inside returns from this helper but not from
// the calling test, so after a failure the test carries on and its later packet checks are likely
// to fail as well.
void send(const AiServerSim& sim, const std::string& deviceId, const json& doc)
{
    const json answer = sim.sendMetadata({{"deviceId", deviceId}, {"document", doc}});
    // Exactly one connection must have taken the document. Zero means the camera had no channel,
    // and an answer without the field reads as zero.
    ASSERT_EQ(answer.value("sent", 0), 1) << answer;
}

//-------------------------------------------------------------------------------------------------
// Reading the packets.

/** The four little-endian 32-bit words of a track id written as 32 hex digits. */
std::vector<int64_t> trackWords(const json& item)
{
    // An item without a track id gives an empty text here and so an empty result. Callers assert a
    // size of four before they index the words.
    const std::string hex = item.value("trackId", "");
    std::vector<int64_t> words;
    if (hex.size() != 32)
        return words;
    for (int w = 0; w < 4; ++w)
    {
        uint32_t v = 0;
        // Bytes are taken from last to first because the lowest byte is written first. The word
        // "00010000" is read as 00, 00, 01, 00 and gives 0x100, that is 256.
        for (int b = 3; b >= 0; --b)
        {
            const std::string byte = hex.substr(static_cast<size_t>(w * 8 + b * 2), 2);
            v = (v << 8) | static_cast<uint32_t>(std::stoul(byte, nullptr, 16));
        }
        // Going through a signed 32-bit value makes a negative id come out negative, so that it
        // compares equal to the int the test expects.
        words.push_back(static_cast<int32_t>(v));
    }
    return words;
}

// Default for items that carry no track id, so that a missing id and one written as all zeros pass
// the same comparison.
const std::string kNoTrack(32, '0');

// All three parts are text. A number is also carried as text, with "number" as its type, for
// example the counter's {"value", "4", "number"}.
struct Attr
{
    std::string name;
    std::string value;
    std::string type;
};

std::vector<Attr> attributesOf(const json& item)
{
    std::vector<Attr> result;
    // An absent list and an empty one give the same result, so expectAttributes(item, {}) accepts
    // both.
    if (!item.contains("attributes"))
        return result;
    for (const auto& a: item["attributes"])
    {
        result.push_back({a.value("name", ""), a.value("value", ""), a.value("type", "")});
        // Checked here so that each test reading attributes covers the confidence too. A missing
        // confidence reads as 0 and fails.
        EXPECT_EQ(a.value("confidence", 0.0), 1.0) << a;
    }
    return result;
}

void expectAttributes(const json& item, const std::vector<Attr>& expected)
{
    const auto actual = attributesOf(item);
    // Stops before the loop when the sizes differ, since the loop indexes both lists. Order
    // counts: attributes must come in the expected sequence.
    ASSERT_EQ(actual.size(), expected.size()) << item;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        EXPECT_EQ(actual[i].name, expected[i].name) << item;
        EXPECT_EQ(actual[i].value, expected[i].value) << item;
        EXPECT_EQ(actual[i].type, expected[i].type) << item;
    }
}

void expectBox(const json& item, double x, double y, double w, double h)
{
    // The box is an array of x, y, width and height, as fractions of the frame. The tolerance of
    // 2e-7 in the loop is far below one coordinate unit, 1/65536 or about 1.5e-5, so a result that
    // is off by a single unit fails.
    ASSERT_TRUE(item.contains("box") && item["box"].size() == 4) << item;
    const double expected[4] = {x, y, w, h};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(item["box"][i].get<double>(), expected[i], 2e-7) << item << " [" << i << "]";
}

/** Kind and id of a track, after checking that the first two words are the agent's. */
void expectTrack(const json& item, const std::vector<int64_t>& agentWords, int kind, int id)
{
    // agentWords comes from an item of the same camera's own output, so this proves that the
    // tracks of one agent share their first two words, not what those words are.
    const auto words = trackWords(item);
    ASSERT_EQ(words.size(), 4u) << item;
    EXPECT_EQ(words[0], agentWords.at(0)) << item;
    EXPECT_EQ(words[1], agentWords.at(1)) << item;
    // Bit 0x100 is set in the third word whatever the kind. The tests use kind 0 for objects, 2
    // for status markers, 3 for events, and 1 with the counter id above it for counters; a rule
    // event thus reads 3 | 0x100 = 259.
    EXPECT_EQ(words[2], kind | 0x100) << item;
    EXPECT_EQ(words[3], id) << item;
}

//-------------------------------------------------------------------------------------------------
// Builders of the server's elements.

json trackedObject(int64_t id, json meta, int x = 10000, int y = 20000, int width = 5000,
    int height = 8000)
{
    // The outline's one point is the top left corner of the object, and all sizes are in units of
    // 1/65536 of the frame. The expected boxes are larger than these numbers because a margin is
    // added around the object.
    return json{{"typename", "zyl.meta.data.Object"}, {"id", id}, {"width", width},
        {"height", height}, {"outline", json::array({json{{"x", x}, {"y", y}}})},
        {"meta", std::move(meta)}};
}

json classItem(const std::string& name)
{
    // The class decides the type id of the resulting item, in lower case: "Person" is expected as
    // "jov.videoa.person".
    return json{{"typename", "zyl.meta.data.classification.Confidence"}, {"class", name}};
}

json valueItem(const std::string& typeName, json value)
{
    // Used for measured values such as height and area, which arrive as plain metric numbers and
    // are expected back as formatted text with a unit.
    return json{{"typename", typeName}, {"value", std::move(value)}};
}

json colourItem(const std::string& name)
{
    // The named colour has the larger share but stands second. A converter that took the first
    // entry would report "Grey" and fail the test.
    return json{{"typename", "zyl.meta.data.ColourSignature"},
        {"colours", json::array({json{{"colour_name", "Grey"}, {"proportion", 0.2}},
            json{{"colour_name", name}, {"proportion", 0.7}}})}};
}

json qrItem(const std::string& text)
{
    return json{{"typename", "zyl.meta.data.Text"}, {"category", "qr_code"}, {"value", text}};
}

json ruleEvent(int id, const std::string& type, const std::string& rule, bool area, json extra = {})
{
    // The zone is what tells the two rule kinds apart in the expected output: with it the event is
    // "objectInTheArea", without it "lineCrossing", although both are sent with type "presence".
    json subItems = json::array({json{{"typename", "zyl.rules.Rule"}, {"name", rule}}});
    if (area)
        subItems.push_back(json{{"typename", "zyl.meta.data.Zone"}, {"type", "polygon"}});
    // The name value of this nested object appears in the description of a running event, after
    // the rule name: "Gate Intrusion<br> Person".
    subItems.push_back(json{{"typename", "zyl.meta.data.Object"}, {"meta", json::array({
        json{{"typename", "zyl.meta.data.classification.Name"}, {"value", "Person"}}})}});
    json element = {{"typename", "zyl.meta.data.Event"}, {"id", id}, {"type", type},
        {"name", rule}, {"objects", subItems}};
    // The default argument {} makes a null value, and update() throws on null, hence the test.
    // Keys in extra replace those already set.
    if (extra.is_object())
        element.update(extra);
    return element;
}

// Carries neither an id nor a rule, and the resulting event is accordingly expected without a
// track.
json tamper() { return json{{"typename", "zyl.meta.data.Tampered"}}; }

//-------------------------------------------------------------------------------------------------

TEST(MetadataE2e, TrackedObjectsFollowTheTwoFrameRuleWithTheirBoxesAndAttributes)
{
    // Declared before the host, so it is also destroyed after it and the server stays up for the
    // host's whole life.
    AiServerSim sim;
    const std::string metric = "md-objects-metric";
    const std::string imperial = "md-objects-imperial";
    // The two cameras differ just in their unit setting and get identical documents, so any
    // difference in attributes comes from that setting.
    json steps = cameraSteps(sim, {{metric, {{"va.display.unit", "Metric"}}},
        {imperial, {{"va.display.unit", "Imperial"}}}});
    // Eight packets are four for each of the two cameras; the step names no device, so both count
    // towards it. The host stays in this step while the test sends its documents.
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"count", 8},
        {"timeoutMs", 20000}});
    LiveHost host(steps);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(sim.waitFor([&] { return channelOpen(sim, metric) && channelOpen(sim, imperial); },
        kChannelWaitMs));

    const json person = trackedObject(7, {classItem("Person"),
        valueItem("zyl.meta.data.object.Height", 1.8), valueItem("zyl.meta.data.object.Area", 10.0),
        colourItem("Red")});
    const json fire = trackedObject(9, {classItem("fire")}, 30000, 30000, 1000, 1000);
    const json qr = trackedObject(11, {classItem("qr_code"), qrItem("0123")});
    // Sent in two consecutive frames like the person, yet absent from the expected ids: this class
    // produces no item.
    const json bag = trackedObject(12, {classItem("bag")});
    const json rightEdge = trackedObject(13, {classItem("car")}, 65000, 20000, 2000, 8000);
    const json corner = trackedObject(14, {classItem("Person")}, 100, 100, 5000, 8000);
    // An ordinary object is shown from its second consecutive sighting. Id 7 is seen in frames one
    // and two and appears in the second; it is missing in the third, so its sighting in the fourth
    // counts as a first one again and gives no item. Fire skips the wait and appears at once.
    const std::vector<json> documents = {
        document(kBaseUs, {person, fire, qr, bag}), //< only the fire, which is urgent
        document(kBaseUs + 40000, {person, fire, qr, bag}), //< second sighting: 7, 9, 11
        document(kBaseUs + 80000, {fire, rightEdge, corner}), //< 7 is gone; 13, 14 are new
        document(kBaseUs + 120000, {person, rightEdge, corner}), //< 7 starts over
    };
    for (const auto& deviceId: {metric, imperial})
    {
        // All documents go to one camera before the other starts. Since both must yield the same
        // packets, sightings have to be counted separately for each agent.
        for (const auto& doc: documents)
            send(sim, deviceId, doc);
    }

    RunResult result;
    const auto lines = host.finish(&result);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);

    for (const auto& deviceId: {metric, imperial})
    {
        SCOPED_TRACE(deviceId);
        const bool isMetric = deviceId == metric;
        const auto packets = ofKind(lines, "objectPacket", deviceId);
        ASSERT_EQ(packets.size(), 4u);
        const int64_t expectedUs[] = {kBaseUs, kBaseUs + 40000, kBaseUs + 80000, kBaseUs + 120000};
        // Ids stand in the order in which the objects were sent, because the items are compared by
        // index.
        const std::vector<std::vector<int>> expectedIds = {{9}, {7, 9, 11}, {9}, {13, 14}};
        const auto agentWords = trackWords(packets[0]["items"][0]);
        ASSERT_EQ(agentWords.size(), 4u);
        for (size_t p = 0; p < packets.size(); ++p)
        {
            EXPECT_EQ(packets[p]["timestampUs"], expectedUs[p]) << packets[p];
            EXPECT_EQ(packets[p]["durationUs"], 400000) << packets[p];
            ASSERT_EQ(packets[p]["items"].size(), expectedIds[p].size()) << packets[p];
            for (size_t i = 0; i < expectedIds[p].size(); ++i)
                expectTrack(packets[p]["items"][i], agentWords, 0, expectedIds[p][i]);
        }

        const json& personItem = packets[1]["items"][0];
        EXPECT_EQ(personItem["typeId"], "jov.videoa.person");
        // The object at 10000, 20000 with size 5000 x 8000 grows by 300 units to the left and
        // above, 600 to the right and 300 below. That gives 9700, 19700, 5900 and 8600, each
        // divided by 65536: 9700 / 65536 = 0.14801025.
        expectBox(personItem, 0.14801025, 0.30059814, 0.09002686, 0.13122559);
        if (isMetric)
        {
            expectAttributes(personItem, {{"height", "1.8m", "string"},
                {"area", "10.0 sqm", "string"}, {"color", "Red", "string"}});
        }
        else
        {
            // Converted values are cut, not rounded. 1.8 m is 70.87 inches, which is 5 feet and
            // 10.87 inches, shown as 5' 10". 10 square metres are 107.6 square feet, shown as 107.
            expectAttributes(personItem, {{"height", "5' 10\"", "string"},
                {"area", "107 sqft", "string"}, {"color", "Red", "string"}});
        }

        const json& fireItem = packets[0]["items"][0];
        EXPECT_EQ(fireItem["typeId"], "jov.videoa.fire");
        expectBox(fireItem, 29700 / 65536.0, 29700 / 65536.0, 1900 / 65536.0, 1600 / 65536.0);
        expectAttributes(fireItem, {});
        // The fire keeps one track across packets, even though its first packet came from the
        // first sighting.
        EXPECT_EQ(packets[1]["items"][1]["trackId"], fireItem["trackId"]);

        const json& qrItemOut = packets[1]["items"][2];
        EXPECT_EQ(qrItemOut["typeId"], "jov.videoa.qr_code");
        // The code's text is followed by two extra bytes that were not in the input, so comparing
        // with plain "0123" would fail.
        expectAttributes(qrItemOut, {{"QR code", "0123\xCD\x8F", "string"}});

        const json& edgeItem = packets[3]["items"][0];
        EXPECT_EQ(edgeItem["typeId"], "jov.videoa.car");
        // The grown box would run from 64700 to 67600, past the frame's end. It starts unchanged
        // at 64700 / 65536 and is narrowed to the 836 units that remain up to 65536.
        expectBox(edgeItem, 0.98724365, 0.30059814, 0.01275635, 0.13122559);
        const json& cornerItem = packets[3]["items"][1];
        EXPECT_EQ(cornerItem["typeId"], "jov.videoa.person");
        // Growing by 300 units would put the corner at -200, so it moves to 0. The size stays the
        // full 5900 x 8600: unlike at the right edge, the part cut off here is not subtracted.
        expectBox(cornerItem, 0.0, 0.0, 5900 / 65536.0, 8600 / 65536.0);
        expectAttributes(cornerItem, {});
    }

    // Two agents: their tracks differ even for the same object id.
    const auto a = ofKind(lines, "objectPacket", metric);
    const auto b = ofKind(lines, "objectPacket", imperial);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_NE(a[0]["items"][0]["trackId"], b[0]["items"][0]["trackId"]);
    EXPECT_TRUE(ofKind(lines, "eventPacket").empty());
}

TEST(MetadataE2e, CountersAndStatusMarkersGetTracksOfTheirOwn)
{
    AiServerSim sim;
    const std::string camera = "md-counters";
    json steps = cameraSteps(sim, {{camera, json::object()}});
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"count", 4},
        {"timeoutMs", 20000}});
    LiveHost host(steps);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(sim.waitFor([&] { return channelOpen(sim, camera); }, kChannelWaitMs));

    // Id and position stay fixed while the value varies, so a change of track between packets can
    // be put down to the value alone.
    const auto counter = [](int value)
    {
        return json{{"typename", "zyl.meta.data.count.Value"}, {"id", 3}, {"value", value},
            {"position", {{"x", 32768}, {"y", 16384}}}, {"name", "Door"}};
    };
    const json learning = {{"typename", "zyl.meta.data.Learning"}};
    const json initialising = {{"typename", "zyl.meta.data.tracking.engine.Status"}, {"state", 0}};
    // Four documents walk through the cases: a first sighting, an unchanged repeat, a changed
    // count with no marker beside it, and then a marker with another text.
    send(sim, camera, document(kBaseUs, {counter(0), learning}));
    send(sim, camera, document(kBaseUs + 1000000, {counter(0), learning}));
    send(sim, camera, document(kBaseUs + 2000000, {counter(4)}));
    send(sim, camera, document(kBaseUs + 3000000, {initialising}));

    RunResult result;
    const auto lines = host.finish(&result);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);
    const auto packets = ofKind(lines, "objectPacket", camera);
    ASSERT_EQ(packets.size(), 4u);
    for (size_t p = 0; p < 4; ++p)
        EXPECT_EQ(packets[p]["timestampUs"], kBaseUs + static_cast<int64_t>(p) * 1000000);
    ASSERT_EQ(packets[0]["items"].size(), 2u) << packets[0];
    ASSERT_EQ(packets[1]["items"].size(), 2u) << packets[1];
    ASSERT_EQ(packets[2]["items"].size(), 1u) << packets[2];
    ASSERT_EQ(packets[3]["items"].size(), 1u) << packets[3];
    const auto agentWords = trackWords(packets[0]["items"][0]);
    ASSERT_EQ(agentWords.size(), 4u);

    // The counter's own id sits in the upper 16 bits above the kind number 1. With the extra bit
    // that expectTrack() adds, id 3 gives 0x30101.
    const int counterKind = (3 << 16) | 1;
    struct CounterCase
    {
        int packet;
        int generation;
        const char* value;
    };
    // The last word is a generation that stays while the value stays and rises when it changes:
    // values 0, 0, 4 give generations 1, 1, 2.
    for (const CounterCase& c: {CounterCase{0, 1, "0"}, CounterCase{1, 1, "0"},
        CounterCase{2, 2, "4"}})
    {
        SCOPED_TRACE(c.packet);
        const json& item = packets[static_cast<size_t>(c.packet)]["items"][0];
        EXPECT_EQ(item["typeId"], "jov.videoa.counter");
        expectTrack(item, agentWords, counterKind, c.generation);
        expectBox(item, 0.5, 0.25, 0.001, 0.001);
        expectAttributes(item, {{"counter", "Door", "string"}, {"value", c.value, "number"}});
    }

    struct MarkerCase
    {
        int packet;
        int index;
        int episode;
        const char* name;
        const char* value;
    };
    // The marker stays in episode 1 while it is repeated. After the packet without a marker, the
    // one with the new text starts episode 2.
    for (const MarkerCase& m: {MarkerCase{0, 1, 1, "Learning", "Scene..."},
        MarkerCase{1, 1, 1, "Learning", "Scene..."},
        MarkerCase{3, 0, 2, "Initializing", "Engine..."}})
    {
        SCOPED_TRACE(m.packet);
        const json& item = packets[static_cast<size_t>(m.packet)]["items"][static_cast<size_t>(m.index)];
        // Markers have no object type; an absent field and an empty one are both accepted.
        EXPECT_EQ(item.value("typeId", ""), "") << item;
        expectTrack(item, agentWords, 2, m.episode);
        // The position does not come from the server, which sends none for these elements; both
        // marker texts are expected at this same place.
        expectBox(item, 0.1, 0.8, 0.001, 0.001);
        expectAttributes(item, {{m.name, m.value, "string"}});
    }
}

// Numbers a server may send that are valid but unusual: counters whose ids differ only above the
// low 16 bits that a track id keeps, and positions and sizes far outside the frame. The VMS gets
// one track per counter and only boxes inside the frame.
TEST(MetadataE2e, CountersOfEqualTrackKindsAndBoxesFarOutsideTheFrame)
{
    AiServerSim sim;
    const std::string camera = "md-unusual-numbers";
    json steps = cameraSteps(sim, {{camera, json::object()}});
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"count", 4},
        {"timeoutMs", 20000}});
    LiveHost host(steps);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(sim.waitFor([&] { return channelOpen(sim, camera); }, kChannelWaitMs));

    // Written as a subtraction because 2147483648 does not fit an int, so negating it would not be
    // an int expression.
    constexpr int kMin = -2147483647 - 1;
    constexpr int kMax = 2147483647;
    const auto counter = [](int id, int value, int x = 32768, int y = 16384)
    {
        return json{{"typename", "zyl.meta.data.count.Value"}, {"id", id}, {"value", value},
            {"position", {{"x", x}, {"y", y}}}, {"name", "C" + std::to_string(id)}};
    };
    // The extremes are paired so that adding position, size and margin in 32 bits would overflow,
    // for example kMax + kMax for the width of object 3.
    const json objects = json::array({trackedObject(1, {classItem("Person")}, 10000, 20000, kMin, kMin),
        trackedObject(2, {classItem("Person")}, kMin, kMax, kMin, 5000),
        trackedObject(3, {classItem("Person")}, kMax, kMin, kMax, kMax)});
    // Values per frame of counters 7 and 65543. They start equal, then part, then repeat once in
    // the third frame, so tracks that are kept and tracks that are renewed both occur.
    const int values[][2] = {{1, 1}, {2, 5}, {2, 5}, {3, 6}};
    for (int frame = 0; frame < 4; ++frame)
    {
        json elements = objects;
        elements.push_back(counter(7, values[frame][0]));
        // 7 + 65536 = 65543 has the same low 16 bits as 7, so the two counters share the third
        // track word and must be told apart by the fourth.
        elements.push_back(counter(7 + 65536, values[frame][1]));
        elements.push_back(counter(9, frame, kMin, kMax));
        elements.push_back(counter(10, frame, kMax, kMin));
        send(sim, camera, document(kBaseUs + frame * 1000000LL, elements));
    }

    RunResult result;
    const auto lines = host.finish(&result);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);
    const auto packets = ofKind(lines, "objectPacket", camera);
    ASSERT_EQ(packets.size(), 4u);
    // Maps each track id to the name of the counter that first used it.
    std::map<std::string, std::string> counterOfTrack;
    size_t boxes = 0;
    for (const auto& packet: packets)
    {
        for (const auto& item: packet["items"])
        {
            ASSERT_TRUE(item.contains("box") && item["box"].size() == 4) << item;
            const double x = item["box"][0], y = item["box"][1], w = item["box"][2], h = item["box"][3];
            // The host writes 9 significant digits.
            EXPECT_TRUE(x >= 0 && y >= 0 && w >= 0 && h >= 0 && x + w <= 1 + 1e-8 && y + h <= 1 + 1e-8)
                << item;
            ++boxes;
            if (item["typeId"] != "jov.videoa.counter")
                continue;
            const auto attributes = attributesOf(item);
            ASSERT_FALSE(attributes.empty()) << item;
            // emplace() leaves an existing entry alone, so owner points to the first counter seen
            // on this track. A different name on a later item means that two counters share one
            // track.
            const auto [owner, isNew] = counterOfTrack.emplace(item["trackId"], attributes[0].value);
            EXPECT_EQ(owner->second, attributes[0].value) << "one track, two counters: " << item;
        }
    }
    // Three objects in frames two to four give 9 boxes, and four counters in four frames give 16,
    // so 25 in all. The count keeps the loop above from passing on missing items.
    EXPECT_EQ(boxes, 3u * 3 + 4u * 4) << "objects from their second frame, counters in every one";
    // 7 and 65543 keep their tracks in the third frame, where their values stay.
    EXPECT_EQ(counterOfTrack.size(), 4u * 4 - 2);
}

// A counter's mark begins at its position all across the frame space and ends inside the frame,
// narrowed at its right and bottom edge; a position outside the frame is shown at its edge.
TEST(MetadataE2e, ACounterMarkBeginsAtItsPositionAndEndsInsideTheFrame)
{
    AiServerSim sim;
    const std::string camera = "md-counter-marks";
    json steps = cameraSteps(sim, {{camera, json::object()}});
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"count", 1},
        {"timeoutMs", 20000}});
    LiveHost host(steps);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(sim.waitFor([&] { return channelOpen(sim, camera); }, kChannelWaitMs));

    struct Mark { int position; double start, size; };
    // The mark is 0.001 of the frame, or 65.536 units. From 65470 it ends at 65535.536 and still
    // fits; from 65471 it would end at 65536.536, so it is cut to the 65 units left. Positions
    // beyond 65535 are drawn there, one unit wide, and negative ones at 0.
    const Mark marks[] = {
        {0, 0, 0.001},
        {1, 1 / 65536.0, 0.001},
        {65470, 65470 / 65536.0, 0.001},
        {65471, 65471 / 65536.0, 65 / 65536.0},
        {65535, 65535 / 65536.0, 1 / 65536.0},
        {70000, 65535 / 65536.0, 1 / 65536.0},
        {-5, 0, 0.001},
    };
    // Each position across and, in reverse order, down; counter ids name the row.
    constexpr int kMarks = sizeof(marks) / sizeof(marks[0]);
    json elements = json::array();
    for (int i = 0; i < kMarks; ++i)
    {
        // Pairing a position across with the mirrored one down tests both axes in a single
        // document. Row 1, for example, has x = 1 and y = 70000, so the width is full while the
        // height is cut to one unit.
        elements.push_back({{"typename", "zyl.meta.data.count.Value"}, {"id", 100 + i},
            {"value", i}, {"position", {{"x", marks[i].position},
                {"y", marks[kMarks - 1 - i].position}}}, {"name", "M" + std::to_string(i)}});
    }
    send(sim, camera, document(kBaseUs, elements));

    RunResult result;
    const auto lines = host.finish(&result);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);
    const auto packets = ofKind(lines, "objectPacket", camera);
    ASSERT_EQ(packets.size(), 1u);
    const json& items = packets[0]["items"];
    ASSERT_EQ(items.size(), static_cast<size_t>(kMarks)) << packets[0];
    for (int i = 0; i < kMarks; ++i)
    {
        const json& item = items[i];
        const auto attributes = attributesOf(item);
        ASSERT_FALSE(attributes.empty()) << item;
        // Confirms that items keep the order of the elements; the expected box is looked up by the
        // same index.
        ASSERT_EQ(attributes[0].value, "M" + std::to_string(i)) << item;
        const Mark& across = marks[i];
        const Mark& down = marks[kMarks - 1 - i];
        // The host writes at least 9 significant digits.
        expectBox(item, across.start, down.start, across.size, down.size);
        const double x = item["box"][0], y = item["box"][1], w = item["box"][2], h = item["box"][3];
        // Stricter than the 2e-7 of expectBox(), which would let a mark stick out of the frame by
        // a tiny amount.
        EXPECT_LE(x + w, 1 + 1e-9) << item;
        EXPECT_LE(y + h, 1 + 1e-9) << item;
    }
}

TEST(MetadataE2e, ARuleEventStartsRepeatsAndStopsAndATamperIsInstant)
{
    AiServerSim sim;
    const std::string camera = "md-events";
    json steps = cameraSteps(sim, {{camera, json::object()}});
    // One event packet is expected for each of the four documents, the third being the stop that
    // follows from an empty list.
    steps.push_back({{"op", "waitFor"}, {"kind", "eventPacket"}, {"count", 4},
        {"timeoutMs", 20000}});
    LiveHost host(steps);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(sim.waitFor([&] { return channelOpen(sim, camera); }, kChannelWaitMs));

    const json area = ruleEvent(5, "presence", "Gate Intrusion", /*area*/ true);
    const json line = ruleEvent(6, "presence", "Door Line", /*area*/ false);
    // Flagged both final and duplicate. It is expected to leave no trace: the fourth packet holds
    // the tamper alone, with neither a start nor a stop for this rule.
    const json finalDuplicate = ruleEvent(8, "presence", "Echo", true,
        json{{"final", true}, {"duplicate", true}});
    send(sim, camera, document(kBaseUs, {area, line, tamper()}));
    send(sim, camera, document(kBaseUs + 200000, {area, line}));
    // The empty list has to be spelled json::array(), because {} would make a null value instead.
    send(sim, camera, document(kBaseUs + 400000, json::array())); //< both end; only 5 stops
    send(sim, camera, document(kBaseUs + 600000, {finalDuplicate, tamper()}));

    RunResult result;
    const auto lines = host.finish(&result);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);
    const auto packets = ofKind(lines, "eventPacket", camera);
    ASSERT_EQ(packets.size(), 4u);
    // Items per packet: area, line and tamper; then area and line again, since a running event is
    // repeated in each document; then the one stop; then the second tamper.
    const size_t sizes[] = {3, 2, 1, 1};
    for (size_t p = 0; p < 4; ++p)
    {
        EXPECT_EQ(packets[p]["timestampUs"], kBaseUs + static_cast<int64_t>(p) * 200000);
        EXPECT_EQ(packets[p]["durationUs"], 200000);
        ASSERT_EQ(packets[p]["items"].size(), sizes[p]) << packets[p];
        for (const auto& item: packets[p]["items"])
            EXPECT_EQ(item["caption"], "Orvo Ai Event") << item;
    }

    const auto agentWords = trackWords(packets[0]["items"][0]);
    ASSERT_EQ(agentWords.size(), 4u);
    for (size_t p = 0; p < 2; ++p)
    {
        SCOPED_TRACE(p);
        const json& start = packets[p]["items"][0];
        EXPECT_EQ(start["typeId"], "jov.videoa.objectInTheArea");
        EXPECT_EQ(start["description"], "Orvo Ai Event Gate Intrusion<br> Person");
        EXPECT_EQ(start["isActive"], true);
        expectTrack(start, agentWords, 3, 5);
        const json& crossing = packets[p]["items"][1];
        EXPECT_EQ(crossing["typeId"], "jov.videoa.lineCrossing");
        EXPECT_EQ(crossing["description"], "Orvo Ai Event Door Line<br> Person");
        EXPECT_EQ(crossing["isActive"], true);
        expectTrack(crossing, agentWords, 3, 6);
    }
    // A tamper is reported as active and no inactive counterpart follows: the second document
    // lacks it, yet the second packet holds just the two rule events.
    for (const json& t: {packets[0]["items"][2], packets[3]["items"][0]})
    {
        EXPECT_EQ(t["typeId"], "jov.videoa.tamper");
        EXPECT_EQ(t["description"], "Orvo Ai Event Tamper");
        EXPECT_EQ(t["isActive"], true);
        EXPECT_EQ(t.value("trackId", kNoTrack), kNoTrack);
    }
    const json& stop = packets[2]["items"][0];
    EXPECT_EQ(stop["typeId"], "jov.videoa.objectInTheArea");
    // A stop carries the rule name but not the object that triggered it, and no track, unlike the
    // start and repeat items.
    EXPECT_EQ(stop["description"], "Orvo Ai Event Gate Intrusion");
    EXPECT_EQ(stop["isActive"], false);
    EXPECT_EQ(stop.value("trackId", kNoTrack), kNoTrack);
    // The object nested in a rule event belongs to the event's description and must not be
    // reported as a tracked object.
    EXPECT_TRUE(ofKind(lines, "objectPacket").empty());
}

TEST(MetadataE2e, PerFrameDocumentsTakeTheTimeOfTheirFrame)
{
    // Declared before the simulator so that the template file exists when the simulator starts and
    // is removed after it ends.
    TempDir dir;
    const json perFrame = {{"timestamp", ""}, {"objects", json::array({
        trackedObject(21, {classItem("Person")}),
        ruleEvent(4, "presence", "Yard", /*area*/ true)})}};
    const std::string templatePath = dir.write("per_frame.json", perFrame.dump());
    AiServerSim sim({"--metadata-per-frame", templatePath});
    const std::string camera = "md-per-frame";
    json steps = cameraSteps(sim, {{camera, json::object()}});
    // The frames go out only once the channel is open: the host pushes them on a status marker
    // that the test sends once the channel is open, and ends once every frame's event is in.
    constexpr int kFrames = 20;
    steps.push_back({{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", camera},
        {"count", 1}, {"timeoutMs", 30000}});
    // 25 frames a second are 40000 µs apart, so the 20 frames run from kBaseUs to kBaseUs +
    // 760000.
    steps.push_back({{"op", "frames"}, {"deviceId", camera}, {"count", kFrames}, {"fps", 25},
        {"size", 1000}, {"startUs", kBaseUs}});
    // Events are awaited rather than objects because the rule event answers each frame, while the
    // object misses the first one and would reach just 19.
    steps.push_back({{"op", "waitFor"}, {"kind", "eventPacket"}, {"deviceId", camera},
        {"count", kFrames}, {"timeoutMs", 30000}});
    LiveHost host(steps);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(sim.waitFor([&] { return channelOpen(sim, camera); }, 15000))
        << sim.state().dump(1);
    // A marker shows at its first sighting, so this one document is enough to release the host's
    // first waitFor step and let the frames start.
    send(sim, camera, {{"timestamp", "2024-05-01T10:00:00Z"},
        {"objects", json::array({{{"typename", "zyl.meta.data.Learning"}}})}});
    RunResult result;
    auto lines = host.finish(&result);
    ASSERT_EQ(result.exitCode, 0) << result.stderrText.substr(0, 4000);
    // The marker's packet comes before any frame is pushed; it is not one of the frames' packets.
    const auto marker = std::find_if(lines.begin(), lines.end(),
        [](const json& l) { return l.value("kind", "") == "objectPacket"; });
    ASSERT_NE(marker, lines.end());
    ASSERT_EQ((*marker)["items"].size(), 1u) << *marker;
    // The default "?" makes a missing type id fail here; the field must be present and empty.
    ASSERT_EQ((*marker)["items"][0].value("typeId", "?"), "") << *marker;
    lines.erase(marker);

    std::vector<int64_t> frameUs;
    for (const auto& frame: sim.frames())
    {
        if (frame.value("type", -1) == 2)
            frameUs.push_back(frame["timestampUs"].get<int64_t>());
    }
    // With fewer than two frames there would be no object packet, and the later access to
    // objects[0] would have nothing to read.
    ASSERT_GE(frameUs.size(), 2u) << "the channel did not open in time";
    for (size_t i = 0; i < frameUs.size(); ++i)
    {
        EXPECT_EQ((frameUs[i] - kBaseUs) % 40000, 0) << frameUs[i];
        if (i > 0)
        {
            // A step of exactly one frame interval shows that no frame was lost or doubled between
            // the first and the last one received.
            EXPECT_EQ(frameUs[i] - frameUs[i - 1], 40000);
        }
    }

    // The time stamp text is read back in single precision: exact to a few microseconds only.
    constexpr double kTimeTextSlackUs = 10;
    // Every frame answered; the object from its second frame on, the event in every frame.
    const auto objects = ofKind(lines, "objectPacket", camera);
    const auto events = ofKind(lines, "eventPacket", camera);
    ASSERT_EQ(objects.size(), frameUs.size() - 1);
    ASSERT_EQ(events.size(), frameUs.size());
    const auto agentWords = trackWords(objects[0]["items"][0]);
    ASSERT_EQ(agentWords.size(), 4u);
    for (size_t i = 0; i < objects.size(); ++i)
    {
        // Object packet i belongs to frame i + 1, because the first frame gives none. The slack of
        // 10 µs is tiny against the 40000 µs between frames, so a packet stamped with a
        // neighbouring frame's time fails.
        EXPECT_NEAR(objects[i]["timestampUs"].get<double>(), frameUs[i + 1], kTimeTextSlackUs);
        ASSERT_EQ(objects[i]["items"].size(), 1u);
        expectTrack(objects[i]["items"][0], agentWords, 0, 21);
    }
    for (size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_NEAR(events[i]["timestampUs"].get<double>(), frameUs[i], kTimeTextSlackUs);
        ASSERT_EQ(events[i]["items"].size(), 1u);
        const json& item = events[i]["items"][0];
        // The event stays active on one track through all frames; the template includes it each
        // time, so no stop is expected.
        EXPECT_EQ(item["isActive"], true);
        EXPECT_EQ(item["description"], "Orvo Ai Event Yard<br> Person");
        expectTrack(item, agentWords, 3, 4);
    }
}

} // namespace
