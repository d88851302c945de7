// Tamper, rule and stop events of the metadata conversion.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/peer_json.h"
#include "common/type_ids.h"
#include "metadata_test_support.h"

namespace {

using namespace metadata_test;
namespace stub = nx::vms_server_plugins::analytics::stub;

// Builds small JSON peer documents, feeds them through a fake agent's conversion and checks which
// events come out. The builders below make single elements; run() wraps each frame's elements in a
// document, converts the frames in order on one agent, and eventsOf() turns each output into
// comparable Seen values. What one frame reported is kept in agent.state.m_active_events, so the
// order of frames matters: an id recorded in one frame and absent from the next can yield a stop
// event. Tests that need a clean start therefore create a fresh FakeAgent, often one per table
// row. Events of an unknown type show up just as text on standard output, which is captured and
// compared too.
json tamper() { return json{{"typename", "zyl.meta.data.Tampered"}}; }

// A "polygon" zone among an event's sub-items makes a presence an object-in-area event; without
// one the tests expect a line crossing.
json zone(const std::string& type) { return json{{"typename", "zyl.meta.data.Zone"}, {"type", type}}; }

json rule(const std::string& name) { return json{{"typename", "zyl.rules.Rule"}, {"name", name}}; }

// Takes json rather than int so that a test can also pass a value of the wrong type, such as the
// text "12", and make the read fail.
json countValue(json value) { return json{{"typename", "zyl.meta.data.count.Value"}, {"value", std::move(value)}}; }

// The meta is normally an array of items, but it may be a text, a number or null for the failure
// cases. A null is stored under the key, which is not the same as leaving "meta" out.
json objectWith(json meta) { return json{{"typename", "zyl.meta.data.Object"}, {"meta", std::move(meta)}}; }

// The preferred source of the class in a description: when both kinds are present, this name wins
// over a confidence item, whichever comes first.
json className(const std::string& name)
{
    return json{{"typename", "zyl.meta.data.classification.Name"}, {"value", name}};
}

// The fallback class. It carries its name under "class", not "value", and is used when no
// classification name was read and the element was read to its end.
json confidenceClass(const std::string& name)
{
    return json{{"typename", "zyl.meta.data.classification.Confidence"}, {"class", name}};
}

// The category decides whether the text counts as a QR code: "qr_code" and "qr" do, while "QR" or
// "licence_plate" do not.
json textItem(const std::string& category, json text)
{
    return json{{"typename", "zyl.meta.data.Text"}, {"category", category}, {"value", std::move(text)}};
}

json qrText(json text) { return textItem("qr_code", std::move(text)); }

/** A text item that is no QR code: the server reads licence plates too. */
json plateText(const std::string& plate) { return textItem("licence_plate", plate); }

// A null argument leaves its key out of the item; another value is stored as given. So
// accessory("mask", nullptr) has no state, whereas accessory("hat", false) has a state of the
// wrong type, and the two are expected to behave differently: the first is passed over, the second
// ends the sub-item.
json accessory(json cls, json state)
{
    json item{{"typename", "zyl.meta.data.object.Accessory"}};
    if (!cls.is_null())
        item["class"] = std::move(cls);
    if (!state.is_null())
        item["state"] = std::move(state);
    return item;
}

// json::array is spelled out because a brace list with a single json in it may be taken as a copy
// of that value instead of an array of one.
json colourList(const std::string& name)
{
    return json::array({json{{"colour_name", name}, {"proportion", 1}}});
}

// The list is json so that a test can pass a plain text like "red" and make the colour unreadable.
json colourSignature(json colours)
{
    return json{{"typename", "zyl.meta.data.ColourSignature"}, {"colours", std::move(colours)}};
}

// Legs come first here, but the description puts the torso first: segmented(Blue, Red) reads "Top
// color: Red" and then "Bottom color: Blue". The nested braces rely on the JSON library turning a
// list of key and value pairs into an object, so {{"colours", x}} is an object with one member.
json segmented(json legs, json torso)
{
    return json{{"typename", "zyl.meta.data.SegmentedColourSignature"},
        {"segments", {{"legs", {{"colours", std::move(legs)}}}, {"torso", {{"colours", std::move(torso)}}}}}};
}

// With the default empty sub-items the event has no zone, so a "presence" built this way is
// expected as a line crossing. The id is what links reports of the same event from frame to frame.
json ruleEvent(int id, const std::string& type, const std::string& name, json subItems = json::array())
{
    return json{{"typename", "zyl.meta.data.Event"}, {"id", id}, {"type", type}, {"name", name},
        {"objects", std::move(subItems)}};
}

// The same event with one polygon zone, which is what turns "presence" into the object-in-area
// type and lets "Enter" stay an enter event.
json areaEvent(int id, const std::string& type, const std::string& name)
{
    return ruleEvent(id, type, name, json::array({zone("polygon")}));
}

/** One event as the tests compare it. */
struct Seen
{
    std::string typeId;
    std::string description;
    bool active = false;
    // Empty when the event's track id is the null UUID, as it is for tamper and stop events.
    std::optional<Track> track;

    // Compares the four members in order, so two events differ if just one of them has a track.
    // EXPECT_EQ on vectors of Seen needs this operator.
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this operator through the type's namespace and uses it to print the events of a
// failed comparison. The track is left out when there is none, as an empty optional must not be
// dereferenced.
std::ostream& operator<<(std::ostream& os, const Seen& e)
{
    os << "{" << e.typeId << ", \"" << e.description << "\", " << (e.active ? "active" : "inactive");
    if (e.track)
        os << ", " << *e.track;
    return os << "}";
}

// Keeps the order in which the events were put out, which the ordering tests depend on. An output
// without events gives an empty vector.
std::vector<Seen> eventsOf(const FrameOutput& out)
{
    std::vector<Seen> events;
    for (int i = 0; i < out.eventCount(); ++i)
    {
        const IEventMetadata* e = out.event(i);
        // The caption is the same for starts, stops and tampers, so it is checked here once
        // instead of being a member of Seen. A mismatch is recorded as a failure but the loop goes
        // on.
        EXPECT_EQ(std::string(e->caption()), "Orvo Ai Event");
        const nx::sdk::Uuid uuid = e->trackId();
        // A null UUID becomes an empty optional, so trackOf() is called just for ids that hold a
        // track.
        events.push_back(Seen{e->typeId(), e->description(), e->isActive(),
            uuid.isNull() ? std::nullopt : std::optional<Track>(trackOf(uuid))});
    }
    return events;
}

// A started event is active and its track is made of 3 and the rule event's id, whatever the event
// type: id 5 gives Track{3, 5}.
Seen started(const std::string& typeId, const std::string& description, int id)
{
    return Seen{typeId, description, true, Track{3, id}};
}

// A stop is inactive and has no track, so it can be matched to its start by type and description
// alone.
Seen stopped(const std::string& typeId, const std::string& description)
{
    return Seen{typeId, description, false, std::nullopt};
}

/** Runs the frames in turn and returns the events of each. */
std::vector<std::vector<Seen>> run(FakeAgent& agent, const std::vector<json>& frames)
{
    std::vector<std::vector<Seen>> result;
    // Gives the frames the numbers 0, 1, 2 and so on. The count begins at 0 again with each call,
    // while the agent's recorded events carry over, so a test may call run() twice on one agent to
    // continue from the first call.
    int second = 0;
    for (const json& elements: frames)
        result.push_back(eventsOf(agent.convert(document(elements, second++))));
    return result;
}

//-------------------------------------------------------------------------------------------------

TEST(MetadataTamperEvents, EveryFrameReportsOneAndNoneIsStopped)
{
    FakeAgent agent;
    const Seen tamperEvent{stub::kTamperEventType, "Orvo Ai Event Tamper", true, std::nullopt};
    // One tamper, then two in the same frame, then none. The second frame shows that tampers are
    // not merged, the third that their end is not reported.
    const auto frames = run(agent, {json::array({tamper()}), json::array({tamper(), tamper()}), json::array()});
    EXPECT_EQ(frames[0], std::vector<Seen>{tamperEvent});
    // The parentheses around the vector keep the preprocessor from splitting the macro's arguments
    // at the comma inside the braces. A list with one element does not need them.
    EXPECT_EQ(frames[1], (std::vector<Seen>{tamperEvent, tamperEvent}));
    EXPECT_TRUE(frames[2].empty());
    // Tamper events have no id to be recorded under, so they must leave nothing behind that a
    // later frame could stop.
    EXPECT_TRUE(agent.state.m_active_events.empty());
}

TEST(MetadataRuleEvents, StartRepeatAndStop)
{
    FakeAgent agent;
    const json gate = areaEvent(5, "presence", "Gate Intrusion");
    // The event is present in two frames and absent from two. A repeat is reported as a start
    // again, the first absence gives the stop, and the second gives nothing because the stop has
    // used up the record.
    const auto frames = run(agent, {json::array({gate}), json::array({gate}), json::array(), json::array()});
    const Seen start = started(stub::kObjectInTheAreaEventType, "Orvo Ai Event Gate Intrusion", 5);
    EXPECT_EQ(frames[0], std::vector<Seen>{start});
    EXPECT_EQ(frames[1], std::vector<Seen>{start});
    EXPECT_EQ(frames[2], std::vector<Seen>{stopped(stub::kObjectInTheAreaEventType, "Orvo Ai Event Gate Intrusion")});
    EXPECT_TRUE(frames[3].empty());
}

TEST(MetadataRuleEvents, AnEventReportedAgainStartsAgain)
{
    FakeAgent agent;
    const json dwell = ruleEvent(2, "dwell", "Loiter");
    // After the gap in the second frame the id counts as new, so the third frame gives a full
    // start with its track.
    const auto frames = run(agent, {json::array({dwell}), json::array(), json::array({dwell})});
    EXPECT_EQ(frames[2], std::vector<Seen>{started(stub::kDwellEventType, "Orvo Ai Event Loiter", 2)});
}

// Which event types are stopped when they are no longer reported.
TEST(MetadataRuleEvents, StopEventTypes)
{
    // `area` chooses whether the event gets a polygon zone, `typeId` is the expected type of the
    // start, and `stops` says whether the next, empty frame must report a stop.
    struct Case { std::string type; bool area; std::string typeId; bool stops; };
    // The pairs with and without a zone show that the same word can lead to different types:
    // "presence" with a zone is object-in-area and is stopped, without one it is a line crossing
    // and is not. "Enter" with a zone and "enter" without one differ in the same way.
    const Case cases[] = {
        {"presence", true, stub::kObjectInTheAreaEventType, true},
        {"presence", false, stub::kLineCrossingEventType, false},
        {"dwell", false, stub::kDwellEventType, true},
        {"Enter", true, stub::kEnterEventType, false},
        {"enter", false, stub::kLineCrossingEventType, false},
        {"exit", true, stub::kExitEventType, false},
        {"appear", true, stub::kAppearEventType, false},
        {"disappear", true, stub::kDisappearEventType, false},
        {"hands-up", true, stub::kHandsUpEventType, true},
        {"abandoned", true, stub::kAbandedEventType, true},
        {"removed", true, stub::kRemovedEventType, true},
        {"stopped", true, stub::kStoppedEventType, true},
        {"tailgating", true, stub::kTailgatingEventType, false},
        {"direction", true, stub::kDirectionEventType, false},
        {"fall", true, stub::kFallEventType, true},
        {"aggressive-behaviour", true, stub::kAggressiveEventType, true},
        {"qr", true, stub::kQRcodeEventType, true},
        {"LineCounterA", false, stub::kCounterEventType, false},
        {"or", true, stub::kLogicalEventType, true},
        {"count", true, stub::kGenericCounterEventType, false},
        {"continuously", true, stub::kAbsenceEventType, true},
    };
    for (const Case& c: cases)
    {
        // A new agent for each row, as every row uses id 1 and a record left by the row before
        // would add a stop or change the type.
        FakeAgent agent;
        const json event = c.area ? areaEvent(1, c.type, "R") : ruleEvent(1, c.type, "R");
        const auto frames = run(agent, {json::array({event}), json::array()});
        EXPECT_EQ(frames[0], std::vector<Seen>{started(c.typeId, "Orvo Ai Event R", 1)}) << c.type;
        // Types without a stop are still recorded in their own frame: LogicalForm finds a line
        // crossing in m_active_events. So the choice to stay silent belongs to the moment the
        // record is dropped, not to the moment it is made.
        if (c.stops)
            EXPECT_EQ(frames[1], std::vector<Seen>{stopped(c.typeId, "Orvo Ai Event R")}) << c.type;
        else
            EXPECT_TRUE(frames[1].empty()) << c.type;
        // Holds for both kinds of type: whether or not a stop was sent, the record must be gone
        // after the empty frame.
        EXPECT_TRUE(agent.state.m_active_events.empty()) << c.type;
    }
}

TEST(MetadataRuleEvents, StopEventsComeInAscendingIdAfterTheFramesEvents)
{
    FakeAgent agent;
    // Ids 9, 2 and 5 are reported in that order, and the second frame keeps just 5. The stops come
    // as 2 and then 9, by id and not by order of report, and after the tamper and the repeated 5.
    const auto frames = run(agent, {
        json::array({ruleEvent(9, "dwell", "Nine"), ruleEvent(2, "fall", "Two"), ruleEvent(5, "dwell", "Five")}),
        json::array({tamper(), ruleEvent(5, "dwell", "Five")}),
    });
    EXPECT_EQ(frames[1], (std::vector<Seen>{
        Seen{stub::kTamperEventType, "Orvo Ai Event Tamper", true, std::nullopt},
        started(stub::kDwellEventType, "Orvo Ai Event Five", 5),
        stopped(stub::kFallEventType, "Orvo Ai Event Two"),
        stopped(stub::kDwellEventType, "Orvo Ai Event Nine"),
    }));
}

// A frame records at most kMaxActiveEvents events for the next: the first ones it reports. All
// of them start; only the recorded ones are stopped once they end.
TEST(MetadataRuleEvents, AFrameRecordsAtMostTheBoundOfEvents)
{
    // Once exactly at the bound and once 100 above it. In the second round the last 100 ids start
    // in the first frame but must have no stop in the second.
    for (const size_t reported: {kMaxActiveEvents, kMaxActiveEvents + 100})
    {
        FakeAgent agent;
        json events = json::array();
        for (size_t i = 0; i < reported; ++i)
            events.push_back(ruleEvent((int) i, "dwell", "R" + std::to_string(i)));
        const auto frames = run(agent, {events, json::array()});
        EXPECT_EQ(frames[0].size(), reported);
        // ASSERT rather than EXPECT, because back() on an empty vector in the next check would be
        // undefined.
        ASSERT_EQ(frames[1].size(), kMaxActiveEvents) << reported;
        // Ids run from 0 and stops come in ascending id, so if the first kMaxActiveEvents events
        // were the ones recorded, the last stop belongs to id kMaxActiveEvents - 1.
        EXPECT_EQ(frames[1].back(), stopped(stub::kDwellEventType,
            "Orvo Ai Event R" + std::to_string(kMaxActiveEvents - 1))) << reported;
        EXPECT_TRUE(agent.state.m_active_events.empty());
    }
}

TEST(MetadataRuleEvents, StopCarriesTheRecordedTypeAndName)
{
    // The same id reported as a dwell and then as a fall with another name: the stop is the fall's.
    FakeAgent agent;
    const auto frames = run(agent, {json::array({ruleEvent(1, "dwell", "A")}),
        json::array({ruleEvent(1, "fall", "B")}), json::array()});
    // The change of type under the same id does not stop the dwell: the id was reported again, so
    // it has not ended. The new type and name replace the old ones in the record.
    EXPECT_EQ(frames[1], std::vector<Seen>{started(stub::kFallEventType, "Orvo Ai Event B", 1)});
    EXPECT_EQ(frames[2], std::vector<Seen>{stopped(stub::kFallEventType, "Orvo Ai Event B")});
}

TEST(MetadataRuleEvents, FinalAndDuplicate)
{
    // The flags are json so that null can stand for an absent key next to true and false.
    // `reported` is the expected result for the second frame.
    struct Case { json final; json duplicate; bool reported; };
    // Just the pair of true and true suppresses the report. One flag alone, or one set to false,
    // leaves the event as an ordinary repeat.
    const Case cases[] = {
        {true, true, false},
        {true, false, true},
        {false, true, true},
        {true, nullptr, true}, //< nullptr: the key is absent.
        {nullptr, true, true},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // The first frame holds the event without the flags, so there is a record of id 3 that a
        // suppressed repeat has to end.
        json repeat = ruleEvent(3, "dwell", "Loiter");
        if (!c.final.is_null())
            repeat["final"] = c.final;
        if (!c.duplicate.is_null())
            repeat["duplicate"] = c.duplicate;
        const auto frames = run(agent, {json::array({ruleEvent(3, "dwell", "Loiter")}), json::array({repeat})});
        if (c.reported)
        {
            EXPECT_EQ(frames[1], std::vector<Seen>{started(stub::kDwellEventType, "Orvo Ai Event Loiter", 3)}) << repeat;
        }
        else
        {
            // Not reported, so the earlier report ends.
            EXPECT_EQ(frames[1], std::vector<Seen>{stopped(stub::kDwellEventType, "Orvo Ai Event Loiter")}) << repeat;
        }
    }
}

TEST(MetadataRuleEvents, LogicalForm)
{
    // `typeId` and `ruleName` are what the event must count as once a name of the form
    // "@@LLR|type|name" has been taken apart.
    struct Case { std::string type; std::string name; bool area; std::string typeId; std::string ruleName; };
    // One character more than the longest inner type that is accepted. The table has 15
    // characters, which are taken as an (unknown) type, next to these 16, which leave the whole
    // name as it is.
    const std::string sixteen(16, 'w');
    // Longer than the 127 characters that are kept of an inner name, so the expected name is cut
    // to 127.
    const std::string longRest(200, 'r');
    // For "and" and "or", in either case, the name is split when the prefix matches exactly, the
    // inner type has 1 to 15 characters and the inner name is not empty. "@@LLR|fall|x|y" gives
    // type "fall" and name "x|y", as just the first bar after the type separates. The inner name
    // ends at a line break or a NUL. If a condition fails, the event stays logical and keeps its
    // full name. The inner type is then classified like a direct one, so "presence" without a zone
    // is a line crossing.
    const Case cases[] = {
        {"and", "@@LLR|presence|Gate Intrusion", true, stub::kObjectInTheAreaEventType, "Gate Intrusion"},
        {"or", "@@LLR|presence|Gate Intrusion", false, stub::kLineCrossingEventType, "Gate Intrusion"},
        {"AND", "@@LLR|dwell|Slow", false, stub::kDwellEventType, "Slow"},
        {"and", "@@LLR|" + std::string(15, 'x') + "|R", true, stub::kUnknownEventType, "R"},
        {"and", "@@LLR|" + sixteen + "|Gate", true, stub::kLogicalEventType, "@@LLR|" + sixteen + "|Gate"},
        {"and", "@@LLR|presence|", true, stub::kLogicalEventType, "@@LLR|presence|"},
        {"and", "@@LLR|presence|\nafter", true, stub::kLogicalEventType, "@@LLR|presence|\nafter"},
        {"and", "@@LLR||Gate", true, stub::kLogicalEventType, "@@LLR||Gate"},
        {"and", "@@LLR|presence", true, stub::kLogicalEventType, "@@LLR|presence"},
        {"and", "@@LLR|presence|Line one\nLine two", true, stub::kObjectInTheAreaEventType, "Line one"},
        {"and", "@@LLR|presence|" + longRest, true, stub::kObjectInTheAreaEventType, std::string(127, 'r')},
        {"and", "@@LLR|fall|x|y", true, stub::kFallEventType, "x|y"},
        {"and", std::string("@@LLR|fall|x\0y", 14), true, stub::kFallEventType, "x"}, //< Ends at its NUL.
        {"and", "Gate", true, stub::kLogicalEventType, "Gate"},
        {"and", "@@LLr|presence|Gate", true, stub::kLogicalEventType, "@@LLr|presence|Gate"},
        {"dwell", "@@LLR|presence|Gate", true, stub::kDwellEventType, "@@LLR|presence|Gate"}, //< Logical only.
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        const json event = c.area ? areaEvent(4, c.type, c.name) : ruleEvent(4, c.type, c.name);
        // The row with the unknown inner type shows itself just in the log. The capture has to be
        // ended on every path, so its text is fetched before the rows part ways.
        testing::internal::CaptureStdout();
        const auto frames = run(agent, {json::array({event})});
        const std::string log = testing::internal::GetCapturedStdout();
        if (c.typeId == stub::kUnknownEventType)
        {
            EXPECT_TRUE(frames[0].empty()) << c.name;
            // The log must name the inner rule, "R", and not the full "@@LLR|..." text. The space
            // after the name makes sure that nothing follows it.
            EXPECT_NE(log.find("rule_name:" + c.ruleName + " "), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(frames[0], std::vector<Seen>{started(c.typeId, "Orvo Ai Event " + c.ruleName, 4)}) << c.name;
        // Stops the test before at(4) below, which would throw if the id had not been recorded.
        ASSERT_EQ(agent.state.m_active_events.count(4), 1u);
        // The record holds the split type and name, without the "Orvo Ai Event " prefix, since a
        // later stop builds its description from them.
        EXPECT_EQ(agent.state.m_active_events.at(4), std::make_pair(c.typeId, c.ruleName)) << c.name;
    }
}

TEST(MetadataRuleEvents, QrRule)
{
    FakeAgent agent;
    // Has a zone as well as a QR text, so the expected QR type shows that the text outweighs the
    // polygon, which alone would give object-in-area.
    const json withQr = ruleEvent(6, "presence", "Badge", json::array({zone("polygon"), objectWith(json::array({qrText("X7")}))}));
    const json withoutQr = areaEvent(6, "presence", "Badge");
    const auto frames = run(agent, {json::array({withQr}), json::array({withoutQr}), json::array(),
        json::array({withoutQr})});
    // The QR text is part of this report's description alone. The record keeps the rule name,
    // which is why the repeat and the stop below read just "Badge".
    EXPECT_EQ(frames[0], std::vector<Seen>{started(stub::kQRcodeEventType, "Orvo Ai Event Badge<br> QR code: X7", 6)});
    // Still a QR event while it is reported in consecutive frames ...
    EXPECT_EQ(frames[1], std::vector<Seen>{started(stub::kQRcodeEventType, "Orvo Ai Event Badge", 6)});
    EXPECT_EQ(frames[2], std::vector<Seen>{stopped(stub::kQRcodeEventType, "Orvo Ai Event Badge")});
    // ... and a plain presence once the run is broken.
    EXPECT_EQ(frames[3], std::vector<Seen>{started(stub::kObjectInTheAreaEventType, "Orvo Ai Event Badge", 6)});
}

// Only a text item of a QR category makes a presence a QR event and adds its text; any other
// text (a licence plate) adds nothing.
TEST(MetadataRuleEvents, QrRuleNeedsPresenceAndAQrText)
{
    struct Case { std::string type; json meta; std::string typeId; std::string description; };
    // No row has a zone, so a presence that does not become a QR event is expected as a line
    // crossing. The dwell row shows that the text is added to the description even where it leaves
    // the type alone, and the empty text that the "QR code:" part can appear without a change of
    // type.
    const Case cases[] = {
        {"presence", json::array({qrText("Q")}), stub::kQRcodeEventType, "Orvo Ai Event R<br> QR code: Q"},
        {"presence", json::array({textItem("qr", "Q")}), stub::kQRcodeEventType, "Orvo Ai Event R<br> QR code: Q"},
        {"dwell", json::array({qrText("Q")}), stub::kDwellEventType, "Orvo Ai Event R<br> QR code: Q"},
        {"qr_code", json::array({qrText("Q")}), stub::kQRcodeEventType, "Orvo Ai Event R<br> QR code: Q"},
        // An empty QR text does not make a QR event.
        {"presence", json::array({qrText("")}), stub::kLineCrossingEventType, "Orvo Ai Event R<br> QR code: "},
        {"presence", json::array({plateText("AB123")}), stub::kLineCrossingEventType, "Orvo Ai Event R"},
        {"presence", json::array({textItem("QR", "AB123")}), stub::kLineCrossingEventType, "Orvo Ai Event R"},
        {"presence", json::array({json{{"typename", "zyl.meta.data.Text"}, {"value", "AB123"}}}),
            stub::kLineCrossingEventType, "Orvo Ai Event R"},
        {"dwell", json::array({plateText("AB123"), className("car")}), stub::kDwellEventType,
            "Orvo Ai Event R<br> car"},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        const auto frames = run(agent, {json::array({ruleEvent(1, c.type, "R", json::array({objectWith(c.meta)}))})});
        EXPECT_EQ(frames[0], std::vector<Seen>{started(c.typeId, c.description, 1)}) << c.type << " " << c.meta;
    }
}

TEST(MetadataRuleEvents, Descriptions)
{
    struct Case { const char* what; json event; std::string description; };
    // The parts follow a fixed order: the counter value directly after the name, then the class,
    // the accessories and the colours, each after "<br> ". Torso comes before legs. "hard_hat" and
    // "high_vis_vest" are shown as words, "gloves" stays as it is, and an accessory lacking its
    // class or state adds nothing. A counter value counts just for a counter type: the 3 in the
    // dwell row is ignored. Several object sub-items fill one description, so the van of the first
    // and the QR texts of both stand together.
    const Case cases[] = {
        {"counter value", ruleEvent(1, "count", "Counter 1", json::array({countValue(12)})),
            "Orvo Ai Event Counter 1 value:12"},
        {"counter value negative", ruleEvent(1, "count", "C", json::array({countValue(-4)})), "Orvo Ai Event C value:-4"},
        {"counter without value", ruleEvent(1, "count", "Counter 1",
            json::array({json{{"typename", "zyl.meta.data.count.Value"}}, objectWith(json::array({className("Person")}))})),
            "Orvo Ai Event Counter 1<br> Person"},
        {"value on another type", ruleEvent(1, "dwell", "D", json::array({countValue(3)})), "Orvo Ai Event D"},
        {"extras", ruleEvent(1, "dwell", "Site", json::array({objectWith(json::array({className("Person"),
            accessory("hard_hat", "present"), segmented(colourList("Blue"), colourList("Red"))}))})),
            "Orvo Ai Event Site<br> Person<br> Hard hat: present<br> Top color: Red<br> Bottom color: Blue"},
        {"single colour", ruleEvent(1, "dwell", "S", json::array({objectWith(json::array({colourSignature(colourList("green"))}))})),
            "Orvo Ai Event S<br> Color: green"},
        {"segmented wins over colour", ruleEvent(1, "dwell", "S", json::array({objectWith(json::array({
            colourSignature(colourList("green")), segmented(colourList("Blue"), json::array())}))})),
            "Orvo Ai Event S<br> Bottom color: Blue"},
        {"accessories", ruleEvent(1, "dwell", "S", json::array({objectWith(json::array({
            accessory("high_vis_vest", "absent"), accessory("gloves", "on"), accessory("mask", nullptr),
            accessory(nullptr, "on")}))})),
            "Orvo Ai Event S<br> High vis vest: absent<br> gloves: on"},
        {"fallback class", ruleEvent(1, "dwell", "S", json::array({objectWith(json::array({confidenceClass("car")}))})),
            "Orvo Ai Event S<br> car"},
        {"name wins over confidence", ruleEvent(1, "dwell", "S", json::array({objectWith(json::array({
            confidenceClass("car"), className("van")}))})), "Orvo Ai Event S<br> van"},
        {"shared by all object sub-items", ruleEvent(1, "dwell", "S", json::array({
            objectWith(json::array({className("van"), qrText("A")})),
            objectWith(json::array({plateText("AB123"), qrText("B")}))})),
            "Orvo Ai Event S<br> van<br> QR code: A<br> QR code: B"},
        {"rule and zone sub-items", ruleEvent(1, "presence", "P", json::array({rule("P"), zone("line"), zone("polygon")})),
            "Orvo Ai Event P"},
        {"empty rule name", ruleEvent(1, "dwell", ""), "Orvo Ai Event "},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        const auto frames = run(agent, {json::array({c.event})});
        // Guards the access to frames[0][0] in the next check.
        ASSERT_EQ(frames[0].size(), 1u) << c.what;
        EXPECT_EQ(frames[0][0].description, c.description) << c.what;
    }
}

TEST(MetadataRuleEvents, UnknownTypesAreLoggedAndReportNothing)
{
    FakeAgent agent;
    // Leaves a dwell recorded under id 8, so that the next frame can show what an unknown type
    // does to an id that was active.
    run(agent, {json::array({ruleEvent(8, "dwell", "Loiter")})});
    const json shouting = ruleEvent(8, "shouting", "Noise");
    testing::internal::CaptureStdout();
    const FrameOutput out = agent.convert(document(json::array({shouting}), 1));
    const std::string log = testing::internal::GetCapturedStdout();
    // The text ends in two line breaks: one belongs to the message and one is added by the print.
    EXPECT_EQ(log, "--unknown eventtype:shouting rule_name:Noise \nobj:" + shouting.dump(2) + "\n\n");
    // No start; the dwell that id 8 was before is stopped, as the frame did not report it.
    EXPECT_EQ(eventsOf(out), std::vector<Seen>{stopped(stub::kDwellEventType, "Orvo Ai Event Loiter")});
    // The unknown event must not be recorded either, or the next frame would try to stop something
    // that was not started.
    EXPECT_TRUE(agent.state.m_active_events.empty());
}

/** The log line of the event "shouting" named Noise, as the debug print cuts it (4094 characters). */
std::string printedUnknownEventLine(const std::string& elementText)
{
    const std::string line = "--unknown eventtype:shouting rule_name:Noise \nobj:" + elementText + "\n";
    // substr() returns the whole text when it is shorter than 4094, so a short line keeps its own
    // line break and gets a second one, while a cut line ends in just the added one. A cut line
    // thus has 4095 characters in total.
    return line.substr(0, 4094) + "\n";
}

/** What converting the document text writes to standard output. */
std::string logOf(FakeAgent& agent, const std::string& documentText)
{
    testing::internal::CaptureStdout();
    const FrameOutput out = agent.convertText(documentText);
    // Expects that nothing is pushed, so the agent passed in must have no active events: a pending
    // stop would be an output of its own.
    EXPECT_EQ(out.pushes, 0);
    return testing::internal::GetCapturedStdout();
}

/** An event of the unknown type "shouting" that carries `extra`. */
json shoutingWith(json extra)
{
    json event = ruleEvent(1, "shouting", "Noise");
    // With an object's keys in sorted order, "extra" is printed before "id", "name" and the
    // others. Its content therefore starts near the beginning of the logged element and decides
    // what the cut line shows.
    event["extra"] = std::move(extra);
    return event;
}

/** `depth` arrays inside each other, the innermost holding `width` numbers. */
json nested(int depth, int width)
{
    json value = json::array();
    // Mixes integers, fractions and booleans, starting 0, -0.25, true, 3, so that the printed form
    // of each kind takes part in the comparison.
    for (int i = 0; i < width; ++i)
        value.push_back(i % 3 == 0 ? json(i) : i % 3 == 1 ? json(-i * 0.25) : json(i % 2 == 0));
    // Starts at 1 because the innermost array is already the first level: nested(1, 5000) is one
    // flat array. json::array is needed for the wrapping, as braces alone could copy the value
    // instead of adding a level.
    for (int level = 1; level < depth; ++level)
        value = json::array({std::move(value)});
    return value;
}

// Needed beside std::string(count, char), which can repeat a single byte but not a character of
// several bytes.
std::string repeated(const std::string& piece, size_t times)
{
    std::string text;
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The log line shows the element as indented JSON, cut where the debug print cuts the line:
// exactly the text that writing the whole element would show, whatever is cut and where.
TEST(MetadataRuleEvents, UnknownTypeLogShowsTheElementUpToTheLinesEnd)
{
    json members;
    // Alternates null members with texts that hold a quote, a backslash, a line break and a tab,
    // so escaped characters take part in the output. Starting at 1000 gives the keys the same
    // length, "k1000" to "k1399".
    for (int i = 0; i < 400; ++i)
        members["k" + std::to_string(1000 + i)] = i % 2 ? json("v\"\\\n\t" + std::to_string(i)) : json(nullptr);
    struct Case { std::string what; json element; };
    // The rows vary what fills the line: width, depth, key length, number formats and characters
    // that have to be escaped. The small element is the counterpart that fits and is shown in
    // full.
    std::vector<Case> cases = {
        {"a small element", shoutingWith(json{{"a", 1}, {"b", json::array()}, {"c", json::object()}})},
        {"a wide array", shoutingWith(nested(1, 5000))},
        {"deep and wide", shoutingWith(nested(40, 3000))},
        {"deeper than the line", shoutingWith(nested(100, 1))},
        {"many members", shoutingWith(members)},
        {"numbers of every kind", shoutingWith(json::array({0, -1, 18446744073709551615ULL, 1.5, 1e300, -0.0,
            123456789.125, true, false, nullptr}))},
        {"a long key", shoutingWith(json{{std::string(5000, 'k'), 1}})},
        {"control characters", shoutingWith(repeated("\x01\x1f", 2000))},
    };
    // Texts of characters of 1 to 4 bytes, shifted so that the line ends at every byte of one.
    for (const std::string& character: {std::string("\xc3\xa9"), std::string("\xe2\x82\xac"),
             std::string("\xf0\x9f\x98\x80")})
    {
        for (size_t shift = 0; shift < 6; ++shift)
        {
            cases.push_back({"text of " + std::to_string(character.size()) + "-byte characters, shift "
                + std::to_string(shift), shoutingWith(std::string(shift, 'a') + repeated(character, 2000))});
            cases.push_back({"key of " + std::to_string(character.size()) + "-byte characters, shift "
                + std::to_string(shift), shoutingWith(json{{std::string(shift, 'a') + repeated(character, 2000), 1}})});
        }
    }
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // The expected line is taken from the complete dump and cut afterwards, so it does not
        // depend on how the conversion limits its own writing.
        const std::string whole = c.element.dump(2);
        const std::string log = logOf(agent, document(json::array({c.element})).dump());
        EXPECT_EQ(log, printedUnknownEventLine(whole)) << c.what;
    }
}

// An element far larger than the line costs no more than the line: its text is built only as
// far as it shows, however wide, deep or long the element is.
TEST(MetadataRuleEvents, UnknownTypeLogOfAnElementFarLargerThanTheLine)
{
    struct Case
    {
        std::string what;
        std::string extra; //< The element's "extra" as JSON text, megabytes of it.
        json sameStart; //< A small value whose indented text starts as that of `extra` does.
    };
    // The small values can stand in for the large ones because the cut comes before they differ.
    // Nested arrays are indented two spaces more per level, and the opening brackets with their
    // indentation pass 4094 characters at about the 62nd level. So 78 levels with 60 001 numbers
    // inside and 78 levels with an empty array inside print the same start.
    const Case cases[] = {
        // 120 KB, nearly as many values as a frame may hold: the whole indented text would take
        // some 10 MB.
        {"78 levels deep, 60 000 numbers wide", std::string(78, '[') + repeated("0,", 60000) + "0"
            + std::string(78, ']'), nested(78, 0)},
        // As deep as a peer's document may nest (the document, its objects and the event take
        // three levels); deeper documents are not read at all.
        {"as deep as a document may nest", std::string(stub::kPeerJsonMaxDepth - 3, '[')
            + std::string(stub::kPeerJsonMaxDepth - 3, ']'), nested(100, 0)},
        {"a text of 4 MB", "\"" + std::string(4000000, 'x') + "\"", std::string(5000, 'x')},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // The text is put together by hand so that `extra` goes in as it is, without first being
        // built as a json value. "extra" stands last here, but the order of members in the input
        // does not affect the logged line.
        const std::string text = R"({"timestamp": "2023-01-01T00:00:00Z", "objects": [{"typename": "zyl.meta.data.Event",)"
            R"("id": 1, "type": "shouting", "name": "Noise", "objects": [], "extra": )" + c.extra + "}]}";
        const std::string log = logOf(agent, text);
        // 4094 characters of the line and the line break after it.
        EXPECT_EQ(log.size(), 4095u) << c.what;
        EXPECT_EQ(log, printedUnknownEventLine(shoutingWith(c.sameStart).dump(2))) << c.what;
    }

    // A rule name longer than the line leaves no room for the element at all: the line is cut,
    // with the length of the whole message.
    FakeAgent agent;
    // The element is large as well, yet no part of it may appear in the expected message, which
    // ends directly after "obj:".
    json event = shoutingWith(nested(78, 60000));
    event["name"] = std::string(1000000, 'n');
    const std::string log = logOf(agent, document(json::array({event})).dump());
    const std::string message =
        "--unknown eventtype:shouting rule_name:" + std::string(1000000, 'n') + " \nobj:\n";
    // The mark counts towards the limit. The message has 39 + 1000000 + 7 = 1000046 characters, so
    // the mark "... (1000046 bytes)" takes 19, the message is shown up to 4075, and both together
    // fill the 4094.
    const std::string mark = "... (" + std::to_string(message.size()) + " bytes)";
    EXPECT_EQ(log, message.substr(0, 4094 - mark.size()) + mark + "\n");
}

// The first failed read ends the reading of the element: what was read stands, the colours and
// the class fallback are skipped, and the event is still reported when its type was read.
TEST(MetadataRuleEvents, AFailedReadEndsTheElement)
{
    // `reported` is a list because some rows expect no event: an event whose type could not be
    // read has nothing to be reported as.
    struct Case { const char* what; json event; std::vector<Seen> reported; };
    // Holds just a confidence class and a colour, the two parts that are added after the element
    // has been read to its end. Both vanish from the description in rows where a read fails, even
    // if this sub-item was read before the failure.
    const json extras = objectWith(json::array({confidenceClass("car"), colourSignature(colourList("red"))}));
    // The event is taken by value, so each row changes its own copy and `base` stays complete for
    // the rows after it.
    auto with = [](json e, const char* key, json v) { e[key] = std::move(v); return e; };
    auto without = [](json e, const char* key) { e.erase(key); return e; };
    const json base = ruleEvent(2, "presence", "Gate", json::array({zone("polygon"), extras}));
    const Seen full = started(stub::kObjectInTheAreaEventType, "Orvo Ai Event Gate<br> car<br> Color: red", 2);
    // The rows show the order of reading through what survives: without "name" the id and type
    // stand but the name is empty, and with a bad "final" the name stands but the zone is not
    // reached, so the presence turns into a line crossing. A sub-item that fails after the polygon
    // leaves the object-in-area type in place. An id of 2.7 is no failure and is read as 2. With
    // "final" and "duplicate" both true the event stays suppressed even though a sub-item fails
    // later.
    const Case cases[] = {
        {"complete", base, {full}},
        {"no id", without(base, "id"), {}}, //< Nothing read, so no type.
        {"no type", without(base, "type"), {}},
        {"type number", with(base, "type", 5), {}},
        {"no name", without(base, "name"), {started(stub::kLineCrossingEventType, "Orvo Ai Event ", 2)}},
        {"no objects", without(base, "objects"), {started(stub::kLineCrossingEventType, "Orvo Ai Event Gate", 2)}},
        {"final text", with(base, "final", "yes"), {started(stub::kLineCrossingEventType, "Orvo Ai Event Gate", 2)}},
        {"duplicate number", with(with(base, "final", true), "duplicate", 1),
            {started(stub::kLineCrossingEventType, "Orvo Ai Event Gate", 2)}},
        {"final and duplicate, then a bad sub-item", with(with(with(base, "final", true), "duplicate", true),
            "objects", json::array({json{{"x", 1}}})), {}},
        {"id fraction", with(base, "id", 2.7), {full}},
        {"objects as members", with(base, "objects", json{{"a", zone("polygon")}, {"b", extras}}), {full}},
        {"sub-item without typename", with(base, "objects", json::array({zone("polygon"), json{{"type", "x"}}, extras})),
            {started(stub::kObjectInTheAreaEventType, "Orvo Ai Event Gate", 2)}},
        {"sub-item no object", with(base, "objects", json::array({zone("polygon"), 4, extras})),
            {started(stub::kObjectInTheAreaEventType, "Orvo Ai Event Gate", 2)}},
        {"objects a text", with(base, "objects", "zone"), {started(stub::kLineCrossingEventType, "Orvo Ai Event Gate", 2)}},
        {"rule without name", with(base, "objects", json::array({json{{"typename", "zyl.rules.Rule"}}, zone("polygon")})),
            {started(stub::kLineCrossingEventType, "Orvo Ai Event Gate", 2)}},
        {"zone type number", with(base, "objects", json::array({json{{"typename", "zyl.meta.data.Zone"}, {"type", 1}}})),
            {started(stub::kLineCrossingEventType, "Orvo Ai Event Gate", 2)}},
        {"count value text", ruleEvent(2, "count", "C", json::array({countValue("12"), extras})),
            {started(stub::kGenericCounterEventType, "Orvo Ai Event C", 2)}},
        // The extras gathered before the failure stay; only the colour texts and fallback go.
        {"extras before failure", with(base, "objects", json::array({zone("polygon"),
            objectWith(json::array({qrText("Q"), colourSignature(colourList("red"))})), json{{"typename", 3}}})),
            {started(stub::kQRcodeEventType, "Orvo Ai Event Gate<br> QR code: Q", 2)}},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        testing::internal::CaptureStdout();
        const auto frames = run(agent, {json::array({c.event})});
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(frames[0], c.reported) << c.what;
    }
}

// Inside an object sub-item a failed read ends only that sub-item: the sub-item before it (a van)
// and what the failing one read before the failure stand.
TEST(MetadataRuleEvents, AFailedReadInAnObjectSubItemEndsOnlyIt)
{
    // `meta` is that of the second object sub-item; the first always holds the van.
    struct Case { const char* what; json meta; std::string description; };
    // "van" in the expected text means that the failing sub-item gave no class before it ended,
    // "car" that it did and replaced the van. Items after the failure are not read, which is why
    // the QR text and the car that follow a bad item do not appear. A bad colour is the exception:
    // it loses just the colour, and the car after it is still read.
    const Case cases[] = {
        {"meta a text", "x", "Orvo Ai Event S<br> van"},
        {"meta a number", 3, "Orvo Ai Event S<br> van"},
        {"meta a boolean", true, "Orvo Ai Event S<br> van"},
        {"meta null", nullptr, "Orvo Ai Event S<br> van"},
        {"meta item without typename", json::array({className("car"), json{{"value", "x"}}, qrText("Q")}),
            "Orvo Ai Event S<br> car"},
        {"name not text", json::array({json{{"typename", "zyl.meta.data.classification.Name"}, {"value", 1}},
            qrText("Q")}), "Orvo Ai Event S<br> van"},
        {"name absent", json::array({json{{"typename", "zyl.meta.data.classification.Name"}}, qrText("Q")}),
            "Orvo Ai Event S<br> van"},
        {"qr value not text", json::array({qrText(1), className("car")}), "Orvo Ai Event S<br> van"},
        {"accessory class not text", json::array({accessory(1, "on"), className("car")}), "Orvo Ai Event S<br> van"},
        {"accessory state not text", json::array({accessory("hat", false), className("car")}),
            "Orvo Ai Event S<br> van"},
        {"bad colour ends only the colour", json::array({colourSignature("red"), className("car")}),
            "Orvo Ai Event S<br> car"},
        {"bad torso keeps the legs", json::array({segmented(colourList("Blue"), 7), className("car")}),
            "Orvo Ai Event S<br> car<br> Bottom color: Blue"},
        {"meta as members in key order", json{{"b", className("car")}, {"a", qrText("Q")}},
            "Orvo Ai Event S<br> car<br> QR code: Q"},
    };
    for (const Case& c: cases)
    {
        FakeAgent agent;
        // The zone at the end gives the reading something to go on to after the failing sub-item.
        // Its "line" type has no effect on a dwell.
        const json event = ruleEvent(1, "dwell", "S", json::array({objectWith(json::array({className("van")})),
            objectWith(c.meta), zone("line")}));
        const auto frames = run(agent, {json::array({event})});
        EXPECT_EQ(frames[0], std::vector<Seen>{started(stub::kDwellEventType, c.description, 1)}) << c.what;
    }
}

TEST(MetadataRuleEvents, ObjectSubItemWithoutMetaIsPassedOver)
{
    FakeAgent agent;
    // Here the key is absent, unlike the null meta in the test above. The event is expected as if
    // the sub-item were not there.
    const auto frames = run(agent, {json::array({ruleEvent(1, "dwell", "S",
        json::array({json{{"typename", "zyl.meta.data.Object"}}, zone("polygon")}))})});
    EXPECT_EQ(frames[0], std::vector<Seen>{started(stub::kDwellEventType, "Orvo Ai Event S", 1)});
}

TEST(MetadataRuleEvents, SameIdTwiceInOneFrame)
{
    FakeAgent agent;
    // Records id 1 with the QR type, which the first report of the next frame takes over although
    // it says "dwell".
    run(agent, {json::array({ruleEvent(1, "qr", "Q")})});
    // The first report takes the QR type over and removes the id from the active events, so the
    // second one in the frame is what it says.
    const auto frames = run(agent, {json::array({ruleEvent(1, "dwell", "A"), ruleEvent(1, "dwell", "B")})});
    EXPECT_EQ(frames[0], (std::vector<Seen>{started(stub::kQRcodeEventType, "Orvo Ai Event A", 1),
        started(stub::kDwellEventType, "Orvo Ai Event B", 1)}));
    // The later report in the frame is the one that stays recorded, so a stop in the next frame
    // would be that of the dwell "B".
    EXPECT_EQ(agent.state.m_active_events.at(1), std::make_pair(stub::kDwellEventType, std::string("B")));
}

TEST(MetadataRuleEvents, DroppedDocumentsNeitherStartNorEndEvents)
{
    FakeAgent agent;
    // The one push and the one record that must be left unchanged by the three documents below.
    run(agent, {json::array({ruleEvent(1, "dwell", "A")})});
    testing::internal::CaptureStdout();
    agent.convertText("not json");
    // Valid JSON but without a timestamp, so it is dropped like the text that is no JSON.
    agent.convertText(R"({"objects": []})");
    testing::internal::GetCapturedStdout();
    // The good event with id 2 stands before the element that throws. It must not be left in the
    // active events, so a frame that fails halfway changes nothing of what was recorded.
    EXPECT_THROW(agent.convert(document(json::array({ruleEvent(2, "dwell", "B"), json{{"typename", false}}}))),
        json::type_error);
    EXPECT_EQ(agent.totalPushes, 1);
    // The size and the id are checked together: one entry, and it is id 1, so the dwell has
    // neither ended nor been joined by id 2.
    ASSERT_EQ(agent.state.m_active_events.size(), 1u);
    EXPECT_EQ(agent.state.m_active_events.count(1), 1u);
}

TEST(MetadataRuleEvents, ANewStateSendsNoStopForAnEarlierConnection)
{
    FakeAgent agent;
    run(agent, {json::array({ruleEvent(1, "dwell", "A")})});
    // The record of active events lives in this state and not elsewhere in the agent, so replacing
    // it forgets the dwell. The empty frame that follows would otherwise report its stop.
    agent.state = MetadataConversionState();
    const auto frames = run(agent, {json::array()});
    EXPECT_TRUE(frames[0].empty());
}

} // namespace
