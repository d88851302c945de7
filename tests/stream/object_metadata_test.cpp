// The frame as a whole, tracked objects, counters and status markers of the metadata conversion.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/peer_json.h"
#include "common/type_ids.h"
#include "metadata_test_support.h"

namespace {

using namespace metadata_test;
namespace stub = nx::vms_server_plugins::analytics::stub;

//-------------------------------------------------------------------------------------------------
// Builders of elements.

json trackedObject(int64_t id, json meta = json::array(), int x = 10000, int y = 20000,
    int width = 5000, int height = 8000)
{
    // The outline is wrapped in json::array because a bare braced list of name/value pairs becomes
    // a JSON object. It holds one point, which is the corner the box is computed from: with the
    // defaults, x 10000 comes out as 9700 / 65536 and y 20000 as 19700 / 65536, as the box test
    // below spells out.
    return json{{"typename", "zyl.meta.data.Object"}, {"id", id}, {"width", width},
        {"height", height}, {"outline", json::array({json{{"x", x}, {"y", y}}})},
        {"meta", std::move(meta)}};
}

// A class outranks a name item when the object type is chosen, and it is also the item that makes
// "smoke" and "fire" urgent; the same words in a name item do not.
json classItem(const std::string& className)
{
    return json{{"typename", "zyl.meta.data.classification.Confidence"}, {"class", className}};
}

json nameItem(const std::string& name)
{
    return json{{"typename", "zyl.meta.data.classification.Name"}, {"value", name}};
}

// The value is taken as json instead of a number so that a case can put a text or a boolean where
// a number belongs and provoke a failed read.
json valueItem(const std::string& typeName, json value)
{
    return json{{"typename", typeName}, {"value", std::move(value)}};
}

json heightItem(json metres) { return valueItem("zyl.meta.data.object.Height", std::move(metres)); }
json areaItem(json sqm) { return valueItem("zyl.meta.data.object.Area", std::move(sqm)); }

// A vector of pairs keeps the shares in the order written, which a map would not.
json colours(const std::vector<std::pair<std::string, double>>& shares)
{
    // Starting from json::array() makes an empty list of shares give [], where a
    // default-constructed json would stay null.
    json list = json::array();
    for (const auto& [name, proportion]: shares)
        list.push_back(json{{"colour_name", name}, {"proportion", proportion}});
    return list;
}

// The argument is the whole content of "colours", so cases can also pass null, a plain text or a
// list with malformed entries.
json colourSignature(json signature)
{
    return json{{"typename", "zyl.meta.data.ColourSignature"}, {"colours", std::move(signature)}};
}

// Legs feed the "bottom color" attribute and torso the "top color" one. Either can be given in a
// wrong shape while the other stays readable.
json segmentedSignature(json legs, json torso)
{
    return json{{"typename", "zyl.meta.data.SegmentedColourSignature"},
        {"segments", {{"legs", {{"colours", std::move(legs)}}}, {"torso", {{"colours", std::move(torso)}}}}}};
}

// The category decides what becomes of the text: "qr" and "qr_code" lead to the "QR code"
// attribute, while "plate" gives none.
json textItem(const std::string& category, json value)
{
    return json{{"typename", "zyl.meta.data.Text"}, {"category", category}, {"value", std::move(value)}};
}

// Positions are in units of 1/65536 of the frame, so the default point 32768, 16384 is expected at
// 0.5, 0.25. The default name only matters to tests that read the "counter" attribute.
json counter(int id, int value, int x = 32768, int y = 16384, const std::string& name = "Door")
{
    return json{{"typename", "zyl.meta.data.count.Value"}, {"id", id}, {"value", value},
        {"position", {{"x", x}, {"y", y}}}, {"name", name}};
}

// The smallest element that yields an object on its very first frame. Tests of the frame itself
// use it where a tracked object would need a second sighting before anything is pushed.
json learning() { return json{{"typename", "zyl.meta.data.Learning"}}; }

// The state is json because both the number 0 and the text "Initialising" count as a state that
// shows a marker, and many near misses have to be tried.
json engineStatus(json state, const std::string& typeName = "zyl.meta.data.tracking.engine.Status")
{
    return json{{"typename", typeName}, {"state", std::move(state)}};
}

/** Appends the elements of `more` to `elements`. */
json joined(json elements, const json& more)
{
    // `elements` is a copy of the caller's array, so the list passed in is not changed by the
    // appending.
    for (const json& element: more)
        elements.push_back(element);
    return elements;
}

/** Converts the same elements twice, so that tracked objects are past their first sighting. */
FrameOutput secondSighting(FakeAgent& agent, const json& elements)
{
    // This first pass only fills the agent's state and its output is discarded. The two frames
    // differ in nothing but their timestamp, one second apart, so whatever the second one reports
    // comes from the same elements.
    agent.convert(document(elements, 0));
    return agent.convert(document(elements, 1));
}

/** The single object of a frame that must have exactly one. */
const IObjectMetadata* onlyObject(const FrameOutput& out)
{
    // An ASSERT macro needs a function returning void, so the count is checked with EXPECT and a
    // wrong count is passed on as null. Callers that go on to use the pointer check it with
    // ASSERT_TRUE first.
    EXPECT_EQ(out.objectCount(), 1);
    return out.objectCount() == 1 ? out.object(0) : nullptr;
}

// The number is the id part of each track, in packet order and with repeats kept, so a frame that
// carries one object twice gives its id twice.
std::vector<int> reportedIds(const FrameOutput& out)
{
    std::vector<int> ids;
    for (int i = 0; i < out.objectCount(); ++i)
        ids.push_back(trackOf(out.object(i)->trackId()).id);
    return ids;
}

//-------------------------------------------------------------------------------------------------
// The frame as a whole.

TEST(MetadataFrame, DocumentsThatAreIgnored)
{
    // Each of these parses as JSON but lacks what makes a frame. They must be passed over in
    // silence, unlike text that does not parse, which is logged.
    const std::string texts[] = {
        R"({"objects": []})", //< No timestamp.
        R"({"timestamp": "2023-01-01T00:00:00Z"})", //< No objects.
        R"([1, 2, 3])",
        R"("text")",
        R"(null)",
    };
    for (const std::string& text: texts)
    {
        FakeAgent agent;
        agent.convert(document(json::array({trackedObject(1)}))); //< Id 1 is now first seen.
        // Set by hand so that a wrongly run end of frame would show: with no marker in the frame,
        // that step clears the flag.
        agent.state.m_status_active = true;
        // The capture starts only after the preparing frame, so that nothing but the text under
        // test can write into it.
        testing::internal::CaptureStdout();
        const FrameOutput out = agent.convertText(text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << text;
        EXPECT_EQ(out.pushes, 0) << text;
        // An end of frame would also have forgotten id 1, since none of the texts carries it. Its
        // survival shows that the text was not handled as an empty frame.
        EXPECT_EQ(agent.state.m_first_seen.count(1), 1u) << text;
        EXPECT_TRUE(agent.state.m_status_active) << text;
    }
}

// Covers text that breaks off, text with bad syntax, bytes that are not UTF-8, and a number too
// large for a double. The last is well formed by the grammar but still raises a json::exception,
// so it has to end in the same log line.
TEST(MetadataFrame, TextThatIsNotJsonIsLoggedAndChangesNothing)
{
    // The explicit length 3 keeps the zero byte in the string; without it the constructor would
    // stop in front of that byte.
    const std::string texts[] = {"", "{", "not json", "{\"timestamp\": \"x\", \"objects\": [}",
        std::string("\xff\xfe\x00", 3), "{\"a\": 1e999}"};
    for (const std::string& text: texts)
    {
        FakeAgent agent;
        // Gives the state something to lose: id 1 must still be there after the bad text.
        agent.convert(document(json::array({trackedObject(1)})));
        testing::internal::CaptureStdout();
        const FrameOutput out = agent.convertText(text);
        const std::string log = testing::internal::GetCapturedStdout();
        // rfind with position 0 can only match at the very start, so comparing its result with 0
        // tests that the log begins with this prefix. What follows the prefix is left open.
        EXPECT_EQ(log.rfind("json::exception metadata_converter.cpp:", 0), 0u) << log;
        EXPECT_EQ(out.pushes, 0);
        EXPECT_EQ(agent.state.m_first_seen.count(1), 1u);
    }
}

TEST(MetadataFrame, ADocumentNestedDeeperThanAPeerMayIsDroppedAsTextThatIsNotJson)
{
    // A learning marker with a member nested `depth` levels below the document: the document,
    // its objects and the element take three of them.
    const auto text = [](int depth)
    {
        // The document, its "objects" array and the element are three levels, so depth - 3 opening
        // brackets bring the innermost array to exactly `depth`. A depth of 10, for example, takes
        // 7 brackets on each side. The argument must be at least 3, as a negative count would turn
        // into a huge string length.
        return R"({"timestamp": "2023-01-01T00:00:00Z", "objects": [{"typename": "zyl.meta.data.Learning", "extra": )"
            + std::string(depth - 3, '[') + std::string(depth - 3, ']') + "}]}";
    };
    {
        FakeAgent agent;
        // The limit itself is still allowed, and the extra member has no influence on the marker
        // that the element yields.
        EXPECT_EQ(agent.convertText(text(stub::kPeerJsonMaxDepth)).objectCount(), 1);
    }
    // The first depth pins the limit to the exact level; the second shows that nesting far beyond
    // it ends in the same way, with a log line and unchanged state.
    for (const int depth: {stub::kPeerJsonMaxDepth + 1, 200000})
    {
        FakeAgent agent;
        agent.convert(document(json::array({trackedObject(1)})));
        testing::internal::CaptureStdout();
        const FrameOutput out = agent.convertText(text(depth));
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.rfind("json::exception metadata_converter.cpp:", 0), 0u) << log;
        EXPECT_EQ(out.pushes, 0);
        EXPECT_EQ(agent.state.m_first_seen.count(1), 1u);
    }
}

// Checks the bound on how many values one frame may hold, from both sides: exactly at the bound
// the marker is reported, and one zero more drops the frame.
TEST(MetadataFrame, ADocumentOfAFramesValuesIsConvertedOneOfAValueMoreIsDropped)
{
    // A learning marker with a member of zeros: the document holds ten values besides them.
    const auto text = [](size_t values)
    {
        // Adds values - 10 zeros, the first without a comma. The ten that are always there are the
        // document, the timestamp, the array, the element, its typename and the extra array, plus
        // the four member names.
        std::string zeros;
        for (size_t i = 10; i < values; ++i)
            zeros += i == 10 ? "0" : ",0";
        return R"({"timestamp": "2023-01-01T00:00:00Z", "objects": [{"typename": "zyl.meta.data.Learning", "extra": [)"
            + zeros + "]}]}";
    };
    // Checks the generator before relying on it: 15 values in all must leave 15 - 10 = 5 zeros in
    // the extra array. If the template text gains a member, the number ten has to follow.
    ASSERT_EQ(json::parse(text(15))["objects"][0]["extra"].size(), 5u);
    {
        FakeAgent agent;
        EXPECT_EQ(agent.convertText(text(stub::kPeerFrameMaxValues)).objectCount(), 1);
    }
    FakeAgent agent;
    testing::internal::CaptureStdout();
    const FrameOutput out = agent.convertText(text(stub::kPeerFrameMaxValues + 1));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.pushes, 0) << "within a REST answer's bound, past a frame's";
    EXPECT_EQ(log.rfind("json::exception metadata_converter.cpp:", 0), 0u) << log;
    // The log must name the bound in its message, which tells this rejection apart from an
    // ordinary syntax error that begins with the same prefix.
    EXPECT_NE(log.find("more than " + std::to_string(stub::kPeerFrameMaxValues) + " values"),
        std::string::npos) << log;
}

// Bytes behind the terminating zero are not part of the document. Were they parsed, the trailing
// word would make the text invalid and the marker would be missing.
TEST(MetadataFrame, TheTextEndsAtItsNul)
{
    FakeAgent agent;
    // The length 8 counts the zero byte and the seven letters after it. Without a length the
    // literal would be taken as an empty string and the test would check nothing.
    const std::string text = document(json::array({learning()})).dump() + std::string("\0garbage", 8);
    const FrameOutput out = agent.convertText(text);
    EXPECT_EQ(out.objectCount(), 1);
}

// One frame that fills both packets, a marker for the objects and a tampering element for the
// events, shows that they share a timestamp but differ in duration.
TEST(MetadataFrame, PacketTimesAndDurations)
{
    FakeAgent agent;
    const json doc = document(json::array({learning(), json{{"typename", "zyl.meta.data.Tampered"}}}), 5);

    // The document is stamped five seconds after the base time, so both packets must carry the
    // base plus 5000000 microseconds.
    FrameOutput out = agent.convert(doc);
    ASSERT_TRUE(out.objects && out.events);
    EXPECT_EQ(out.objects->timestampUs(), kBaseTimeUs + 5000000);
    // Object packets last 0.4 s and event packets 0.2 s, in microseconds.
    EXPECT_EQ(out.objects->durationUs(), 400000);
    EXPECT_EQ(out.events->timestampUs(), kBaseTimeUs + 5000000);
    EXPECT_EQ(out.events->durationUs(), 200000);

    // A time from the caller wins over the document's.
    out = agent.convert(doc, 123456789);
    EXPECT_EQ(out.objects->timestampUs(), 123456789);
    EXPECT_EQ(out.events->timestampUs(), 123456789);

    // A timestamp that does not read stamps the packets with 0; the frame is converted as usual.
    out = agent.convert(json{{"timestamp", "yesterday"}, {"objects", json::array({learning()})}});
    // Only the object packet is looked at here, because this frame holds a marker and nothing that
    // would make an event.
    ASSERT_TRUE(out.objects);
    EXPECT_EQ(out.objects->timestampUs(), 0);
}

// An empty "objects" array is a complete frame, unlike a document without that member. It
// therefore runs the end-of-frame steps, which close whatever the frame no longer carries.
TEST(MetadataFrame, EmptyFrameEndsEverything)
{
    FakeAgent agent;
    // One element for each kind of lasting state: the object enters the first-seen map, the marker
    // opens a status episode, and the dwell becomes an active event.
    json firstElements = json::array({trackedObject(4), learning(),
        json{{"typename", "zyl.meta.data.Event"}, {"id", 9}, {"type", "dwell"}, {"name", "Loiter"},
            {"objects", json::array()}}});
    agent.convert(document(firstElements));
    // These checks make sure all three states were really set, since otherwise finding them empty
    // afterwards would prove nothing.
    ASSERT_EQ(agent.state.m_first_seen.size(), 1u);
    ASSERT_TRUE(agent.state.m_status_active);
    ASSERT_EQ(agent.state.m_active_events.size(), 1u);

    const FrameOutput out = agent.convert(document(json::array(), 1));
    // With nothing to report there is no object packet at all, instead of one with no items in it.
    EXPECT_FALSE(out.objects);
    ASSERT_EQ(out.eventCount(), 1); //< The dwell's stop event.
    EXPECT_FALSE(out.event(0)->isActive());
    EXPECT_TRUE(agent.state.m_first_seen.empty());
    EXPECT_FALSE(agent.state.m_status_active);
    EXPECT_TRUE(agent.state.m_active_events.empty());
}

// "objects" is normally an array, but the converter walks over whatever it is given. The cases
// show which elements each shape yields, using status markers as the visible trace.
TEST(MetadataFrame, ElementsOfEveryShape)
{
    // The markers' attribute names, one list per marker in the order they were added.
    using Markers = std::vector<std::vector<std::string>>;
    // Comparing lists of names checks the number of markers and their order in one go. An empty
    // Markers value means that the frame reports no object.
    struct Case { const char* what; json objects; Markers expectedMarkers; };
    const Case cases[] = {
        {"an object's member values, taken in key order", json{{"b", learning()}, {"a", engineStatus(0)}},
            Markers{{"Initializing"}, {"Learning"}}},
        {"a lone object is taken by its members, which are texts", learning(), Markers{}},
        {"one number", 5, Markers{}},
        {"null has none", nullptr, Markers{}},
        {"numbers, texts and arrays are unknown elements", json::array({1, "x", json::array(), true}), Markers{}},
        {"an element without typename is an engine status", json::array({json{{"state", "Initialising"}}}),
            Markers{{"Initializing"}}},
        {"a zone is nothing", json::array({json{{"typename", "zyl.meta.data.Zone"}, {"state", 0}}}), Markers{}},
        {"other typenames are nothing", json::array({json{{"typename", "zyl.meta.data.Other"}, {"state", 0}}}),
            Markers{}},
    };
    for (const Case& c: cases)
    {
        // A new agent for each case keeps an episode or a sighting from one case out of the next.
        FakeAgent agent;
        const FrameOutput out = agent.convert(document(c.objects));
        Markers markers;
        for (int i = 0; i < out.objectCount(); ++i)
            markers.push_back(attributeNames(out.object(i)));
        EXPECT_EQ(markers, c.expectedMarkers) << c.what;
    }
}

// A "timestamp" or a "typename" that is no text drops the whole frame: nothing is pushed and
// the end-of-frame steps do not run, but what the elements before it changed stays.
TEST(MetadataFrame, TypeErrorsDropTheFrame)
{
    struct Case { const char* what; json document; };
    // A dwell that stands in front of the bad element in the typename cases. It is used later to
    // show that events are not recorded until the frame is complete.
    const json event = json{{"typename", "zyl.meta.data.Event"}, {"id", 3}, {"type", "dwell"},
        {"name", "Loiter"}, {"objects", json::array()}};
    // The timestamp cases fail before there is an element to convert. In the typename cases a
    // counter, an object and an event come first, so that their partial effect can be examined.
    const Case cases[] = {
        {"numeric timestamp", json{{"timestamp", 12}, {"objects", json::array({learning()})}}},
        {"null timestamp", json{{"timestamp", nullptr}, {"objects", json::array()}}},
        {"numeric typename", document(json::array({counter(1, 5), trackedObject(2), event,
            json{{"typename", 7}}, learning()}), 1)},
        {"null typename", document(json::array({counter(1, 5), trackedObject(2), event,
            json{{"typename", nullptr}}}), 1)},
        {"object typename", document(json::array({counter(1, 5), trackedObject(2), event,
            json{{"typename", json::object()}}}), 1)},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // Maps counter id 1 to index 0, under which its value is published; without a known index
        // nothing would appear in counterValues.
        agent.indexOfId[1] = 0;
        // Frame 0: object 8 and event 4 are active.
        agent.convert(document(json::array({trackedObject(8),
            json{{"typename", "zyl.meta.data.Event"}, {"id", 4}, {"type", "dwell"},
                {"name", "Old"}, {"objects", json::array()}}})));
        // Taken after the preparing frame, so that the comparisons below measure the bad frame
        // alone.
        const int seqBefore = agent.state.m_status_seq;
        const int pushesBefore = agent.totalPushes;

        bool threw = false;
        // The exception has to reach the caller as json::type_error. Another type would not be
        // caught here and would fail the test by escaping.
        try
        {
            agent.convert(c.document);
        }
        catch (const json::type_error&)
        {
            threw = true;
        }
        EXPECT_TRUE(threw) << c.what;

        // Nothing of the frame was pushed and no end-of-frame step ran.
        EXPECT_EQ(agent.totalPushes, pushesBefore) << c.what;
        // Object 8 and event 4 are missing from the bad frame, so a completed frame would have
        // forgotten the one and stopped the other.
        EXPECT_EQ(agent.state.m_first_seen.count(8), 1u) << c.what;
        EXPECT_EQ(agent.state.m_active_events.count(4), 1u) << c.what;
        EXPECT_EQ(agent.state.m_status_seq, seqBefore) << c.what;
        // Splits off the two timestamp cases, which have no earlier elements to check. Reading the
        // member with [] on a const json requires it to exist, so a new case must keep a
        // "timestamp" of some kind.
        if (c.document["timestamp"].is_string())
        {
            // The elements before the bad one had their effect.
            EXPECT_EQ(agent.state.m_counters.at(1).generation, 1) << c.what;
            EXPECT_EQ(agent.counterValues[0], 5) << c.what;
            EXPECT_EQ(agent.state.m_first_seen.count(2), 1u) << c.what;
            EXPECT_EQ(agent.state.m_active_events.count(3), 0u) << c.what; //< Not yet recorded.
        }
    }
}

// The bad element comes after a marker that was already built. That marker must not reach the
// output, yet the episode it opened is remembered.
TEST(MetadataFrame, TypeErrorPushesNothing)
{
    FakeAgent agent;
    const json elements = json::array({learning(), json{{"typename", 1}}});
    EXPECT_THROW(agent.convert(document(elements)), json::type_error);
    EXPECT_EQ(agent.totalPushes, 0);
    // The episode that the marker before the bad element began goes on: no end-of-frame step
    // closed it.
    EXPECT_TRUE(agent.state.m_status_active);
    // A good frame right after the failed one must carry on with episode 1. Episode 2 here would
    // mean that the failed frame had closed the first one.
    const FrameOutput out = agent.convert(document(json::array({learning()}), 1));
    EXPECT_EQ(agent.totalPushes, 1);
    EXPECT_EQ(trackOf(onlyObject(out)->trackId()), (Track{2, 1}));
}

//-------------------------------------------------------------------------------------------------
// Tracked objects: when they are reported.

TEST(MetadataTrackedObjects, ReportedFromTheSecondConsecutiveFrame)
{
    // Per frame: the ids present, and the ids reported.
    struct Step { std::vector<int64_t> present; std::vector<int> reported; };
    // The steps run in sequence on one agent, so each expectation depends on the frames above it
    // and inserting a step changes the ones that follow. For example, id 2 is new in the second
    // frame and therefore reported only from the third.
    const Step steps[] = {
        {{1}, {}},
        {{1, 2}, {1}},
        {{1, 2}, {1, 2}},
        {{2}, {2}},
        {{1, 2}, {2}}, //< 1 was missing for one frame: it starts over.
        {{1}, {1}},
        {{}, {}},
        {{1}, {}},
        {{1, 1}, {1, 1}}, //< Twice in one frame: both are reported.
        {{5, 5}, {5}}, //< First sighting then second sighting within one frame.
    };
    FakeAgent agent;
    // Gives each frame a timestamp one second after the previous. It is raised in the convert
    // call, so failure messages number the frames from 1.
    int second = 0;
    for (const Step& step: steps)
    {
        json elements = json::array();
        for (const int64_t id: step.present)
            elements.push_back(trackedObject(id));
        const FrameOutput out = agent.convert(document(elements, second++));
        EXPECT_EQ(reportedIds(out), step.reported) << "frame " << second;
        // Also checks that a frame with no object to report has no packet, instead of an empty
        // one.
        EXPECT_EQ(out.objects ? 1 : 0, step.reported.empty() ? 0 : 1);
    }
}

// The stored time belongs to the first sighting of the run. The frame at second 11 must not move
// it on from second 10.
TEST(MetadataTrackedObjects, FirstSeenKeepsTheStartOfTheRun)
{
    FakeAgent agent;
    agent.convert(document(json::array({trackedObject(3)}), 10));
    agent.convert(document(json::array({trackedObject(3)}), 11));
    EXPECT_EQ(agent.state.m_first_seen.at(3), (uint64_t) (kBaseTimeUs + 10000000));
}

// Objects classified as smoke or fire skip the wait for a second frame. The mark is set by an
// exact, lower-case class, while the type lookup is more tolerant: "Smoke" gets the smoke type but
// has to wait like any other object.
TEST(MetadataTrackedObjects, UrgentClassesAreReportedAtOnce)
{
    // `typeId` is what the second frame shows. In the case of fire followed by car it differs from
    // the class that caused the early report, because the later class decides the type and the
    // mark stays set.
    struct Case { json meta; bool atOnce; std::string typeId; };
    const Case cases[] = {
        {json::array({classItem("smoke")}), true, stub::kSmokeObjectType},
        {json::array({classItem("fire")}), true, stub::kFireObjectType},
        {json::array({classItem("fire"), classItem("car")}), true, stub::kCarObjectType}, //< The mark stays.
        {json::array({classItem("Smoke")}), false, stub::kSmokeObjectType}, //< Exact only.
        {json::array({nameItem("smoke")}), false, stub::kSmokeObjectType}, //< From the class only.
        {json::array({classItem("person")}), false, stub::kPersonObjectType},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // First sighting, where only urgent objects may appear. The same element is converted
        // again afterwards to check the type for both kinds.
        const FrameOutput first = agent.convert(document(json::array({trackedObject(6, c.meta)})));
        EXPECT_EQ(first.objectCount(), c.atOnce ? 1 : 0) << c.meta;
        const FrameOutput second = agent.convert(document(json::array({trackedObject(6, c.meta)}), 1));
        const IObjectMetadata* item = onlyObject(second);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->typeId(), c.typeId) << c.meta;
        EXPECT_EQ(trackOf(item->trackId()), (Track{0, 6}));
        if (c.atOnce)
        {
            // Reporting early must not start a separate track: the object keeps the same track id
            // in the next frame.
            EXPECT_EQ(first.object(0)->trackId(), item->trackId());
        }
    }
}

// These objects are dropped whatever else they carry. A name or class is matched without regard to
// case, and a code text that was empty once drops the object even when a later item has content.
TEST(MetadataTrackedObjects, BagsBoatsAndEmptyQrCodesAreNeverReported)
{
    const json cases[] = {
        json::array({nameItem("bag")}),
        json::array({nameItem("BAG")}),
        json::array({classItem("Boat")}),
        json::array({nameItem("person"), classItem("boat")}),
        json::array({classItem("smoke"), nameItem("x"), textItem("qr_code", "")}), //< Not even urgent.
        json::array({textItem("qr", ""), textItem("qr", "later")}), //< The mark stays.
    };
    for (const json& meta: cases)
    {
        FakeAgent agent;
        // Two frames would already be enough for an ordinary object to be reported; the third
        // makes sure that it is not just delayed.
        for (int frame = 0; frame < 3; ++frame)
        {
            const FrameOutput out = agent.convert(document(json::array({trackedObject(2, meta)}), frame));
            EXPECT_EQ(out.pushes, 0) << meta;
        }
        // A dropped object leaves no sighting behind, so it cannot count as already seen if it
        // later turns into something reportable.
        EXPECT_TRUE(agent.state.m_first_seen.empty()) << meta;
    }
}

// Dropping an object has the same effect as its absence: the bag in the third frame breaks the
// run, the fourth frame counts as a first sighting, and the fifth reports the object again.
TEST(MetadataTrackedObjects, ADroppedSightingEndsTheRun)
{
    FakeAgent agent;
    agent.convert(document(json::array({trackedObject(2)}), 0));
    EXPECT_EQ(agent.convert(document(json::array({trackedObject(2)}), 1)).objectCount(), 1);
    // The same id, this time a bag: dropped, and its run is over.
    agent.convert(document(json::array({trackedObject(2, json::array({nameItem("bag")}))}), 2));
    EXPECT_EQ(agent.convert(document(json::array({trackedObject(2)}), 3)).objectCount(), 0);
    EXPECT_EQ(agent.convert(document(json::array({trackedObject(2)}), 4)).objectCount(), 1);
}

// The first-seen map holds at most kMaxTrackedObjects ids. Frames that a type error drops never
// reach their end, where the ids a frame did not carry are forgotten, so only the bound holds the
// map against a server that sends such frames with ever new ids.
json objectRun(int64_t first, size_t count)
{
    // Yields the ids first to first + count - 1 in ascending order. The tests rely on that order,
    // since the ids at the end are the most recently seen.
    json elements = json::array();
    for (size_t i = 0; i < count; ++i)
        elements.push_back(trackedObject(first + (int64_t) i));
    return elements;
}

// The bound must cost nothing as long as it is not exceeded: a full map still recognises every id
// in the second frame, so all of them are reported.
TEST(MetadataTrackedObjects, UpToTheBoundEveryObjectIsReportedFromItsSecondFrame)
{
    FakeAgent agent;
    EXPECT_EQ(agent.convert(document(objectRun(0, kMaxTrackedObjects), 0)).objectCount(), 0);
    EXPECT_EQ(agent.convert(document(objectRun(0, kMaxTrackedObjects), 1)).objectCount(), (int) kMaxTrackedObjects);
    EXPECT_EQ(agent.state.m_first_seen.size(), kMaxTrackedObjects);
}

// Each of three frames brings as many new ids as the map can hold and ends with an element that
// throws. No end of frame ever tidies up, so the size can only stay put if older ids are pushed
// out during conversion.
TEST(MetadataTrackedObjects, AFloodOfObjectIdsKeepsTheFirstSeenMapAtItsBound)
{
    const int64_t bound = (int64_t) kMaxTrackedObjects;
    FakeAgent agent;
    for (int64_t frame = 0; frame < 3; ++frame)
    {
        // The element with a numeric typename comes last on purpose, as only the elements in front
        // of it are converted before the exception.
        const json elements = joined(objectRun(frame * bound, kMaxTrackedObjects), json::array({json{{"typename", 5}}}));
        EXPECT_THROW(agent.convert(document(elements, (int) frame)), json::type_error);
        EXPECT_EQ(agent.state.m_first_seen.size(), kMaxTrackedObjects);
    }
    // The most recently seen ids stayed.
    EXPECT_EQ(agent.state.m_first_seen.count((uint32_t) (2 * bound)), 1u);
    // The frames use the ids 0 to bound - 1, bound to 2 * bound - 1 and 2 * bound to 3 * bound -
    // 1. The last id of the second frame must be gone while the first id of the third is still
    // held.
    EXPECT_EQ(agent.state.m_first_seen.count((uint32_t) (2 * bound - 1)), 0u);

    // The next complete frame: one of them on its second sighting, a forgotten one on its first,
    // and everything else forgotten at the end of the frame.
    const FrameOutput out = agent.convert(document(json::array({trackedObject(3 * bound - 1), trackedObject(0)}), 3));
    EXPECT_EQ(reportedIds(out), std::vector<int>{(int) (3 * bound - 1)});
    // Only the two ids of this frame remain: 3 * bound - 1, which was already known and is
    // reported, and 0, which had been pushed out and starts again.
    EXPECT_EQ(agent.state.m_first_seen.size(), 2u);
}

// The track takes the id's low 32 bits as a signed number, and the first-seen map uses the same
// bits unsigned. So 4294967296 + 9 gives 9 in both, and -2 gives track -2 but key 4294967294.
TEST(MetadataTrackedObjects, ObjectIdIsTheLowWordOfTheId)
{
    // The id is json so that it can be negative, fractional or beyond the signed 64-bit range,
    // which an int64_t argument could not express.
    struct Case { json id; int trackId; uint32_t firstSeenKey; };
    const Case cases[] = {
        {7, 7, 7},
        {4294967296LL + 9, 9, 9},
        {-2, -2, 4294967294u},
        {json(2.9), 2, 2},
        {json(18446744073709551615ULL), -1, 4294967295u},
        {json(1e30), -1, 4294967295u}, //< Saturated at the largest 64-bit value.
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        json element = trackedObject(0);
        // Replaces the placeholder id 0 given to the builder, keeping the JSON number kind that
        // the case chose.
        element["id"] = c.id;
        const FrameOutput out = secondSighting(agent, json::array({element}));
        const IObjectMetadata* item = onlyObject(out);
        ASSERT_TRUE(item) << c.id;
        EXPECT_EQ(trackOf(item->trackId()).id, c.trackId) << c.id;
        EXPECT_EQ(agent.state.m_first_seen.count(c.firstSeenKey), 1u) << c.id;
    }
}

//-------------------------------------------------------------------------------------------------
// Tracked objects: type, box and attributes.

TEST(MetadataTrackedObjects, ClassWinsOverNameWhateverTheOrder)
{
    // Each meta list is one order of items. Class and name are gathered over the whole list before
    // the type is chosen, so a name behind the class does not win, while among several names the
    // last one does.
    struct Case { json meta; std::string typeId; };
    const Case cases[] = {
        {json::array({nameItem("car"), classItem("truck")}), stub::kTruckObjectType},
        {json::array({classItem("truck"), nameItem("car")}), stub::kTruckObjectType},
        {json::array({nameItem("car")}), stub::kCarObjectType},
        {json::array({nameItem("car"), classItem("")}), stub::kCarObjectType}, //< An empty class does not.
        {json::array(), stub::kUnclassifiedObjectType}, //< The name "Object".
        {json::array({nameItem("car"), nameItem("bus")}), stub::kBusObjectType}, //< Later wins.
        {json::array({nameItem("Group of people")}), stub::kGroupOfPeopleObjectType},
        {json::array({json{{"typename", "zyl.meta.data.Pose"}}, nameItem("Person")}), stub::kPersonObjectType},
        {json::array({json{{"typename", "zyl.meta.data.Pose"}}}), stub::kUnclassifiedObjectType},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        const FrameOutput frameOut = secondSighting(agent, json::array({trackedObject(1, c.meta)}));
        const IObjectMetadata* item = onlyObject(frameOut);
        ASSERT_TRUE(item);
        EXPECT_EQ(item->typeId(), c.typeId) << c.meta;
    }
}

// The box is enlarged before it is scaled: 300 units are taken from x and y, 900 are added to the
// width and 600 to the height. A point at 10000 with width 5000 becomes 9700 and 5900, divided by
// 65536. Clamping to the frame follows.
TEST(MetadataTrackedObjects, BoxGrowsAndStaysInTheFrame)
{
    // Inputs are in frame units and results are fractions of the frame. The limits of int are
    // among the inputs, so any change to the arithmetic must hold up there too.
    struct Case { int x, y, width, height; float left, top, boxWidth, boxHeight; };
    // Clamping the far edge narrows the box: 65000 begins at 64700, which leaves 836 of the grown
    // 2900 units. Clamping the near edge does not: 100 would begin at -200 and is moved to 0, but
    // keeps its full 900 units of width.
    const Case cases[] = {
        {10000, 20000, 5000, 8000, 0.14801025f, 0.30059814f, 0.09002686f, 0.13122559f},
        {65000, 20000, 2000, 8000, 0.98724365f, 0.30059814f, 0.01275635f, 0.13122559f},
        {100, 100, 0, 0, 0.0f, 0.0f, 900 / 65536.0f, 600 / 65536.0f},
        {70000, 70000, 100, 100, 1.0f, 1.0f, 0.0f, 0.0f}, //< Beyond the frame: clamped to the edge.
        {0, 65000, 65535, 1000, 0.0f, 64700 / 65536.0f, 1.0f, 1 - 64700 / 65536.0f},
        {-5000, -5000, 2000, 2000, 0.0f, 0.0f, 2900 / 65536.0f, 2600 / 65536.0f},
        // Absurd coordinates must not overflow the sums.
        {2147483647, -2147483647 - 1, 2147483647, 2147483647, 1.0f, 0.0f, 0.0f, 1.0f},
        // A negative size that the growth leaves positive stays; beyond it the box has none.
        {10000, 20000, -500, -100, 0.14801025f, 0.30059814f, 400 / 65536.0f, 500 / 65536.0f},
        {10000, 20000, -900, -600, 0.14801025f, 0.30059814f, 0.0f, 0.0f},
        {10000, 20000, -1000, -700, 0.14801025f, 0.30059814f, 0.0f, 0.0f},
        {10000, 20000, -2147483647 - 1, -2147483647 - 1, 0.14801025f, 0.30059814f, 0.0f, 0.0f},
        {-2147483647 - 1, 2147483647, -2147483647 - 1, 5000, 0.0f, 1.0f, 0.0f, 0.0f},
        {70000, -70000, 5000, -2147483647 - 1, 1.0f, 0.0f, 0.0f, 0.0f},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        const FrameOutput frameOut = secondSighting(agent, json::array({trackedObject(1, json::array(), c.x, c.y, c.width, c.height)}));
        const IObjectMetadata* item = onlyObject(frameOut);
        ASSERT_TRUE(item);
        const auto box = item->boundingBox();
        EXPECT_FLOAT_EQ(box.x, c.left) << c.x;
        EXPECT_FLOAT_EQ(box.y, c.top) << c.y;
        EXPECT_FLOAT_EQ(box.width, c.boxWidth) << c.x << " " << c.width;
        EXPECT_FLOAT_EQ(box.height, c.boxHeight) << c.y << " " << c.height;
        // Whatever the numbers, the box lies in the frame and has no negative size.
        EXPECT_GE(box.width, 0.0f) << c.width;
        EXPECT_GE(box.height, 0.0f) << c.height;
        EXPECT_LE(box.x + box.width, 1.0f) << c.x << " " << c.width;
        EXPECT_LE(box.y + box.height, 1.0f) << c.y << " " << c.height;
    }
}

TEST(MetadataTrackedObjects, HeightAndAreaTexts)
{
    // An empty optional means that the attribute is absent altogether, which is what a negative
    // measurement leads to. That differs from "---", which is an attribute with a text.
    struct Case
    {
        json meta;
        bool metric;
        std::optional<std::string> height;
        std::optional<std::string> area;
    };
    // The last case has two areas and one height: the later area replaces the earlier one, and
    // items of another kind in between make no difference.
    const Case cases[] = {
        {json::array({heightItem(1.8)}), true, "1.8m", std::nullopt},
        {json::array({heightItem(1.8)}), false, "5' 10\"", std::nullopt},
        {json::array({heightItem(0)}), false, "0' 0\"", std::nullopt},
        {json::array({heightItem(2)}), true, "2.0m", std::nullopt},
        {json::array({heightItem(65535)}), true, "---", std::nullopt},
        {json::array({heightItem(65535)}), false, "---", std::nullopt},
        {json::array({heightItem(1e300)}), true, "---", std::nullopt},
        {json::array({heightItem(-0.5)}), true, std::nullopt, std::nullopt},
        {json::array({areaItem(10.0)}), true, std::nullopt, "10.0 sqm"},
        {json::array({areaItem(10.0)}), false, std::nullopt, "107 sqft"},
        {json::array({areaItem(0)}), false, std::nullopt, "0 sqft"},
        {json::array({areaItem(65535)}), true, std::nullopt, "---"},
        {json::array({areaItem(65535)}), false, std::nullopt, "--- sqft"},
        {json::array({areaItem(-1)}), true, std::nullopt, std::nullopt},
        {json::array({areaItem(3), heightItem(1.76), areaItem(4)}), true, "1.8m", "4.0 sqm"},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // Has to be set before the conversion, because the texts are made while the element is
        // converted.
        agent.metricUnits = c.metric;
        const FrameOutput frameOut = secondSighting(agent, json::array({trackedObject(1, c.meta)}));
        const IObjectMetadata* item = onlyObject(frameOut);
        ASSERT_TRUE(item);
        EXPECT_EQ(attribute(item, "height"), c.height) << c.meta << " metric " << c.metric;
        EXPECT_EQ(attribute(item, "area"), c.area) << c.meta << " metric " << c.metric;
    }
}

// Each display flag removes its own attribute and leaves the order of the others alone. The QR
// code has no flag and comes last.
TEST(MetadataTrackedObjects, DisplayFlagsChooseTheAttributes)
{
    // Holds one item for each attribute, so a name missing from the result can only be due to the
    // flags.
    const json meta = json::array({heightItem(1.5), areaItem(2), colourSignature(colours({{"red", 0.9}})),
        textItem("qr", "A1")});
    struct Case { bool height, area, color; std::vector<std::string> names; };
    const Case cases[] = {
        {true, true, true, {"height", "area", "color", "QR code"}},
        {false, true, true, {"area", "color", "QR code"}},
        {true, false, false, {"height", "QR code"}},
        {false, false, false, {"QR code"}}, //< The QR code whatever the flags.
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        agent.showHeight = c.height;
        agent.showArea = c.area;
        agent.showColor = c.color;
        const FrameOutput frameOut = secondSighting(agent, json::array({trackedObject(1, meta)}));
        const IObjectMetadata* item = onlyObject(frameOut);
        ASSERT_TRUE(item);
        EXPECT_EQ(attributeNames(item), c.names);
        for (int i = 0; i < item->attributeCount(); ++i)
        {
            // attribute(i) hands out a counted reference, so every pointer obtained this way is
            // given back with releaseRef once it has been used.
            const nx::sdk::IAttribute* a = item->attribute(i);
            EXPECT_EQ(a->type(), nx::sdk::IAttribute::Type::string);
            EXPECT_FLOAT_EQ(a->confidence(), 1.0f);
            a->releaseRef();
        }
    }
}

// The colour attributes with their values, in the order of the item: "color" only without a
// segmented colour, then "top color" before "bottom color".
TEST(MetadataTrackedObjects, Colours)
{
    using Attributes = std::vector<std::pair<std::string, std::string>>;
    // `attributes` is the complete expected list in item order, so an attribute too many fails a
    // case as much as a missing one.
    struct Case
    {
        json meta;
        Attributes attributes;
    };
    // The usual valid signature. It is expected to show as "red", and it serves as the earlier
    // colour in the cases where a later signature is broken.
    const json red = colours({{"red", 0.6}, {"blue", 0.4}});
    // A broken signature differs from a broken height or class: it is skipped on its own, and the
    // items after it still count. Having either half of a segmented colour is enough to suppress
    // the plain "color".
    const Case cases[] = {
        {json::array({colourSignature(red)}), {{"color", "red"}}},
        {json::array({colourSignature(red), segmentedSignature(colours({{"Blue", 1}}), json::array())}),
            {{"bottom color", "Blue"}}},
        {json::array({segmentedSignature(colours({{"Blue", 1}}), colours({{"Red", 1}}))}),
            {{"top color", "Red"}, {"bottom color", "Blue"}}},
        {json::array({textItem("qr", "A1"), segmentedSignature(colours({{"Blue", 1}}), colours({{"Red", 1}})),
            colourSignature(red), heightItem(1)}),
            {{"height", "1.0m"}, {"top color", "Red"}, {"bottom color", "Blue"}, {"QR code", "A1"}}},
        {json::array({colourSignature(nullptr)}), {}},
        {json::array({colourSignature(colours({{"grey", 0}}))}), {}},
        // A signature of the wrong shape contributes nothing; the earlier colour stays, and the
        // items after it are still read.
        {json::array({colourSignature(red), colourSignature("red"), heightItem(1)}),
            {{"height", "1.0m"}, {"color", "red"}}},
        {json::array({colourSignature(red), json{{"typename", "zyl.meta.data.ColourSignature"}}}), {{"color", "red"}}},
        {json::array({colourSignature(red), colourSignature(json::array({json{{"proportion", true}}}))}),
            {{"color", "red"}}},
        // The bottom colour stays when the torso fails.
        {json::array({segmentedSignature(colours({{"Blue", 1}}), 5)}), {{"bottom color", "Blue"}}},
        {json::array({json{{"typename", "zyl.meta.data.SegmentedColourSignature"},
            {"segments", {{"legs", {{"colours", colours({{"Blue", 1}})}}}}}}}), {{"bottom color", "Blue"}}},
        {json::array({json{{"typename", "zyl.meta.data.SegmentedColourSignature"}, {"segments", "x"}}}), {}},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        const FrameOutput frameOut = secondSighting(agent, json::array({trackedObject(1, c.meta)}));
        const IObjectMetadata* item = onlyObject(frameOut);
        ASSERT_TRUE(item);
        Attributes attributes;
        for (const std::string& name: attributeNames(item))
            attributes.emplace_back(name, *attribute(item, name));
        // The dereference relies on each name having just been listed by the item itself, so the
        // lookup finds a value.
        EXPECT_EQ(attributes, c.attributes) << c.meta;
    }
}

// Tells apart which texts become a QR code and how they are written out. "0123" comes out with the
// two bytes CD 8F behind it, while "A1" and "-1" are passed on unchanged.
TEST(MetadataTrackedObjects, QrCodeTexts)
{
    // An empty optional stands for no attribute, which is the result for another category, a
    // missing category and a value that is not a text.
    struct Case { json meta; std::optional<std::string> qr; };
    const Case cases[] = {
        {json::array({textItem("qr_code", "0123")}), "0123\xCD\x8F"},
        {json::array({textItem("qr", "A1")}), "A1"},
        {json::array({textItem("qr", "-1")}), "-1"},
        {json::array({textItem("plate", "AB123")}), std::nullopt}, //< Not a QR code.
        {json::array({textItem("qr", "A1"), textItem("qr", 5)}), "A1"}, //< Only that item fails.
        {json::array({textItem("qr", 5), heightItem(1)}), std::nullopt},
        {json::array({json{{"typename", "zyl.meta.data.Text"}, {"value", "A1"}}}), std::nullopt},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // The QR code does not depend on this flag; turning it off just keeps the height item of
        // one case out of the attributes.
        agent.showHeight = false;
        const FrameOutput frameOut = secondSighting(agent, json::array({trackedObject(1, c.meta)}));
        const IObjectMetadata* item = onlyObject(frameOut);
        ASSERT_TRUE(item);
        EXPECT_EQ(attribute(item, "QR code"), c.qr) << c.meta;
    }
}

// The first failed read ends the element: what was read stands, the rest keeps its defaults and
// the class no longer replaces the name.
TEST(MetadataTrackedObjects, AFailedReadEndsTheElement)
{
    // The expected fields show how far reading got. Track, left edge, height and type are filled
    // at different stages, so the first one at its default marks the place of the failure.
    struct Case
    {
        const char* what;
        json element;
        Track track;
        std::string typeId;
        std::optional<std::string> height;
        float left;
    };
    const json good = trackedObject(5, json::array({classItem("car"), heightItem(1.8)}));
    // Each helper changes its own copy of `good`, so a case differs from the complete element in
    // exactly the member it names.
    auto without = [&](const char* key) { json e = good; e.erase(key); return e; };
    auto with = [&](const char* key, json value) { json e = good; e[key] = std::move(value); return e; };
    auto withMeta = [&](json meta) { return with("meta", std::move(meta)); };
    // The outline's x of 10000 less the 300 units of growth. A case that fails before the outline
    // is read expects 0 instead.
    const float kGoodLeft = 9700 / 65536.0f;
    // Without "meta" even the id stays at -1, so that member is required before anything is taken
    // over. With only y missing, x 10300 has already been used and gives 10000 / 65536. A bad
    // height after a valid class leaves the object unclassified, because the class is applied only
    // when everything was read.
    const Case cases[] = {
        {"complete", good, {0, 5}, stub::kCarObjectType, "1.8m", kGoodLeft},
        {"no meta", without("meta"), {0, -1}, stub::kUnclassifiedObjectType, std::nullopt, 0},
        {"no id", without("id"), {0, -1}, stub::kUnclassifiedObjectType, std::nullopt, 0},
        {"text id", with("id", "5"), {0, -1}, stub::kUnclassifiedObjectType, std::nullopt, 0},
        {"boolean width", with("width", true), {0, 5}, stub::kUnclassifiedObjectType, std::nullopt, 0},
        {"no outline", without("outline"), {0, 5}, stub::kUnclassifiedObjectType, std::nullopt, 0},
        {"empty outline", with("outline", json::array()), {0, 5}, stub::kUnclassifiedObjectType, std::nullopt, 0},
        {"outline object", with("outline", json{{"x", 1}}), {0, 5}, stub::kUnclassifiedObjectType, std::nullopt, 0},
        {"outline without y", with("outline", json::array({json{{"x", 10300}}})), {0, 5},
            stub::kUnclassifiedObjectType, std::nullopt, 10000 / 65536.0f},
        {"meta item without typename",
            withMeta(json::array({heightItem(1.8), json{{"class", "car"}}, classItem("car")})),
            {0, 5}, stub::kUnclassifiedObjectType, "1.8m", kGoodLeft},
        {"meta item no object",
            withMeta(json::array({heightItem(1.8), 3, classItem("car")})),
            {0, 5}, stub::kUnclassifiedObjectType, "1.8m", kGoodLeft},
        {"class not text", withMeta(json::array({nameItem("bus"), json{{"typename",
            "zyl.meta.data.classification.Confidence"}, {"class", 1}}, heightItem(1.8)})),
            {0, 5}, stub::kBusObjectType, std::nullopt, kGoodLeft},
        {"speed without value", withMeta(json::array({classItem("car"),
            json{{"typename", "zyl.meta.data.object.Speed"}}, heightItem(1.8)})),
            {0, 5}, stub::kUnclassifiedObjectType, std::nullopt, kGoodLeft},
        {"speed read", withMeta(json::array({classItem("car"), valueItem("zyl.meta.data.object.Speed", 3.5),
            heightItem(1.8)})), {0, 5}, stub::kCarObjectType, "1.8m", kGoodLeft},
        {"height text", withMeta(json::array({classItem("car"), heightItem("tall")})),
            {0, 5}, stub::kUnclassifiedObjectType, std::nullopt, kGoodLeft},
        {"height boolean", withMeta(json::array({classItem("car"), heightItem(true)})),
            {0, 5}, stub::kUnclassifiedObjectType, std::nullopt, kGoodLeft},
        {"meta of object members", withMeta(json{{"a", classItem("car")}, {"b", heightItem(1.8)}}),
            {0, 5}, stub::kCarObjectType, "1.8m", kGoodLeft},
        {"meta null", withMeta(nullptr), {0, 5}, stub::kUnclassifiedObjectType, std::nullopt, kGoodLeft},
        {"meta text", withMeta("car"), {0, 5}, stub::kUnclassifiedObjectType, std::nullopt, kGoodLeft},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // Even an element that failed is reported on its second sighting. With id -1 it is tracked
        // under that id like any other object.
        const FrameOutput frameOut = secondSighting(agent, json::array({c.element}));
        const IObjectMetadata* item = onlyObject(frameOut);
        ASSERT_TRUE(item) << c.what;
        EXPECT_EQ(trackOf(item->trackId()), c.track) << c.what;
        EXPECT_EQ(item->typeId(), c.typeId) << c.what;
        EXPECT_EQ(attribute(item, "height"), c.height) << c.what;
        EXPECT_FLOAT_EQ(item->boundingBox().x, c.left) << c.what;
    }
}

TEST(MetadataTrackedObjects, NumbersOfOtherKindsAreConverted)
{
    FakeAgent agent;
    json element = trackedObject(1);
    element["width"] = 5000.9; //< Truncated toward zero.
    element["outline"] = json::array({json{{"x", 10000.7}, {"y", 20000u}}});
    const FrameOutput frameOut = secondSighting(agent, json::array({element}));
        const IObjectMetadata* item = onlyObject(frameOut);
    ASSERT_TRUE(item);
    EXPECT_FLOAT_EQ(item->boundingBox().x, 0.14801025f);
    EXPECT_FLOAT_EQ(item->boundingBox().y, 0.30059814f);
    EXPECT_FLOAT_EQ(item->boundingBox().width, 0.09002686f);
}

//-------------------------------------------------------------------------------------------------
// Counters.

TEST(MetadataCounters, GenerationsFollowValueAndTime)
{
    // Per step: seconds after the base, value, expected generation, expected published value.
    struct Step { int second; int value; int generation; std::optional<int> published; };
    // A new generation starts when the value differs or when more than 30 s have passed since the
    // last one started. At second 31 the value is still 0 but 31 s have gone by, so generation 2
    // begins without anything being published; at 40 the change to 5 gives generation 3 and is
    // published.
    const Step steps[] = {
        {0, 0, 1, std::nullopt}, //< First value 0: a last change at 0 lies far in the past.
        {20, 0, 1, std::nullopt},
        {31, 0, 2, std::nullopt},
        {40, 5, 3, 5},
        {41, 5, 3, 5},
        {42, 6, 4, 6},
        {72, 6, 4, 6}, //< Exactly 30 s is not more than 30 s.
        {73, 6, 5, 6},
        {10, 6, 6, 6}, //< Time going backwards counts as a long time.
        {11, 6, 6, 6},
    };
    FakeAgent agent;
    // Links counter id 12 to index 3. Id and index differ on purpose, so publishing under the
    // wrong one of them would be noticed.
    agent.indexOfId[12] = 3;
    for (const Step& step: steps)
    {
        const FrameOutput out = agent.convert(document(json::array({counter(12, step.value)}), step.second));
        const IObjectMetadata* item = onlyObject(out);
        ASSERT_TRUE(item);
        // The track's first part combines the counter id in the upper bits with a 1 in the lowest,
        // here 12 * 65536 + 1 = 786433. The second part is the generation.
        EXPECT_EQ(trackOf(item->trackId()), (Track{(12 << 16) | 1, step.generation})) << step.second;
        // Uses find instead of [] because [] would insert a 0 and hide the difference between
        // nothing published and a published 0.
        const auto published = agent.counterValues.find(3);
        EXPECT_EQ(published == agent.counterValues.end() ? std::nullopt : std::optional<int>(published->second),
            step.published) << step.second;
    }
    EXPECT_EQ(agent.state.m_counters.at(12).lastValue, 6);
    // The last change is the backward jump to second 10, not the later report at 11, which
    // belonged to the same generation.
    EXPECT_EQ(agent.state.m_counters.at(12).lastChangeUs, kBaseTimeUs + 10000000);
}

// A first value of 9 is both a change from 0 and long after the last change at 0, yet it must
// count as one new generation, not two.
TEST(MetadataCounters, FirstValueOtherThanZeroStartsGenerationOne)
{
    FakeAgent agent;
    const FrameOutput out = agent.convert(document(json::array({counter(2, 9)})));
    EXPECT_EQ(trackOf(onlyObject(out)->trackId()), (Track{(2 << 16) | 1, 1}));
    EXPECT_TRUE(agent.counterValues.empty()); //< The index of id 2 is not known.
}

// Checks everything a counter's item carries. The value is marked as a number, whereas the
// attributes of tracked objects are strings.
TEST(MetadataCounters, ItemCarriesNameValueAndPosition)
{
    FakeAgent agent;
    const FrameOutput out = agent.convert(document(json::array({counter(1, 42, 32768, 16384, "Gate A")})));
    const IObjectMetadata* item = onlyObject(out);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->typeId(), stub::kCounterObjectType);
    EXPECT_EQ(attributeNames(item), (std::vector<std::string>{"counter", "value"}));
    EXPECT_EQ(attribute(item, "counter"), "Gate A");
    EXPECT_EQ(attribute(item, "value"), "42");
    // Index 1 is the value, as the list of names just above confirms. The reference obtained here
    // has to be released again.
    const nx::sdk::IAttribute* value = item->attribute(1);
    EXPECT_EQ(value->type(), nx::sdk::IAttribute::Type::number);
    value->releaseRef();
    const auto box = item->boundingBox();
    EXPECT_FLOAT_EQ(box.x, 0.5f);
    EXPECT_FLOAT_EQ(box.y, 0.25f);
    EXPECT_FLOAT_EQ(box.width, 0.001f);
    EXPECT_FLOAT_EQ(box.height, 0.001f);
}

// A counter's mark begins at its position for every position of the frame space, and ends inside
// the frame, narrowed where it would end beyond it, also when its edges are added in double
// precision; a position outside the frame space is shown at the frame's edge.
TEST(MetadataCounters, TheMarkBeginsAtItsPositionAndEndsInsideTheFrame)
{
    // Written as a difference because 2147483648 does not fit an int, so the minimum cannot be
    // spelled as one negated literal.
    constexpr int kMin = -2147483647 - 1;
    constexpr int kMax = 2147483647;
    constexpr float kMark = 0.001f;
    // One step of the frame space. As a power of two it is exact in float, which is why starts and
    // sizes can be compared with plain equality further down.
    constexpr float kUnit = 1.0f / 65536.0f;
    struct Side { int position; float start, size; };
    // The mark of 0.001 is 65.536 units wide. At 65470 there are 66 units left and it fits; at
    // 65471 only 65 are left, so it is cut to 65 / 65536. The order matters, because the inner
    // loop picks entries by index.
    const Side sides[] = {
        {0, 0.0f, kMark},
        {1, kUnit, kMark},
        {32768, 0.5f, kMark},
        {65470, 65470 * kUnit, kMark}, //< the last one whose whole mark fits
        {65471, 65471 * kUnit, 65 * kUnit},
        {65535, 65535 * kUnit, kUnit},
        {65536, 65535 * kUnit, kUnit}, //< outside: at the frame's edge
        {131072, 65535 * kUnit, kUnit},
        {kMax, 65535 * kUnit, kUnit},
        {-1, 0.0f, kMark},
        {kMin, 0.0f, kMark},
    };
    for (const Side& across: sides)
    {
        // Pairs each horizontal position with the start of the frame, its last unit, the smallest
        // int and its own value. A mix-up of the two axes would show wherever the positions
        // differ.
        for (const Side& down: {sides[0], sides[5], sides[10], across})
        {
            SCOPED_TRACE(testing::Message() << across.position << ", " << down.position);
            FakeAgent agent;
            const FrameOutput out = agent.convert(
                document(json::array({counter(1, 42, across.position, down.position)})));
            const IObjectMetadata* item = onlyObject(out);
            ASSERT_TRUE(item);
            const auto box = item->boundingBox();
            EXPECT_EQ(box.x, across.start);
            EXPECT_EQ(box.width, across.size);
            EXPECT_EQ(box.y, down.start);
            EXPECT_EQ(box.height, down.size);
            // Adding in double avoids the rounding of a float sum, which could bring an edge
            // slightly beyond 1 back to exactly 1 and hide it.
            EXPECT_LE((double) box.x + (double) box.width, 1.0);
            EXPECT_LE((double) box.y + (double) box.height, 1.0);
            EXPECT_LE(box.x + box.width, 1.0f);
            EXPECT_LE(box.y + box.height, 1.0f);
        }
    }
}

// A dropped counter must leave no trace: no item, no history and no published value. An id that
// the visibility map does not list counts as visible; only an explicit false hides it.
TEST(MetadataCounters, HiddenAndNegativeCountersAreDropped)
{
    struct Case { const char* what; json element; std::map<int, bool> visible; int expected; };
    json noId = counter(1, 1);
    noId.erase("id");
    const Case cases[] = {
        {"visible", counter(4, 1), {{4, true}}, 1},
        {"unknown to the map", counter(4, 1), {{5, false}}, 1},
        {"hidden", counter(4, 1), {{4, false}}, 0},
        {"negative", counter(-3, 1), {}, 0},
        {"no id", noId, {}, 0},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        agent.counterVisible = c.visible;
        // With an index known for id 4, a hidden counter could be published, so the empty map
        // checked below really is the result of its being dropped.
        agent.indexOfId[4] = 0;
        const FrameOutput out = agent.convert(document(json::array({c.element})));
        EXPECT_EQ(out.objectCount(), c.expected) << c.what;
        if (c.expected == 0)
        {
            EXPECT_TRUE(agent.state.m_counters.empty()) << c.what;
            EXPECT_TRUE(agent.counterValues.empty()) << c.what;
        }
    }
}

// Values are read in the order value, position x, position y, name, and the first failure ends the
// reading. The counter is still reported, with 0 or an empty text for what was not reached.
TEST(MetadataCounters, AFailedReadKeepsWhatWasRead)
{
    struct Case { const char* what; json element; int value; float x; std::string name; };
    // The helpers start from a fresh complete counter on each call. Default arguments are written
    // out so that the expected 7, 0.5 and "Door" are traceable to the element.
    auto with = [](const char* key, json v) { json e = counter(1, 7, 32768, 16384, "Door"); e[key] = std::move(v); return e; };
    auto without = [](const char* key) { json e = counter(1, 7, 32768, 16384, "Door"); e.erase(key); return e; };
    // With "7" as a text, everything after it stays at its default too, although the position and
    // name are valid. A fraction is no failure: 7.9 is read as 7.
    const Case cases[] = {
        {"complete", counter(1, 7, 32768, 16384, "Door"), 7, 0.5f, "Door"},
        {"value text", with("value", "7"), 0, 0, ""},
        {"no position", without("position"), 7, 0, ""},
        {"position y missing", with("position", json{{"x", 32768}}), 7, 0.5f, ""},
        {"name number", with("name", 5), 7, 0.5f, ""},
        {"no name", without("name"), 7, 0.5f, ""},
        {"value fraction", with("value", 7.9), 7, 0.5f, "Door"},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        const FrameOutput frameOut = agent.convert(document(json::array({c.element})));
        const IObjectMetadata* item = onlyObject(frameOut);
        ASSERT_TRUE(item) << c.what;
        EXPECT_EQ(attribute(item, "value"), std::to_string(c.value)) << c.what;
        EXPECT_EQ(attribute(item, "counter"), c.name) << c.what;
        EXPECT_FLOAT_EQ(item->boundingBox().x, c.x) << c.what;
    }
}

// Generations advance per element, not per frame. Counter 1 appears twice with the values 1 and 2,
// so its items get generations 1 and 2 within the same packet.
TEST(MetadataCounters, EachElementCountsAndMapsKeepEveryCounter)
{
    FakeAgent agent;
    // The same counter twice in one frame with different values: two new tracks.
    const FrameOutput out = agent.convert(document(json::array({counter(1, 1), counter(1, 2), counter(2, 0)})));
    ASSERT_EQ(out.objectCount(), 3);
    EXPECT_EQ(trackOf(out.object(0)->trackId()).id, 1);
    EXPECT_EQ(trackOf(out.object(1)->trackId()).id, 2);
    EXPECT_EQ(trackOf(out.object(2)->trackId()), (Track{(2 << 16) | 1, 1}));
    // A frame without them keeps their history.
    agent.convert(document(json::array(), 1));
    // Unlike the first-seen map of tracked objects, counters are not forgotten when a frame leaves
    // them out.
    EXPECT_EQ(agent.state.m_counters.size(), 2u);
    const FrameOutput again = agent.convert(document(json::array({counter(1, 2)}), 2));
    // The value is still 2 and only two seconds have passed, so counter 1 resumes generation 2
    // instead of starting another.
    EXPECT_EQ(trackOf(onlyObject(again)->trackId()).id, 2);
}

// The counters' state holds at most kMaxCounters ids: a server that names ever new ones cannot
// make the connection keep more, and the counters it keeps reporting stay.

/** Counters with the ids first, first + 1, ... of the same value, as the elements of a frame. */
json counterRun(int first, size_t count, int value = 1)
{
    // The ids are consecutive and in ascending order, which makes the last ones the most recently
    // seen. Tests on the bound compute from this which ids must be kept.
    json elements = json::array();
    for (size_t i = 0; i < count; ++i)
        elements.push_back(counter(first + (int) i, value));
    return elements;
}

// A set is enough where only the question of whether a track was ever used matters; order and
// repeats are lost.
std::set<Track> tracksOf(const FrameOutput& out)
{
    std::set<Track> tracks;
    for (int i = 0; i < out.objectCount(); ++i)
        tracks.insert(trackOf(out.object(i)->trackId()));
    return tracks;
}

TEST(MetadataCounters, UpToTheBoundEveryCounterKeepsItsGenerations)
{
    // Exactly as many counters as the bound, in three frames: nothing is forgotten, so each has
    // generation 1, keeps it 10 s later, and takes generation 2 when its value changes.
    FakeAgent agent;
    // The frames are 10 s apart, so the 30 s rule does not interfere and only the changed value in
    // the last frame raises the generation.
    const int generations[] = {1, 1, 2};
    const int values[] = {1, 1, 2};
    for (int frame = 0; frame < 3; ++frame)
    {
        const FrameOutput out = agent.convert(document(counterRun(0, kMaxCounters, values[frame]), 10 * frame));
        ASSERT_EQ(out.objectCount(), (int) kMaxCounters);
        // Mismatches are counted and checked once per frame, so a general failure gives one
        // message instead of one for every counter.
        int wrong = 0;
        for (int i = 0; i < out.objectCount(); ++i)
        {
            // The loop index doubles as the counter id because the run starts at 0 and the packet
            // keeps the order of the elements.
            if (trackOf(out.object(i)->trackId()) != Track{(i << 16) | 1, generations[frame]})
                ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "frame " << frame;
    }
    EXPECT_EQ(agent.state.m_counters.size(), kMaxCounters);
    // The floor has entries only because of forgotten counters, so it must be empty as long as the
    // bound was never exceeded.
    EXPECT_TRUE(agent.state.m_counter_generation_floor.empty());
}

// Counters are pushed out in order of how long ago they were last seen. The arithmetic requires
// kMaxCounters to be no more than 5000, otherwise the second frame would not push out counter 7
// and all the earlier ids.
TEST(MetadataCounters, AFloodOfNewIdsKeepsTheStateAtTheBound)
{
    FakeAgent agent;
    // Counter 7 first, then the map fills up.
    agent.convert(document(joined(json::array({counter(7, 3)}), counterRun(100, kMaxCounters - 1)), 0));
    ASSERT_EQ(agent.state.m_counters.size(), kMaxCounters);

    // Counter 7 reports again, then 5000 ids never seen before: the least recently seen go.
    const FrameOutput out = agent.convert(document(joined(json::array({counter(7, 3)}), counterRun(10000, 5000)), 1));
    // The bound limits what is remembered, not what is shown: all 5001 elements yield an item,
    // although most of them no longer fit in the map together.
    EXPECT_EQ(out.objectCount(), 5001); //< Every counter is still reported.
    EXPECT_EQ(agent.state.m_counters.size(), kMaxCounters);
    EXPECT_EQ(trackOf(out.object(0)->trackId()), (Track{(7 << 16) | 1, 1})); //< 7 went on.
    EXPECT_EQ(agent.state.m_counters.count(7), 0u); //< 5000 newer ids pushed it out after all.
    EXPECT_EQ(agent.state.m_counters.count(100 + (int) kMaxCounters - 2), 0u);
    EXPECT_EQ(agent.state.m_counters.count(10000 + 5000 - (int) kMaxCounters - 1), 0u);
    // The flood uses the ids 10000 to 14999, and its last kMaxCounters ones remain. The smallest
    // id still held is therefore 15000 - kMaxCounters, and the one below it must be gone.
    EXPECT_EQ(agent.state.m_counters.count(10000 + 5000 - (int) kMaxCounters), 1u);
    EXPECT_EQ(agent.state.m_counters.count(10000 + 4999), 1u);

    // A counter seen again is the most recent: the next new ids push out others first.
    agent.convert(document(joined(json::array({counter(10000 + 5000 - (int) kMaxCounters, 1)}), counterRun(20000, 10)), 2));
    EXPECT_EQ(agent.state.m_counters.count(10000 + 5000 - (int) kMaxCounters), 1u);
    // The counter just refreshed was the oldest one held. Its neighbour, the next oldest, has to
    // make way for the ten new ids in its place.
    EXPECT_EQ(agent.state.m_counters.count(10000 + 5000 - (int) kMaxCounters + 1), 0u);
    EXPECT_EQ(agent.state.m_counters.size(), kMaxCounters);
}

// A counter that the bound pushed out starts over when it comes back, on a track id that the
// connection never used before: a VMS track that ended must not be continued by another.
TEST(MetadataCounters, ACounterComingBackAfterItWasForgottenGetsAFreshTrack)
{
    // The timestamp is a text so that a case can use one that cannot be read. The packet time is
    // then 0, where a value of 0 counts neither as a change nor as a long time since the last one.
    struct Case { const char* what; int id; int value; std::string timestamp; };
    const Case cases[] = {
        {"its last value again", 7, 3, timestampAt(100)},
        {"a value 0 at packet time 0: no new generation in its first frame", 7, 0, "not a time"},
        {"another id with the same low bits, which the track id keeps", 7 + 65536, 0, "not a time"},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        std::set<Track> earlier;
        // Counter 7 has three generations, then a flood of new ids pushes it out.
        for (int value = 1; value <= 3; ++value)
        {
            // Three different values one second apart produce the generations 1, 2 and 3, so the
            // counter has used three tracks by the time it is forgotten.
            const std::set<Track> tracks = tracksOf(agent.convert(document(json::array({counter(7, value)}), value)));
            earlier.insert(tracks.begin(), tracks.end());
        }
        ASSERT_TRUE(earlier.count(Track{(7 << 16) | 1, 3}));
        // As many new ids as the map can hold, so that nothing older is left. Their tracks are
        // collected as well, because the returning counter must not take over one of those either.
        const std::set<Track> flood = tracksOf(agent.convert(document(counterRun(100, kMaxCounters), 4)));
        earlier.insert(flood.begin(), flood.end());
        ASSERT_EQ(agent.state.m_counters.count(7), 0u) << c.what;

        // Built without document(), which only offers valid times derived from a second.
        const FrameOutput back = agent.convert(json{{"timestamp", c.timestamp},
            {"objects", json::array({counter(c.id, c.value)})}});
        const IObjectMetadata* item = onlyObject(back);
        ASSERT_TRUE(item) << c.what;
        const Track track = trackOf(item->trackId());
        // For id 65543 the expected kind is that of 7, because shifting by 16 keeps only the low
        // 16 bits of the id.
        EXPECT_EQ(track.kind, (7 << 16) | 1) << c.what;
        EXPECT_EQ(earlier.count(track), 0u) << c.what << ": " << track << " was used before";

        // From there its generations go on as usual.
        const FrameOutput next = agent.convert(document(json::array({counter(c.id, c.value + 1)}), 200));
        EXPECT_EQ(trackOf(onlyObject(next)->trackId()), (Track{track.kind, track.id + 1})) << c.what;
    }
}

// A track id keeps only the low 16 bits of a counter id: counters whose ids differ only above
// them (7 and 65543) share their generations' sequence, so that no VMS track ever shows two
// counters, before and after either of them is forgotten.
TEST(MetadataCounters, CountersWhoseTrackKindsAreEqualNeverShareATrack)
{
    // `kept` stays in the map and `forgotten` is pushed out. Both roles are tried for each id,
    // since the result must not depend on which of them is the higher.
    struct Case { const char* what; int kept; int forgotten; };
    const Case cases[] = {
        {"the higher id stays, 7 is forgotten and comes back", 7 + 65536, 7},
        {"7 stays, the higher id is forgotten and comes back", 7, 7 + 65536},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.what);
        FakeAgent agent;
        // Every track shown, with the counter it showed; the name of each counter is its id.
        std::map<Track, std::string> owners;
        int shared = 0;
        const auto convert = [&](const json& elements, int second)
        {
            // Converts one frame and records who owns each track. It returns the tracks in packet
            // order so that callers can compare frames.
            const FrameOutput out = agent.convert(document(elements, second));
            std::vector<Track> tracks;
            for (int i = 0; i < out.objectCount(); ++i)
            {
                const Track track = trackOf(out.object(i)->trackId());
                const std::string name = *attribute(out.object(i), "counter");
                // emplace leaves an existing entry alone and returns it, so `owner` is the first
                // counter that ever showed the track. A different name on the same track is
                // counted as shared.
                const auto [owner, isNew] = owners.emplace(track, name);
                if (owner->second != name)
                    ++shared;
                tracks.push_back(track);
            }
            return tracks;
        };
        const auto named = [](int id, int value) { return counter(id, value, 32768, 16384, std::to_string(id)); };
        const int kind = (7 << 16) | 1;

        // Both in one frame, over four frames: new values, the same values, new values again.
        const int values[][2] = {{1, 1}, {2, 5}, {2, 5}, {3, 6}};
        std::vector<Track> previous;
        for (int frame = 0; frame < 4; ++frame)
        {
            const std::vector<Track> tracks =
                convert(json::array({named(7, values[frame][0]), named(7 + 65536, values[frame][1])}), frame);
            ASSERT_EQ(tracks.size(), 2u);
            EXPECT_EQ(tracks[0].kind, kind);
            EXPECT_EQ(tracks[1].kind, kind);
            if (frame == 2)
            {
                EXPECT_EQ(tracks, previous) << "a value that stays keeps its track";
            }
            // After the loop this holds the tracks of the fourth frame, which the returning frame
            // is compared with further down.
            previous = tracks;
        }

        // A flood pushes one of them out; the other one reports on, with its last value.
        const int keptSlot = c.kept == 7 ? 0 : 1;
        const int keptValue = values[3][keptSlot];
        // The kept counter is seen first and kMaxCounters - 1 others follow. Together they fill
        // the map exactly, so the only id pushed out is the one missing from this frame.
        json flood = json::array({named(c.kept, keptValue)});
        for (int i = 0; i < (int) kMaxCounters - 1; ++i)
            flood.push_back(named(100 + i, 1));
        convert(flood, 4);
        ASSERT_EQ(agent.state.m_counters.count(c.forgotten), 0u);
        ASSERT_EQ(agent.state.m_counters.count(c.kept), 1u);

        // The forgotten one comes back beside the other (which, seen first, stays), with its
        // last value and then with new ones.
        const int lastValue = values[3][1 - keptSlot];
        const std::vector<Track> back =
            convert(json::array({named(c.kept, keptValue), named(c.forgotten, lastValue)}), 5);
        ASSERT_EQ(back.size(), 2u);
        // The flood came one second after the fourth frame and this frame two seconds after it,
        // with the same value, so no new generation is due for the counter that stayed.
        EXPECT_EQ(back[0], previous[(size_t) keptSlot]) << "the one that stayed keeps its track";
        // The order of the two is swapped between these frames, so either of them gets its chance
        // to take the next number of the shared sequence first.
        convert(json::array({named(c.forgotten, lastValue + 1), named(c.kept, keptValue + 1)}), 6);
        convert(json::array({named(c.kept, keptValue + 2), named(c.forgotten, lastValue + 2)}), 7);
        EXPECT_EQ(shared, 0) << "tracks shown by two counters";
        // With both counters back in the map, the two use a single sequence, hence one sequence
        // fewer than there are counters.
        EXPECT_EQ(agent.state.m_counter_sequences.size(), agent.state.m_counters.size() - 1)
            << "one sequence for the two kinds that are equal, one for every other counter";
    }
}

//-------------------------------------------------------------------------------------------------
// Status markers.

TEST(MetadataStatusMarkers, EpisodesShareATrack)
{
    // Per frame: the elements, and the expected marker (attribute name, episode) if any.
    struct Step { json elements; std::optional<std::string> attributeName; int episode; };
    // An episode ends with the first frame that yields no marker, be it empty or with an engine in
    // another state. The next marker then opens a new one, which gives the numbers 1, 2 and 3 over
    // these frames.
    const Step steps[] = {
        {json::array({learning()}), "Learning", 1},
        {json::array({learning()}), "Learning", 1},
        {json::array(), std::nullopt, 0},
        {json::array({engineStatus(0)}), "Initializing", 2},
        {json::array({engineStatus("Initialising", "zyl.meta.data.algorithm.Status")}), "Initializing", 2},
        {json::array({learning()}), "Learning", 2}, //< Either kind continues the episode.
        {json::array({engineStatus(1)}), std::nullopt, 0},
        {json::array({json{{"state", 0.0}}}), "Initializing", 3},
    };
    FakeAgent agent;
    int second = 0;
    for (const Step& step: steps)
    {
        const FrameOutput out = agent.convert(document(step.elements, second++));
        if (!step.attributeName)
        {
            EXPECT_EQ(out.objectCount(), 0) << "frame " << second;
            continue;
        }
        const IObjectMetadata* item = onlyObject(out);
        ASSERT_TRUE(item);
        EXPECT_EQ(trackOf(item->trackId()), (Track{2, step.episode})) << "frame " << second;
        // Wrapped in a string so that the contents are compared; two C strings would be compared
        // by address.
        EXPECT_EQ(std::string(item->typeId()), "");
        EXPECT_EQ(attributeNames(item), std::vector<std::string>{*step.attributeName});
        EXPECT_EQ(attribute(item, *step.attributeName),
            *step.attributeName == "Learning" ? "Scene..." : "Engine...");
        const auto box = item->boundingBox();
        // A marker has no position of its own in the element, so its box is the same for both
        // kinds and in every frame.
        EXPECT_FLOAT_EQ(box.x, 0.1f);
        EXPECT_FLOAT_EQ(box.y, 0.8f);
        EXPECT_FLOAT_EQ(box.width, 0.001f);
        EXPECT_FLOAT_EQ(box.height, 0.001f);
    }
}

// The state has to be the number 0, of any number kind, or exactly the text "Initialising". A
// boolean false, the text "0" and other spellings do not count, and a Zone never does, whatever
// its state.
TEST(MetadataStatusMarkers, WhichEngineStatesCount)
{
    struct Case { json element; bool marker; };
    const Case cases[] = {
        {engineStatus(0), true},
        {engineStatus(0.0), true},
        {engineStatus(-0.0), true},
        {engineStatus(0u), true},
        {engineStatus("Initialising"), true},
        {engineStatus(0, "unknown"), true},
        {engineStatus(0, "zyl.meta.data.algorithm.Status"), true},
        {json{{"state", "Initialising"}}, true},
        {engineStatus(1), false},
        {engineStatus(false), false},
        {engineStatus("0"), false},
        {engineStatus("Initializing"), false},
        {engineStatus("initialising"), false},
        {engineStatus(nullptr), false},
        {engineStatus(json::array({0})), false},
        {json{{"typename", "zyl.meta.data.tracking.engine.Status"}}, false},
        {engineStatus(0, "zyl.meta.data.Zone"), false},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // One frame is enough, since markers need no second sighting.
        EXPECT_EQ(agent.convert(document(json::array({c.element}))).objectCount(), c.marker ? 1 : 0) << c.element;
    }
}

// All markers of a frame belong to the same episode, so three items carry one and the same track.
TEST(MetadataStatusMarkers, SeveralMarkersInOneFrame)
{
    FakeAgent agent;
    const FrameOutput out = agent.convert(document(json::array({learning(), engineStatus(0), learning()})));
    ASSERT_EQ(out.objectCount(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(trackOf(out.object(i)->trackId()), (Track{2, 1}));
}

// The packet follows the order of "objects" and does not group items by kind.
TEST(MetadataFrame, ElementsKeepTheirOrderInThePacket)
{
    FakeAgent agent;
    // The class smoke lets the tracked object appear in its first frame; any other class would
    // leave the packet with two items.
    const json elements = json::array({counter(1, 1), trackedObject(3, json::array({classItem("smoke")})),
        learning()});
    const FrameOutput out = agent.convert(document(elements));
    ASSERT_EQ(out.objectCount(), 3);
    EXPECT_EQ(out.object(0)->typeId(), stub::kCounterObjectType);
    EXPECT_EQ(out.object(1)->typeId(), stub::kSmokeObjectType);
    EXPECT_EQ(trackOf(out.object(2)->trackId()).kind, 2);
}

} // namespace
