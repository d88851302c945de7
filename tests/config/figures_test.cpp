#include "config/figures.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/lookup_tables.h"
#include "config/senders_test_support.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using namespace sender_tests;
using testing::HasSubstr;
using testing::Not;

constexpr int kLine1 = 100000; //< block base of line 1
constexpr int kLine2 = 101000;
constexpr int kArea2 = 1000;

class FigureSenders: public testing::Test
{
protected:
    void SetUp() override { resetSim(); }

    /** Sends one kind of figure as a first run would (nothing remembered). */
    SenderPass sendOnce(const Settings& settings, bool polygon = true, bool detection = true,
        const std::set<int>& ruleZones = {}, DeviceAgent* agent = nullptr)
    {
        SenderPass pass;
        pass.agent = agent;
        pass.ruleZones = ruleZones;
        m_log = printedBy([&] { pass.sendFigures(polygon, detection, getterOf(settings)); });
        return pass;
    }

    std::string m_log;
};

//-------------------------------------------------------------------------------------------------
// Pure helpers

TEST(Figures, IsvalidpolyAcceptsOnlyConfigurableFigures)
{
    struct Case { const char* name; json value; bool valid; };
    const Case cases[] = {
        {"complete", json::parse(figureText("Gate")), true},
        {"points as an object", {{"label", "a"}, {"figure", {{"points", {{"a", 1}}}, {"color", "#000000"}}}}, true},
        {"label of any type", {{"label", 5}, {"figure", {{"points", {{0, 0}}}, {"color", 1}}}}, true},
        {"no label", {{"figure", {{"points", {{0, 0}}}, {"color", "#000000"}}}}, false},
        {"no figure", {{"label", "a"}}, false},
        {"figure not an object", {{"label", "a"}, {"figure", json::array({1, 2})}}, false},
        {"empty figure", {{"label", "a"}, {"figure", json::object()}}, false},
        {"no points", {{"label", "a"}, {"figure", {{"color", "#000000"}}}}, false},
        {"no color", {{"label", "a"}, {"figure", {{"points", {{0, 0}}}}}}, false},
        {"empty points", {{"label", "a"}, {"figure", {{"points", json::array()}, {"color", "#000000"}}}}, false},
        {"null points", {{"label", "a"}, {"figure", {{"points", nullptr}, {"color", "#000000"}}}}, false},
        {"empty object points", {{"label", "a"}, {"figure", {{"points", json::object()}, {"color", "#000000"}}}}, false},
        {"an array", json::array({1}), false},
        {"a text", "figure", false},
        {"null", nullptr, false},
    };
    for (const Case& c: cases)
        EXPECT_EQ(isvalidpoly(c.value), c.valid) << c.name;
}

TEST(Figures, ObjectFilterListFollowsTheTrackingEngine)
{
    struct Case
    {
        const char* name;
        const char* engine;
        Settings boxes;
        bool any;
        std::vector<std::string> classes;
    };
    const Case cases[] = {
        {"DL object tracker lower-cases, in list order", "DL Object Tracker",
            {{"va.PEvent1.Dlot.Bag", "true"}, {"va.PEvent1.Dlot.Person", "true"}}, true,
            {"person", "bag"}},
        {"fisheye uses the DL object classes", "DL Fisheye Tracker",
            {{"va.PEvent1.Dlot.Bus", "1"}}, true, {"bus"}},
        {"object tracker keeps the case and renames the group", "Object Tracker",
            {{"va.PEvent1.Ot.Groupofpeople", "true"}, {"va.PEvent1.Ot.Vehicle", "true"}}, true,
            {"Group Of People", "Vehicle"}},
        {"object tracker with the classifier has no group", "Object Tracker",
            {{"va.advanced.tracker.enable_dl_classifier", "true"},
                {"va.PEvent1.Ot.Groupofpeople", "true"}, {"va.PEvent1.Ot.Person", "true"}},
            true, {"Person"}},
        {"thermal", "DL Thermal Tracker", {{"va.PEvent1.Dltt.Vehicle", "true"}}, true, {"vehicle"}},
        {"skeleton uses the people classes", "DL Skeleton Tracker",
            {{"va.PEvent1.Dlpt.Person", "true"}}, true, {"person"}},
        {"smoke and fire", "Smoke Fire Tracker",
            {{"va.PEvent1.Sft.Fire", "true"}, {"va.PEvent1.Sft.Smoke", "true"}}, true,
            {"smoke", "fire"}},
        {"boxes of another engine do not count", "DL People Tracker",
            {{"va.PEvent1.Dlot.Person", "true"}}, false, {}},
        {"a box of another figure does not count", "DL Object Tracker",
            {{"va.PEvent2.Dlot.Person", "true"}}, false, {}},
        {"only true and 1 are on", "DL Object Tracker",
            {{"va.PEvent1.Dlot.Person", "TRUE"}, {"va.PEvent1.Dlot.Car", "yes"}}, false, {}},
        {"an engine without object filter", "QR Code Tracker",
            {{"va.PEvent1.Dlot.Person", "true"}, {"va.PEvent1.Ot.Person", "true"}}, false, {}},
    };
    for (const Case& c: cases)
    {
        std::vector<std::string> out = {"kept"};
        EXPECT_EQ(getValidObjectFilterList(getterOf(c.boxes), 1, "va.PEvent", c.engine, out), c.any)
            << c.name;
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.classes.begin(), c.classes.end());
        EXPECT_EQ(out, expected) << c.name;
    }
}

TEST(Figures, TextHelpersWorkByteByByte)
{
    std::string text = "Group Of People 42 ÄÖ";
    strtolower(text);
    EXPECT_EQ(text, "group of people 42 ÄÖ"); //< Bytes outside ASCII stay as they are.

    struct Case { const char* a; const char* b; bool found; };
    const Case cases[] = {
        {"DL Object Tracker", "object", true},
        {"dl object tracker", "OBJECT TRACKER", true},
        {"Person", "", true},
        {"Person", "persons", false},
        {"", "a", false},
    };
    for (const Case& c: cases)
    {
        std::string a = c.a;
        std::string b = c.b;
        EXPECT_EQ(in_str_case(a, b), c.found) << c.a << " / " << c.b;
        EXPECT_EQ(a, c.a); //< The caller's texts stay unchanged.
        EXPECT_EQ(b, c.b);
    }
}

//-------------------------------------------------------------------------------------------------
// Zones

TEST_F(FigureSenders, ZoneBodyOfEachKind)
{
    struct Case
    {
        const char* name;
        bool polygon;
        bool detection;
        const char* figureKey;
        int zoneIndex;
    };
    const Case cases[] = {
        {"area 1", true, true, "va.Polygon1", 0},
        {"area 10", true, true, "va.Polygon10", 9},
        {"line 2", false, true, "va.Line2", 11},
        {"non-detection area 3", true, false, "va.ndPolygon3", 22},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        resetSim();
        const Settings settings = {
            {c.figureKey, figureText("Gate", {{0.5, 1.0}, {0.0, 0.25}, {1.0, 0.0}})}};
        SenderPass pass = sendOnce(settings, c.polygon, c.detection);
        ASSERT_EQ(pass.zoneIndexes(), std::set<int>{c.zoneIndex});
        EXPECT_FALSE(pass.areasFailed || pass.linesFailed || pass.ndAreasFailed);
        expectMembers(pass.zone(c.zoneIndex), {
            {"name", "Gate"},
            {"channel", 0},
            {"polygon", c.polygon},
            {"detection", c.detection},
            {"colour", {{"r", 224}, {"g", 64}, {"b", 251}}},
            {"points", {{{"x", 32767}, {"y", 65535}}, {{"x", 0}, {"y", 16383}},
                {{"x", 65535}, {"y", 0}}}},
        });

        // A new zone is created and then written once more under its new id; areas and lines
        // then get their event observable.
        const std::string id = std::to_string(pass.zoneId(c.zoneIndex));
        std::vector<std::string> expected = {"POST /api/zones.json", "PUT /api/zones/" + id};
        if (c.detection)
            expected.push_back("POST /api/observables.json");
        EXPECT_EQ(recordedLines(), expected);
    }
}

TEST_F(FigureSenders, ZoneColourReadsOnlyTheHashForm)
{
    struct Case { const char* name; json color; int r; int g; int b; };
    const Case cases[] = {
        {"#e040fb", "#e040fb", 224, 64, 251},
        {"upper-case digits", "#E040FB", 224, 64, 251},
        {"white", "#ffffff", 255, 255, 255},
        {"no hash, seven characters", "e040fb0", 0, 0, 0},
        {"six characters", "e040fb", 0, 0, 0},
        {"hash and five digits", "#e040f", 0, 0, 0},
        {"reading stops at a non-digit", "#12zzzz", 0, 0, 0x12},
        {"a 0x prefix is no hex digit", "#0x1234", 0, 0, 0},
        {"empty", "", 0, 0, 0},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        resetSim();
        SenderPass pass = sendOnce({{"va.Polygon1", figureText("A", json::array({{0.1, 0.1}}), c.color)}});
        expectMembers(pass.zone(0), {{"colour", {{"r", c.r}, {"g", c.g}, {"b", c.b}}}});
    }
}

TEST_F(FigureSenders, NonDetectionAreasReadNoEventAndCreateNoObservable)
{
    const SettingGetter settings = getterOf({
        {"va.ndPolygon1", figureText("Keep out")},
        {"va.ndPolygon10", figureText("Far")},
        {"va.PEvent1", "Enter"},
        {"va.PEvent1.Color.Enable", "true"},
    });
    std::set<std::string> keysRead;
    const SettingGetter recording = [&](std::string key)
        {
            keysRead.insert(key);
            return settings(key);
        };
    SenderPass pass;
    printedBy([&] { pass.sendNdAreas(recording); });
    EXPECT_EQ(pass.zoneIndexes(), (std::set<int>{20, 29}));
    EXPECT_FALSE(pass.ndAreasFailed);
    EXPECT_TRUE(pass.newObservables.empty());
    for (const Request& r: recorded())
        EXPECT_THAT(r.path, Not(HasSubstr("observables")));
    for (const std::string& key: keysRead)
        EXPECT_THAT(key, testing::StartsWith("va.ndPolygon"));
    expectMembers(pass.zone(20), {{"polygon", true}, {"detection", false}, {"name", "Keep out"}});
}

//-------------------------------------------------------------------------------------------------
// Event observables

struct EventCase
{
    const char* name;
    bool polygon;
    Settings settings; //< besides the figure of number 1
    int index;
    json members; //< expected members of the event observable
    std::vector<std::string> absent = {};
    json direction = nullptr; //< the figure's "direction"
};

TEST_F(FigureSenders, EventObservableOfEachEvent)
{
    const EventCase cases[] = {
        {"area intrusion", true, {{"va.PEvent1", "Intrusion"}}, 0,
            {{"typename", "zyl.observable.Presence"}, {"name", "Gate Intrusion"}}},
        {"presence polygon", true, {{"va.PEvent1", "Presence Polygon"}}, 0,
            {{"typename", "zyl.observable.Presence"}, {"name", "Gate Presence Polygon"}}},
        {"enter", true, {{"va.PEvent1", "Enter"}}, 1,
            {{"typename", "zyl.observable.Enter"}, {"name", "Gate Enter"}}},
        {"exit", true, {{"va.PEvent1", "Exit"}}, 2, {{"typename", "zyl.observable.Exit"}}},
        {"loitering", true, {{"va.PEvent1", "Loitering"}, {"va.PEvent1.Loitering.Threshold", "5"}},
            3, {{"typename", "zyl.observable.Dwell"}, {"interval", 5000}}},
        {"loitering, empty threshold", true, {{"va.PEvent1", "Loitering"}}, 3, {{"interval", 0}}},
        {"loitering, a fraction keeps its integer part", true,
            {{"va.PEvent1", "Loitering"}, {"va.PEvent1.Loitering.Threshold", "2.5"}}, 3,
            {{"interval", 2}}},
        {"appear", true, {{"va.PEvent1", "Appear"}}, 4, {{"typename", "zyl.observable.Appear"}}},
        {"disappear", true, {{"va.PEvent1", "Disappear"}}, 5,
            {{"typename", "zyl.observable.Disappear"}}},
        {"abandoned", true, {{"va.PEvent1", "Abandoned"}}, 6,
            {{"typename", "zyl.observable.Abandoned"}}},
        {"removed", true, {{"va.PEvent1", "Removed"}}, 7, {{"typename", "zyl.observable.Removed"}}},
        {"stopped", true, {{"va.PEvent1", "Stopped"}, {"va.PEvent1.Stopped.Threshold", " 7"}}, 8,
            {{"typename", "zyl.observable.Stopped"}, {"duration", 7000}}},
        {"fall", true,
            {{"va.PEvent1", "Fall"}, {"va.PEvent1.Fall.Duration", "2"},
                {"va.PEvent1.Fall.Threshold", "55.5"}},
            9, {{"typename", "zyl.observable.Fall"}, {"duration", 2000},
                {"confidence_threshold", 0.555}}},
        {"fall, a fraction of a second is cut off before the milliseconds", true,
            {{"va.PEvent1", "Fall"}, {"va.PEvent1.Fall.Duration", "2.9"},
                {"va.PEvent1.Fall.Threshold", "50"}},
            9, {{"duration", 2000}}},
        {"hands up", true,
            {{"va.PEvent1", "Hands Up"}, {"va.PEvent1.HandsUp.Duration", "1.5"},
                {"va.PEvent1.HandsUp.Threshold", "80"}},
            10, {{"typename", "zyl.observable.HandsUp"}, {"duration", 1500},
                {"confidence_threshold", 0.8}, {"name", "Gate Hands Up"}}},
        // 1.001 in single precision times 1000 is just above 1001; in double precision it is
        // just below, and would give 1000.
        {"hands up reckons its milliseconds in single precision", true,
            {{"va.PEvent1", "Hands Up"}, {"va.PEvent1.HandsUp.Duration", "1.001"},
                {"va.PEvent1.HandsUp.Threshold", "80"}},
            10, {{"duration", 1001}}},
        {"unknown event: slot 0, no typename", true, {{"va.PEvent1", "Bogus"}}, 0,
            {{"typename", ""}, {"name", "Gate Bogus"}}},
        {"empty event: slot 0", true, {}, 0, {{"typename", ""}, {"name", "Gate "}}},
        {"a line event on an area has slot 0", true, {{"va.PEvent1", "Tailgating"},
            {"va.PEvent1.Param", "4"}}, 0,
            {{"typename", "zyl.observable.Tailgating"}, {"duration", 4000}}},
        {"line crossing", false, {{"va.LEvent1", "Line Crossing"}}, kLine1,
            {{"typename", "zyl.observable.Presence"}, {"name", "Gate Line Crossing"}}},
        {"intrusion on a line is named line crossing", false, {{"va.LEvent1", "Intrusion"}},
            kLine1, {{"typename", "zyl.observable.Presence"}, {"name", "Gate Line Crossing"}}},
        {"tailgating", false, {{"va.LEvent1", "Tailgating"}, {"va.LEvent1.Param", "3"}},
            kLine1 + 2, {{"typename", "zyl.observable.Tailgating"}, {"duration", 3000}}},
        {"direction violation", false,
            {{"va.LEvent1", "Direction Violation"}, {"va.LEvent1.Direction.Angle", "270"},
                {"va.LEvent1.Direction.Acceptance", "45"}},
            kLine1 + 3, {{"typename", "zyl.observable.Direction"}, {"angle", 270},
                {"anglethreshold", 45}}},
        {"plain direction: parameters, slot 0", false,
            {{"va.LEvent1", "Direction"}, {"va.LEvent1.Direction.Angle", "-10"},
                {"va.LEvent1.Direction.Acceptance", "90"}},
            kLine1, {{"typename", "zyl.observable.Direction"}, {"angle", -10}}},
        {"counting line, width above 100", false,
            {{"va.LEvent1", "Counting Line"}, {"va.LEvent1.Width", "150"},
                {"va.LEvent1.Shadow", "true"}},
            kLine1 + 1, {{"typename", "zyl.observable.Line_Counter"},
                {"calibration_width", 1.0}, {"filter_shadows", true}, {"direction", "both"}}},
        {"counting line, negative width", false,
            {{"va.LEvent1", "Counting Line"}, {"va.LEvent1.Width", "-5"}}, kLine1 + 1,
            {{"calibration_width", 0.0}, {"filter_shadows", false}}},
        {"counting line, right", false,
            {{"va.LEvent1", "Counting Line"}, {"va.LEvent1.Width", "37"}}, kLine1 + 1,
            {{"calibration_width", 0.37}, {"direction", "a"}}, {}, "right"},
        {"counting line, left", false,
            {{"va.LEvent1", "Counting Line"}, {"va.LEvent1.Width", "0"}}, kLine1 + 1,
            {{"direction", "b"}}, {}, "left"},
        {"counting line, absent", false,
            {{"va.LEvent1", "Counting Line"}, {"va.LEvent1.Width", "0"}}, kLine1 + 1,
            {{"direction", "both"}}, {}, "absent"},
        {"counting line, another direction text", false,
            {{"va.LEvent1", "Counting Line"}, {"va.LEvent1.Width", "0"}}, kLine1 + 1,
            {{"typename", "zyl.observable.Line_Counter"}}, {"direction"}, "up"},
    };
    for (const EventCase& c: cases)
    {
        SCOPED_TRACE(c.name);
        resetSim();
        Settings settings = c.settings;
        settings[c.polygon ? "va.Polygon1" : "va.Line1"] =
            figureText("Gate", json::array({{0.1, 0.2}, {0.3, 0.4}}), "#e040fb", c.direction);
        SenderPass pass = sendOnce(settings, c.polygon, true);
        ASSERT_EQ(pass.observableIndexes(), std::set<int>{c.index}) << m_log;

        const json body = pass.observable(c.index);
        expectMembers(body, c.members);
        expectMembers(body, {{"channel", 0}, {"zone", pass.zoneId(c.polygon ? 0 : 10)},
            {"triggers_action", true}, {"dependents", json::array()}});
        expectNoMembers(body, c.absent);

        // Zone first (created and written again), then its event observable.
        const std::vector<std::string> lines = recordedLines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[2], "POST /api/observables.json");
        EXPECT_EQ(pass.newObservables.at(c.index).typename_, c.members.value("typename",
            body.value("typename", "")));
    }
}

TEST_F(FigureSenders, BlocksOfLaterFiguresAndTheChannel)
{
    Settings settings;
    for (int n = 1; n <= 10; ++n)
    {
        settings["va.Polygon" + std::to_string(n)] = figureText("A" + std::to_string(n));
        settings["va.PEvent" + std::to_string(n)] = "Hands Up";
        settings["va.PEvent" + std::to_string(n) + ".HandsUp.Duration"] = "1";
        settings["va.PEvent" + std::to_string(n) + ".HandsUp.Threshold"] = "50";
    }
    SenderPass pass;
    pass.channel = 3;
    printedBy([&] { pass.sendAreas(getterOf(settings)); });
    std::set<int> expected;
    for (int n = 1; n <= 10; ++n)
        expected.insert((n - 1) * 1000 + 10);
    EXPECT_EQ(pass.observableIndexes(), expected);
    EXPECT_EQ(pass.zoneIndexes(), (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    expectMembers(pass.observable(9010), {{"name", "A10 Hands Up"}, {"channel", 3},
        {"zone", pass.zoneId(9)}});
    expectMembers(pass.zone(9), {{"channel", 3}, {"name", "A10"}});
}

//-------------------------------------------------------------------------------------------------
// Filter chains

struct ChainStep
{
    int slot; //< in the figure's block
    const char* typeName;
    json members = json::object();
};

struct ChainCase
{
    const char* name;
    Settings settings; //< for area 2 (block 1000) unless the figure key is given
    std::vector<ChainStep> chain; //< after the event observable, in creation order
    bool polygon = true;
};

/** Expected wiring: every entry reads the one before, the vest and hat the same input, and the
 * And or Or both of them; only the last one triggers. */
void expectChain(const SenderPass& pass, int base, int eventSlot,
    const std::vector<ChainStep>& chain, bool usedByRule)
{
    const json event = pass.observable(base + eventSlot);
    EXPECT_EQ(event["triggers_action"], chain.empty() && !usedByRule) << event.dump();

    int previous = pass.id(base + eventSlot);
    std::vector<int> kept;
    for (size_t k = 0; k < chain.size(); ++k)
    {
        const ChainStep& step = chain[k];
        SCOPED_TRACE(testing::Message() << "chain entry " << k << " slot " << step.slot);
        const json body = pass.observable(base + step.slot);
        expectMembers(body, step.members);
        expectMembers(body, {{"typename", step.typeName}, {"channel", 0},
            {"triggers_action", k + 1 == chain.size() && !usedByRule}});
        const bool accessory = step.slot == 507 || step.slot == 508;
        const bool both = std::any_of(chain.begin(), chain.end(),
            [](const ChainStep& s) { return s.slot == 509 || s.slot == 510; });
        if (step.slot == 509 || step.slot == 510)
        {
            ASSERT_EQ(kept.size(), 2u);
            expectMembers(body, {{"inputa", kept[0]}, {"inputb", kept[1]},
                {"dependents", {kept[0], kept[1]}}});
        }
        else if (step.slot == 501)
        {
            expectMembers(body, {{"increment_inputs", {previous}}, {"dependents", {previous}}});
            expectNoMembers(body, {"input"});
        }
        else
        {
            expectMembers(body, {{"input", previous}, {"dependents", {previous}}});
        }
        const int id = pass.id(base + step.slot);
        if (accessory && both)
            kept.push_back(id);
        else
            previous = id;
    }

    // Nothing else of the block was built.
    std::set<int> expected = {base + eventSlot};
    for (const ChainStep& step: chain)
        expected.insert(base + step.slot);
    EXPECT_EQ(within(pass.observableIndexes(), base, base + 1000), expected);
}

TEST_F(FigureSenders, ChainOfEachFilterCombination)
{
    const std::vector<ChainCase> cases = {
        {"no filter: the event observable triggers", {{"va.PEvent2", "Enter"}}, {}},
        {"DL object tracker classes with their confidence",
            {{"va.tracking.engine", "DL Object Tracker"}, {"va.PEvent2", "Enter"},
                {"va.PEvent2.Dlot.Person", "true"}, {"va.PEvent2.Dlot.Bag", "true"},
                {"va.PEvent2.Confidence.Threshold", "70"}},
            {{502, "zyl.observable.ObjectFilter", {{"filters", {"person", "bag"}},
                {"confidence_threshold", 0.7}, {"name", "Gate Enter"}}}}},
        {"thermal confidence has its own key",
            {{"va.tracking.engine", "DL Thermal Tracker"}, {"va.PEvent2", "Exit"},
                {"va.PEvent2.Dltt.Person", "1"}, {"va.PEvent2.Confidence.Threshold", "10"},
                {"va.PEvent2.Dltt.Confidence.Threshold", "35"}},
            {{502, "zyl.observable.ObjectFilter", {{"filters", {"person"}},
                {"confidence_threshold", 0.35}}}}},
        {"people tracker confidence", {{"va.tracking.engine", "DL People Tracker"},
                {"va.PEvent2.Dlpt.Person", "true"}, {"va.PEvent2.Dlpt.Confidence.Threshold", "90"}},
            {{502, "zyl.observable.ObjectFilter", {{"filters", {"person"}},
                {"confidence_threshold", 0.9}}}}},
        {"smoke and fire confidence", {{"va.tracking.engine", "Smoke Fire Tracker"},
                {"va.PEvent2.Sft.Smoke", "true"}, {"va.PEvent2.Sft.Confidence.Threshold", "50"}},
            {{502, "zyl.observable.ObjectFilter", {{"filters", {"smoke"}},
                {"confidence_threshold", 0.5}}}}},
        {"object tracker: no confidence member",
            {{"va.tracking.engine", "Object Tracker"}, {"va.PEvent2", "Enter"},
                {"va.PEvent2.Ot.Groupofpeople", "true"}},
            {{502, "zyl.observable.ObjectFilter", {{"filters", {"Group Of People"}}}}}},
        {"an engine without object filter ignores the class boxes",
            {{"va.tracking.engine", "QR Code Tracker"}, {"va.PEvent2.Dlot.Person", "true"},
                {"va.PEvent2.Ot.Person", "true"}},
            {}},
        {"colour filter without a colour ticked",
            {{"va.PEvent2", "Enter"}, {"va.PEvent2.Color.Enable", "true"}},
            {{503, "zyl.observable.ColourFilter", {{"filters", json::array()},
                {"name", "Gate Enter"}}}}},
        {"colour filter lists the ticked colours in list order",
            {{"va.PEvent2", "Enter"}, {"va.PEvent2.Color.Enable", "true"},
                {"va.PEvent2.Color.White", "true"}, {"va.PEvent2.Color.Black", "true"},
                {"va.PEvent2.Color.Red", "1"}, {"va.PEvent2.Color.Grey", "false"}},
            {{503, "zyl.observable.ColourFilter", {{"filters", {"Black", "Red", "White"}}}}}},
        {"ticked colours without the enable box build nothing",
            {{"va.PEvent2", "Enter"}, {"va.PEvent2.Color.Red", "true"}}, {}},
        {"absence: not, then continuously",
            {{"va.PEvent2", "Absence"}, {"va.PEvent2.Absence.Interval", "2.5"}},
            {{505, "zyl.observable.Not", {{"name", "Gate Absence"}}},
                {506, "zyl.observable.Continuously", {{"interval", 2500},
                    {"constrain_target", false}, {"name", "Gate Absence"}}}}},
        // 1.001 in double precision times 1000 is just below 1001 (single precision: above).
        {"absence reckons its interval in double precision",
            {{"va.PEvent2", "Absence"}, {"va.PEvent2.Absence.Interval", "1.001"}},
            {{505, "zyl.observable.Not"},
                {506, "zyl.observable.Continuously", {{"interval", 1000}}}}},
        {"vest only ends the chain and triggers",
            {{"va.PEvent2", "Enter"}, {"va.PEvent2.PPE.Vest.Enable", "true"},
                {"va.PEvent2.PPE.Vest.Threshold", "60"}, {"va.PEvent2.PPE.Vest.State", "true"}},
            {{507, "zyl.observable.AccessoryFilter", {{"filter", "high_vis_vest"},
                {"state", "present"}, {"confidence_threshold", 0.6000000238418579}}}}},
        {"hat only, absent state",
            {{"va.PEvent2", "Enter"}, {"va.PEvent2.PPE.Hat.Enable", "true"},
                {"va.PEvent2.PPE.Hat.Threshold", "75"}},
            {{508, "zyl.observable.AccessoryFilter", {{"filter", "hard_hat"},
                {"state", "absent"}, {"confidence_threshold", (double) (75.0f / 100.0f)}}}}},
        {"vest and hat with And",
            {{"va.PEvent2", "Enter"}, {"va.PEvent2.PPE.Vest.Enable", "true"},
                {"va.PEvent2.PPE.Vest.Threshold", "60"}, {"va.PEvent2.PPE.Hat.Enable", "true"},
                {"va.PEvent2.PPE.Hat.Threshold", "60"}, {"va.PEvent2.PPE.Logical.Type", "And"}},
            {{507, "zyl.observable.AccessoryFilter"}, {508, "zyl.observable.AccessoryFilter"},
                {509, "zyl.observable.And", {{"name", "@@LLR|enter|Gate Enter"}}}}},
        {"vest and hat with Or",
            {{"va.PEvent2", "Loitering"}, {"va.PEvent2.PPE.Vest.Enable", "true"},
                {"va.PEvent2.PPE.Vest.Threshold", "60"}, {"va.PEvent2.PPE.Hat.Enable", "true"},
                {"va.PEvent2.PPE.Hat.Threshold", "60"}, {"va.PEvent2.PPE.Logical.Type", "Or"}},
            {{507, "zyl.observable.AccessoryFilter"}, {508, "zyl.observable.AccessoryFilter"},
                {510, "zyl.observable.Or", {{"name", "@@LLR|dwell|Gate Loitering"}}}}},
        {"an unknown event word gives an empty short word in the PPE name",
            {{"va.PEvent2", "Bogus"}, {"va.PEvent2.PPE.Vest.Enable", "true"},
                {"va.PEvent2.PPE.Vest.Threshold", "60"}, {"va.PEvent2.PPE.Hat.Enable", "true"},
                {"va.PEvent2.PPE.Hat.Threshold", "60"}, {"va.PEvent2.PPE.Logical.Type", "and"}},
            {{507, "zyl.observable.AccessoryFilter"}, {508, "zyl.observable.AccessoryFilter"},
                {510, "zyl.observable.Or", {{"name", "@@LLR||Gate Bogus"}}}}},
        {"every filter at once, in chain order",
            {{"va.tracking.engine", "DL Object Tracker"}, {"va.PEvent2", "Absence"},
                {"va.PEvent2.Dlot.Car", "true"}, {"va.PEvent2.Confidence.Threshold", "40"},
                {"va.PEvent2.Color.Enable", "true"}, {"va.PEvent2.Color.Blue", "true"},
                {"va.PEvent2.Absence.Interval", "10"},
                {"va.PEvent2.PPE.Vest.Enable", "true"}, {"va.PEvent2.PPE.Vest.Threshold", "60"},
                {"va.PEvent2.PPE.Hat.Enable", "true"}, {"va.PEvent2.PPE.Hat.Threshold", "60"},
                {"va.PEvent2.PPE.Logical.Type", "And"}},
            {{502, "zyl.observable.ObjectFilter", {{"filters", {"car"}},
                    {"name", "Gate Absence"}}},
                {503, "zyl.observable.ColourFilter", {{"filters", {"Blue"}}}},
                {505, "zyl.observable.Not"},
                {506, "zyl.observable.Continuously", {{"interval", 10000}}},
                {507, "zyl.observable.AccessoryFilter"},
                {508, "zyl.observable.AccessoryFilter"},
                {509, "zyl.observable.And", {{"name", "@@LLR|continuously|Gate Absence"}}}}},
        {"line filters are named with the event word",
            {{"va.LEvent2", "Intrusion"}, {"va.LEvent2.Color.Enable", "true"}},
            {{503, "zyl.observable.ColourFilter", {{"name", "Gate Intrusion"}}}}, false},
    };

    for (const ChainCase& c: cases)
    {
        for (const bool usedByRule: {false, true})
        {
            SCOPED_TRACE(testing::Message() << c.name << (usedByRule ? ", used by a rule" : ""));
            resetSim();
            Settings settings = c.settings;
            settings[c.polygon ? "va.Polygon2" : "va.Line2"] = figureText("Gate");
            const int zoneIndex = c.polygon ? 1 : 11;
            SenderPass pass = sendOnce(settings, c.polygon, true,
                usedByRule ? std::set<int>{zoneIndex} : std::set<int>{});
            EXPECT_FALSE(pass.areasFailed || pass.linesFailed) << m_log;
            const int base = c.polygon ? kArea2 : kLine2;
            const std::string event = settings[c.polygon ? "va.PEvent2" : "va.LEvent2"];
            const int slot = lookupSlot(c.polygon ? ZoneEventIdxMap : LineEventIdxMap, event);
            expectChain(pass, base, slot, c.chain, usedByRule);

            // The run wants exactly what was built.
            std::set<int> wantedZones;
            std::set<int> wantedObservables;
            setting_to_index(wantedZones, wantedObservables, c.polygon, getterOf(settings), true);
            EXPECT_EQ(wantedZones, pass.zoneIndexes());
            EXPECT_EQ(wantedObservables, pass.observableIndexes());

            // Created in chain order, each after what it reads.
            std::vector<std::string> expectedLines = {"POST /api/zones.json",
                "PUT /api/zones/" + std::to_string(pass.zoneId(zoneIndex))};
            for (size_t k = 0; k <= c.chain.size(); ++k)
                expectedLines.push_back("POST /api/observables.json");
            EXPECT_EQ(recordedLines(), expectedLines);
        }
    }
}

TEST_F(FigureSenders, CountingLineBuildsOnlyItsCounter)
{
    const Settings settings = {
        {"va.Line1", figureText("Door", json::array({{0.0, 0.4}, {0.2, 0.8}}))},
        {"va.LEvent1", "Counting Line"},
        {"va.LEvent1.Width", "0"},
        {"va.LEvent1.Counter", "true"},
        // Ignored for a counting line: its chain is at most the Counter.
        {"va.LEvent1.Color.Enable", "true"},
        {"va.LEvent1.PPE.Vest.Enable", "true"},
        {"va.tracking.engine", "DL Object Tracker"},
        {"va.LEvent1.Dlot.Person", "true"},
    };
    SenderPass pass = sendOnce(settings, false, true);
    expectChain(pass, kLine1, 1, {{501, "zyl.observable.Counter", {
        {"name", "Door"},
        {"x", 6553}, //< the centroid (0.1, 0.6), scaled (6553.5) and cut to an integer
        {"y", 39321},
        {"decrement_inputs", json::array()},
        {"occupancy_inputs", json::array()},
    }}}, false);
    expectNoMembers(pass.observable(kLine1 + 501), {"count"});

    // Without the Counter box, the counting line is its event observable alone.
    resetSim();
    Settings withoutCounter = settings;
    withoutCounter.erase("va.LEvent1.Counter");
    SenderPass plain = sendOnce(withoutCounter, false, true);
    EXPECT_EQ(plain.observableIndexes(), std::set<int>{kLine1 + 1});
    EXPECT_EQ(plain.observable(kLine1 + 1)["triggers_action"], true);
}

TEST_F(FigureSenders, CountingLineCounterCarriesItsCountOverOnlyWhenCreatedAnew)
{
    const auto agent = makeAgent();
    {
        const std::lock_guard<std::mutex> lock(agent->m_counts_mutex);
        agent->m_counter_values[kLine1 + 501] = 17;
        agent->m_counter_values[kLine2 + 501] = 99; //< another line's counter
    }
    Settings settings = {
        {"va.Line1", figureText("Door")},
        {"va.LEvent1", "Counting Line"},
        {"va.LEvent1.Width", "0"},
        {"va.LEvent1.Counter", "true"},
    };

    // A first run creates the counter: it starts from the last value seen on the stream.
    SenderPass first;
    first.agent = agent.get();
    first.observablesToAdd = {kLine1 + 1, kLine1 + 501};
    printedBy([&] { first.sendLines(getterOf(settings)); });
    expectMembers(first.observable(kLine1 + 501), {{"count", 17}});

    // The server holds it now and counts on: the next run sends no count, so the server keeps
    // its own, and finds it unchanged.
    {
        const std::lock_guard<std::mutex> lock(agent->m_counts_mutex);
        agent->m_counter_values[kLine1 + 501] = 18;
    }
    sim().clearRequests();
    SenderPass second = first.next(getterOf(settings));
    printedBy([&] { second.sendLines(getterOf(settings)); });
    EXPECT_TRUE(recorded().empty()) << testing::PrintToString(recordedLines());
    EXPECT_EQ(second.id(kLine1 + 501), first.id(kLine1 + 501));

    // A counter never seen on the stream is created without a count.
    resetSim();
    settings["va.Line2"] = figureText("Back door");
    settings["va.LEvent2"] = "Counting Line";
    settings["va.LEvent2.Width"] = "0";
    settings["va.LEvent2.Counter"] = "true";
    {
        const std::lock_guard<std::mutex> lock(agent->m_counts_mutex);
        agent->m_counter_values.clear();
    }
    SenderPass fresh;
    fresh.agent = agent.get();
    fresh.observablesToAdd = {kLine1 + 501, kLine2 + 501};
    printedBy([&] { fresh.sendLines(getterOf(settings)); });
    expectNoMembers(fresh.observable(kLine1 + 501), {"count"});
    expectNoMembers(fresh.observable(kLine2 + 501), {"count"});
}

TEST_F(FigureSenders, CountingLineCounterResetSendsZeroOnEveryRun)
{
    const auto agent = makeAgent();
    {
        const std::lock_guard<std::mutex> lock(agent->m_counts_mutex);
        agent->m_counter_values[kLine1 + 501] = 17;
    }
    const Settings settings = {
        {"va.Line1", figureText("Door")},
        {"va.LEvent1", "Counting Line"},
        {"va.LEvent1.Width", "0"},
        {"va.LEvent1.Counter", "true"},
        {"va.LEvent1.Counter.Reset", "true"},
    };
    SenderPass first;
    first.agent = agent.get();
    first.observablesToAdd = {kLine1 + 501};
    const std::string log = printedBy([&] { first.sendLines(getterOf(settings)); });
    EXPECT_THAT(log, HasSubstr("counter reset:1\n"));
    expectMembers(first.observable(kLine1 + 501), {{"count", 0}});

    SenderPass second = first.next(getterOf(settings));
    const std::string log2 = printedBy([&] { second.sendLines(getterOf(settings)); });
    EXPECT_THAT(log2, HasSubstr("counter reset:1\n"));
}

//-------------------------------------------------------------------------------------------------
// Updates

TEST_F(FigureSenders, SecondPassWithTheServerStateSendsNothing)
{
    const Settings settings = {
        {"va.tracking.engine", "DL Object Tracker"},
        {"va.Polygon1", figureText("Gate")},
        {"va.PEvent1", "Absence"},
        {"va.PEvent1.Absence.Interval", "4"},
        {"va.PEvent1.Dlot.Person", "true"},
        {"va.PEvent1.Confidence.Threshold", "70"},
        {"va.PEvent1.PPE.Vest.Enable", "true"},
        {"va.PEvent1.PPE.Vest.Threshold", "60"},
        {"va.PEvent1.PPE.Hat.Enable", "true"},
        {"va.PEvent1.PPE.Hat.Threshold", "61"},
        {"va.Line3", figureText("Line", json::array({{0.0, 0.5}, {1.0, 0.5}}), "#00ff00", "left")},
        {"va.LEvent3", "Counting Line"},
        {"va.LEvent3.Width", "20"},
        {"va.LEvent3.Counter", "true"},
        {"va.ndPolygon2", figureText("Mask")},
    };
    for (const bool omitDependents: {false, true})
    {
        SCOPED_TRACE(omitDependents ? "without dependents" : "with dependents");
        resetSim();
        SenderPass first;
        first.omitDependents = omitDependents;
        printedBy([&] {
            first.sendAreas(getterOf(settings));
            first.sendLines(getterOf(settings));
            first.sendNdAreas(getterOf(settings));
        });

        sim().clearRequests();
        SenderPass second = first.next(getterOf(settings));
        printedBy([&] {
            second.sendAreas(getterOf(settings));
            second.sendLines(getterOf(settings));
            second.sendNdAreas(getterOf(settings));
        });
        EXPECT_TRUE(recorded().empty()) << testing::PrintToString(recordedLines());
        EXPECT_EQ(second.newZones, first.newZones);
        EXPECT_EQ(second.newObservables, first.newObservables);

        // A changed setting updates exactly the observable that carries it.
        Settings changed = settings;
        changed["va.PEvent1.Absence.Interval"] = "5";
        SenderPass third = second.next(getterOf(changed));
        printedBy([&] { third.sendAreas(getterOf(changed)); });
        EXPECT_EQ(recordedLines(), std::vector<std::string>{
            "PUT /api/observables/" + std::to_string(first.id(506))});
        EXPECT_EQ(third.observable(506)["interval"], 5000);
    }
}

//-------------------------------------------------------------------------------------------------
// Failures

struct BadFigureCase
{
    const char* name;
    Settings settings; //< for area 1; area 2 is always a good one
    bool zoneSent;
    std::vector<std::string> lines; //< expected in the log
};

TEST_F(FigureSenders, ABadFigureFailsOnlyItself)
{
    const auto withFigure = [](const std::string& figure, Settings extra = {})
        {
            extra["va.Polygon1"] = figure;
            return extra;
        };
    const std::string good = figureText("Gate");
    const std::vector<BadFigureCase> cases = {
        {"not JSON", withFigure("{oops"), false, {"json::exception "}},
        {"no label", withFigure(R"({"figure": {"points": [[0, 0]], "color": "#000000"}})"),
            false, {}},
        {"empty points", withFigure(figureText("A", json::array())), false, {}},
        {"a point that is no list", withFigure(figureText("A", json::array({0.1, 0.2}))), false,
            {"json::exception ", "send settings json error\n"}},
        {"a point with one number", withFigure(figureText("A", json::array({{0.1}}))), false,
            {"json::exception ", "send settings json error\n"}},
        {"a point of texts", withFigure(figureText("A", json::array({{"0.1", "0.2"}}))), false,
            {"json::exception ", "send settings json error\n"}},
        {"a point of booleans", withFigure(figureText("A", json::array({{true, false}}))), false,
            {"json::exception ", "send settings json error\n"}},
        {"a point far outside the frame", withFigure(figureText("A", json::array({{1e6, 0.5}}))),
            false, {"json::exception ", "send settings json error\n"}},
        {"a colour that is not a text", withFigure(figureText("A", json::array({{0.1, 0.2}}), 255)),
            false, {"json::exception ", "send settings json error\n"}},
        {"a label that is not a text", withFigure(R"({"label": 7, "figure": {"points": [[0, 0]],)"
            R"( "color": "#000000"}})"), true, {"json::exception ", "send settings json error\n"}},
        {"a threshold that is no number",
            withFigure(good, {{"va.PEvent1", "Loitering"}, {"va.PEvent1.Loitering.Threshold", "abc"}}),
            true, {"va.PEvent1.Loitering.Threshold", "send settings json error\n"}},
        {"a threshold out of range",
            withFigure(good, {{"va.PEvent1", "Stopped"}, {"va.PEvent1.Stopped.Threshold", "9999999"}}),
            true, {"va.PEvent1.Stopped.Threshold", "send settings json error\n"}},
        {"a fall duration whose milliseconds overflow",
            withFigure(good, {{"va.PEvent1", "Fall"}, {"va.PEvent1.Fall.Duration", "3000000"},
                {"va.PEvent1.Fall.Threshold", "50"}}),
            true, {"va.PEvent1.Fall.Duration", "send settings json error\n"}},
        {"an empty angle",
            withFigure(good, {{"va.PEvent1", "Direction"}, {"va.PEvent1.Direction.Acceptance", "5"}}),
            true, {"va.PEvent1.Direction.Angle", "send settings json error\n"}},
        {"a confidence that is no number",
            withFigure(good, {{"va.tracking.engine", "DL Object Tracker"},
                {"va.PEvent1.Dlot.Car", "true"}, {"va.PEvent1.Confidence.Threshold", "high"}}),
            true, {"va.PEvent1.Confidence.Threshold", "send settings json error\n"}},
        {"an absence interval that is no number",
            withFigure(good, {{"va.PEvent1", "Absence"}, {"va.PEvent1.Absence.Interval", "nan"}}),
            true, {"va.PEvent1.Absence.Interval", "send settings json error\n"}},
        {"a hands-up duration out of range",
            withFigure(good, {{"va.PEvent1", "Hands Up"}, {"va.PEvent1.HandsUp.Duration", "1e30"},
                {"va.PEvent1.HandsUp.Threshold", "50"}}),
            true, {"va.PEvent1.HandsUp.Duration", "send settings json error\n"}},
        {"a direction that is not a text",
            {{"va.Line1", figureText("L", json::array({{0.1, 0.1}}), "#000000", 3)},
                {"va.LEvent1", "Counting Line"}, {"va.LEvent1.Width", "0"}},
            true, {"json::exception ", "send settings json error\n"}},
    };

    for (const BadFigureCase& c: cases)
    {
        SCOPED_TRACE(c.name);
        resetSim();
        Settings settings = c.settings;
        const bool line = settings.count("va.Line1") != 0;
        settings[line ? "va.Line2" : "va.Polygon2"] = good;
        settings[line ? "va.LEvent2" : "va.PEvent2"] = "Enter";
        SenderPass pass = sendOnce(settings, !line, true);
        const int first = line ? 10 : 0;
        const int base2 = line ? kLine2 : kArea2;

        // The bad figure gets its zone only when it failed after sending it, and never its
        // event observable; no failure is flagged for it.
        EXPECT_EQ(pass.newZones.count(first), c.zoneSent ? 1u : 0u);
        EXPECT_TRUE(within(pass.observableIndexes(), line ? kLine1 : 0, base2).empty());
        EXPECT_FALSE(pass.areasFailed || pass.linesFailed);
        for (const std::string& expectedLine: c.lines)
            EXPECT_THAT(m_log, HasSubstr(expectedLine));
        if (!c.lines.empty() && c.lines.back() == "send settings json error\n")
        {
            // The figure text is logged again after the error line.
            EXPECT_THAT(m_log, HasSubstr("send settings json error\n" + settings[line ? "va.Line1" : "va.Polygon1"]));
        }

        // The next figure is configured in full.
        EXPECT_EQ(pass.newZones.count(first + 1), 1u);
        EXPECT_EQ(within(pass.observableIndexes(), base2, base2 + 1000),
            std::set<int>{base2 + (line ? 0 : 1)});
    }
}

TEST_F(FigureSenders, EmptyAndAbsentFiguresAreSkippedSilently)
{
    SenderPass pass = sendOnce({{"va.Polygon1", ""}, {"va.Polygon3", figureText("C")}});
    EXPECT_EQ(pass.zoneIndexes(), std::set<int>{2});
    EXPECT_THAT(m_log, Not(HasSubstr("json::exception")));
}

TEST_F(FigureSenders, AFailedZoneFlagsTheKindAndSkipsOnlyItsFigure)
{
    sim().addFault({{"path", "/api/zones.json"}, {"method", "POST"}, {"status", 500},
        {"count", 1}});
    SenderPass pass = sendOnce({
        {"va.Polygon3", figureText("C")},
        {"va.PEvent3", "Enter"},
        {"va.Polygon4", figureText("D")},
        {"va.PEvent4", "Exit"},
        {"va.Polygon10", figureText("J")},
    });
    EXPECT_TRUE(pass.areasFailed);
    EXPECT_EQ(pass.zoneIndexes(), (std::set<int>{3, 9}));
    EXPECT_EQ(pass.observableIndexes(), (std::set<int>{3002, 9000}));
    EXPECT_THAT(m_log, HasSubstr("AddOrUpdateZone error post:500"));

    // The next call of the same kind starts with the flag cleared.
    resetSim();
    printedBy([&] { pass.sendAreas(getterOf({{"va.Polygon1", figureText("A")}})); });
    EXPECT_FALSE(pass.areasFailed);
}

TEST_F(FigureSenders, AFailedEventObservableFlagsTheKindAndDropsItsChain)
{
    sim().addFault({{"path", "/api/observables.json"}, {"method", "POST"}, {"status", 503},
        {"count", 1}});
    SenderPass pass = sendOnce({
        {"va.Line1", figureText("A")},
        {"va.LEvent1.Color.Enable", "true"},
        {"va.Line2", figureText("B")},
        {"va.LEvent2.Color.Enable", "true"},
    }, false, true);
    EXPECT_TRUE(pass.linesFailed);
    EXPECT_EQ(pass.zoneIndexes(), (std::set<int>{10, 11}));
    EXPECT_EQ(pass.observableIndexes(), (std::set<int>{kLine2, kLine2 + 503}));
    int colourFilters = 0;
    for (const Request& r: recorded())
        colourFilters += r.body.is_object() && r.body.value("typename", "") == "zyl.observable.ColourFilter";
    EXPECT_EQ(colourFilters, 1);
}

TEST_F(FigureSenders, AFailedChainEntryIsNotFlaggedAndFeedsTheNextOne)
{
    const Settings settings = {
        {"va.Polygon1", figureText("A")},
        {"va.PEvent1", "Absence"},
        {"va.PEvent1.Absence.Interval", "1"},
    };
    // The first observable POST (the event observable) passes, the second (the Not) fails.
    sim().addFault({{"path", "/api/observables.json"}, {"method", "POST"}, {"delayMs", 1},
        {"count", 1}});
    sim().addFault({{"path", "/api/observables.json"}, {"method", "POST"}, {"status", 500},
        {"count", 1}});
    SenderPass pass = sendOnce(settings);
    EXPECT_FALSE(pass.areasFailed);
    EXPECT_EQ(pass.observableIndexes(), (std::set<int>{0, 506}));
    expectMembers(pass.observable(506), {{"input", -1}, {"dependents", {-1}}});
}

TEST_F(FigureSenders, AggressiveBehaviourIsSentWithoutDependentsWhenEnabled)
{
    SenderPass pass;
    const Settings settings = {
        {"va.aggressive1.enabled", "true"},
        {"va.aggressive1.duration", "2.5"},
        {"va.aggressive1.threshold", "3"},
        {"va.aggressive1.cont_threshold", "4"},
        {"va.aggressive1.name", "Fight"},
    };
    printedBy([&] {
        sendsettingAggressive(nullptr, sim().baseUrl(), "", pass.oldObservables,
            pass.newObservables, getterOf(settings), pass.observablesToAdd, 2, json::object());
    });
    ASSERT_EQ(pass.observableIndexes(), std::set<int>{1000000});
    const std::vector<Request> requests = recorded();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/observables.json");
    expectMembers(requests[0].body, {
        {"typename", "zyl.observable.AggressiveBehaviour"},
        {"channel", 2},
        {"duration", 2500.0},
        {"threshold", 3.0},
        {"continuous_threshold", 4.0},
        {"name", "Fight"},
        {"triggers_action", true},
    });
    expectNoMembers(requests[0].body, {"dependents"});

    // Disabled, or with a number that does not read: nothing is sent.
    for (const Settings& other: {Settings{{"va.aggressive1.enabled", "false"}},
        Settings{{"va.aggressive1.enabled", "true"}, {"va.aggressive1.duration", "x"}}})
    {
        sim().clearRequests();
        SenderPass none;
        printedBy([&] {
            sendsettingAggressive(nullptr, sim().baseUrl(), "", none.oldObservables,
                none.newObservables, getterOf(other), none.observablesToAdd, 2, json::object());
        });
        EXPECT_TRUE(recorded().empty());
        EXPECT_TRUE(none.newObservables.empty());
    }
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
