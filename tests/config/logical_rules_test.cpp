/*
 * Checks how logical rules, JSON texts in the settings, become chained observables on a simulated
 * server. The helpers at the top write figure settings and rule texts, and expected bodies use
 * placeholders that are turned into server ids after a pass has run. The table-driven tests first
 * ask for the wanted indexes and the figures the rules read, then send areas, lines and rules,
 * since a rule needs the ids of its figures. Other tests drive whole agent runs to see that a
 * changed rule settles in a single run, or inject JSON errors and a failed request. Two short
 * tests at the end cover the text helpers without the simulator.
 */
#include "config/logical_rules.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/apply_settings.h"
#include "config/senders_test_support.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using namespace sender_tests;
using testing::HasSubstr;
using testing::Not;

/**
 * The figures that the rules of these tests read. Their chain ends: area 1 its Enter (index 1),
 * area 2 its colour filter (1503), line 1 its crossing (100000), line 2 the Counter of its
 * counting line (101501). Area 5 and 6 are not configured; non-detection area 1 is.
 */
Settings figures()
{
    return {
        {"va.Polygon1", figureText("Area1")},
        {"va.PEvent1", "Enter"},
        {"va.Polygon2", figureText("Area2")},
        {"va.PEvent2", "Intrusion"},
        {"va.PEvent2.Color.Enable", "true"},
        {"va.Line1", figureText("Line1")},
        {"va.LEvent1", "Line Crossing"},
        {"va.Line2", figureText("Line2")},
        {"va.LEvent2", "Counting Line"},
        {"va.LEvent2.Width", "0"},
        {"va.LEvent2.Counter", "true"},
        {"va.ndPolygon1", figureText("Mask")},
    };
}

// Both ids are json rather than strings so that a test can also pass null or a number. The
// threshold is json for the same reason: one case passes the text "5".
json clause(const json& firstId, const json& secondId, bool prev = false,
    const json& threshold = 0)
{
    // The prev member is written even when it is disabled, because a clause without it counts as a
    // JSON error.
    json inputa = {{"prev", {{"enable", prev}, {"threshold", threshold}}}};
    // A null first id leaves the member out altogether. The form with an explicit null id is a
    // separate case, which writes its clause by hand.
    if (!firstId.is_null())
        inputa["id"] = firstId;
    return {{"inputa", inputa}, {"inputb", {{"id", secondId}}}};
}

/** A later clause: its first input is the clause before it. */
json nextClause(const json& secondId, bool prev = false, const json& threshold = 0)
{
    // Passing null drops the first id, and that is what marks the clause as chained to the one
    // before it. Used as the first clause of a rule, it makes the rule build nothing.
    return clause(nullptr, secondId, prev, threshold);
}

/** A rule document; clauses is the "clauses" member as it is (an array or an object). */
std::string ruleOf(const json& clauses, const json& extra = json::object(),
    const std::string& label = "R")
{
    json document = {{"label", label}, {"clauses", clauses}};
    // Extra members are added after the two basic ones, so an extra named "label" or "clauses"
    // would replace the basic member.
    for (const auto& [key, value]: extra.items())
        document[key] = value;
    return document.dump();
}

// Takes the clauses as a list and writes them as a JSON array in the given order, which is the
// order of the chain. A test that wants the clauses as an object calls ruleOf directly.
std::string rule(const std::vector<json>& clauses, const json& extra = json::object(),
    const std::string& label = "R")
{
    // Starting from an explicit array keeps the member an array even if no clause is given; a
    // default json would be null.
    json array = json::array();
    for (const json& c: clauses)
        array.push_back(c);
    return ruleOf(array, extra, label);
}

/**
 * Replaces the placeholders of expected bodies by server ids: "$A<k>" and "$L<k>" the chain end
 * of area or line k in this pass, "$<index>" the observable at that index.
 */
json resolve(const json& value, const SenderPass& pass)
{
    // Works only after the pass has sent its observables, since the ids do not exist before.
    // Strings that are not placeholders, such as names and type names, come back unchanged.
    if (value.is_string())
    {
        const std::string text = value.get<std::string>();
        // The length test comes first, so that neither an empty text nor a lone "$" is read past
        // its end.
        if (text.size() < 2 || text[0] != '$')
            return value;
        if (text[1] == 'A' || text[1] == 'L')
        {
            const int k = std::stoi(text.substr(2));
            // Converts the 1-based number to a zone index, where areas start at 0 and lines at 10:
            // "$A2" gives 1 and "$L1" gives 10. The lookup then finds the observable at the end of
            // that figure's chain, so a case need not know which filters the figure has.
            const int group = text[1] == 'A' ? k - 1 : k + 9;
            return pass.id(getactual_obidx_from_zoneidx(pass.newObservables, group));
        }
        // The number is an observable index, not a server id: "$300001" becomes whatever id the
        // server gave to the And at 300001.
        return pass.id(std::stoi(text.substr(1)));
    }
    if (value.is_array() || value.is_object())
    {
        // Works on a copy, so the table of cases keeps its placeholders. Only the values of an
        // object are resolved, its keys stay as they are.
        json result = value;
        for (auto it = result.begin(); it != result.end(); ++it)
            *it = resolve(*it, pass);
        return result;
    }
    // Numbers, booleans and null hold no placeholder.
    return value;
}

// One observable expected on the server. The members are a selection: a case names those that
// matter to it and leaves the rest unchecked.
struct Built
{
    int index;
    json members;
    // Members that the body must not have at all, for instance a confidence threshold under a
    // tracker that takes none.
    std::vector<std::string> absent = {};
};

// One row of the table. Expected indexes and zones are compared as whole sets, so a surplus
// observable fails a case just as a missing one does.
struct RuleCase
{
    const char* name;
    Settings settings; //< rules and the tracking engine, over figures()
    std::set<int> wanted; //< logical-rule indexes
    std::set<int> ruleZones;
    std::vector<Built> built;
    // Each entry must occur somewhere in the captured output; other output is allowed and the
    // order is not checked.
    std::vector<std::string> log = {};
};

constexpr const char* kAnd = "zyl.observable.And";

class LogicalRules: public testing::Test
{
protected:
    // Tests that loop over cases call resetSim again for each case, because this runs only once
    // per test.
    void SetUp() override { resetSim(); }
};

// Runs every case through the wanted sets, a first pass and a repeated pass. The two functions
// read the rules separately, so the test holds them to the same result: an index that is wanted
// but not built, or built but not wanted, fails.
TEST_F(LogicalRules, RulesAreWantedAndBuiltClauseByClause)
{
    // Rule n starts at 300000 + (n - 1) * 1000. Counting clauses from 0, clause k has its Previous
    // at offset 2k and its And at 2k + 1; the object filter sits at 502 and the colour filter at
    // 503. The second clause of rule 1 thus uses 300002 and 300003, and the first And of rule 3 is
    // 302001. The observables form one chain, and only its last element triggers. If a later
    // clause cannot be built, the And before it stays but does not trigger, as it is not the last
    // clause of the rule.
    const std::vector<RuleCase> cases = {
        {"one clause: an area and a line",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")})}},
            {300001}, {0, 10},
            {{300001, {{"typename", kAnd}, {"inputa", "$A1"}, {"inputb", "$L1"},
                {"dependents", {"$A1", "$L1"}}, {"name", "R Logical Rule"},
                {"triggers_action", true}, {"constrain_target", true}, {"channel", 0}}}},
            {"setting_to_indexLR: 0,0,va.Polygon1,va.Line1 idx:0,10\n",
                "logical rule clauses size:1\n"}},
        {"a Previous in front of the first input",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1", true, 5)})}},
            {300000, 300001}, {0, 10},
            {{300000, {{"typename", "zyl.observable.Previous"}, {"interval", 5000},
                    {"input", "$A1"}, {"dependents", {"$A1"}}, {"name", "Previous"},
                    {"triggers_action", false}, {"constrain_target", true}, {"channel", 0}}},
                {300001, {{"inputa", "$300000"}, {"inputb", "$L1"},
                    {"dependents", {"$300000", "$L1"}}, {"triggers_action", true}}}},
            {"setting_to_indexLR: 5,1,va.Polygon1,va.Line1 idx:0,10\n"}},
        {"a fraction of the Previous threshold is cut off",
            {{"va.LogicalRule1", rule({clause("va.Line1", "va.Polygon1", true, 2.7)})}},
            {300000, 300001}, {0, 10},
            {{300000, {{"interval", 2000}, {"input", "$L1"}}},
                {300001, {{"inputa", "$300000"}, {"inputb", "$A1"}}}}},
        {"a figure combined with itself is read once",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Polygon1")})}},
            {300001}, {0},
            {{300001, {{"inputa", "$A1"}, {"inputb", "$A1"}, {"dependents", {"$A1"}}}}}},
        {"rule 3 has its own block",
            {{"va.LogicalRule3", rule({clause("va.Polygon1", "va.Line1")})}},
            {302001}, {0, 10}, {{302001, {{"typename", kAnd}, {"triggers_action", true}}}}},
        {"a chain end behind filters and a counter",
            {{"va.LogicalRule1", rule({clause("va.Line2", "va.Polygon2")})}},
            {300001}, {1, 11},
            {{300001, {{"inputa", "$101501"}, {"inputb", "$1503"}}}}},
        {"a second clause reads the first And",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1"),
                nextClause("va.Polygon2", true, 3)})}},
            {300001, 300002, 300003}, {0, 1, 10},
            {{300001, {{"triggers_action", false}}},
                {300002, {{"interval", 3000}, {"input", "$300001"}}},
                {300003, {{"inputa", "$300002"}, {"inputb", "$A2"}, {"triggers_action", true}}}},
            {"setting_to_indexLR: 3,1,null,va.Polygon2 idx:0,1\n", "logical rule clauses size:2\n"}},
        {"a second clause whose first id is null",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1"),
                {{"inputa", {{"id", nullptr}, {"prev", {{"enable", false}, {"threshold", 0}}}}},
                    {"inputb", {{"id", "va.Polygon2"}}}}})}},
            {300001, 300003}, {0, 1, 10},
            {{300001, {{"triggers_action", false}}},
                {300003, {{"inputa", "$300001"}, {"inputb", "$A2"}, {"triggers_action", true}}}}},
        {"clauses given as an object are taken in key order",
            {{"va.LogicalRule1", ruleOf(json::object({{"b", nextClause("va.Polygon2")},
                {"a", clause("va.Polygon1", "va.Line1")}}))}},
            {300001, 300003}, {0, 1, 10},
            {{300001, {{"inputa", "$A1"}, {"inputb", "$L1"}}},
                {300003, {{"inputa", "$300001"}, {"inputb", "$A2"}}}}},
        {"a later clause with a first input ends the chain",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1"),
                clause("va.Polygon2", "va.Line1"), nextClause("va.Polygon2")})}},
            {300001}, {0, 10},
            // Not the rule's last clause, so this And does not trigger.
            {{300001, {{"triggers_action", false}}}},
            {"first logical rule must have input\n"}},
        {"a first clause without a first input builds nothing",
            {{"va.LogicalRule1", rule({nextClause("va.Line1")})}}, {}, {}, {},
            {"first logical rule must have input\n"}},
        {"a first input that is a non-detection area",
            {{"va.LogicalRule1", rule({clause("va.ndPolygon1", "va.Line1")})}}, {}, {}, {},
            {"logical rule inpute error:-1 10\n"}},
        {"a second input that is no figure key",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line11")})}}, {}, {}, {},
            {"logical rule inpute error:0 -1\n"}},
        {"a second input that this run does not configure: neither wanted nor built",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Polygon5", true, 2)})}},
            {}, {}, {},
            {"!!!Error:No obserable input for the second Logical Rule of 0!!\n"}},
        {"a first input that this run does not configure",
            {{"va.LogicalRule1", rule({clause("va.Polygon6", "va.Line1")})}},
            {}, {}, {},
            {"!!!Error:No zone input for the first Logical Rule !!\n"}},
        {"a later clause's input that this run does not configure ends the chain there",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1"),
                nextClause("va.Line5", true, 1), nextClause("va.Polygon2")})}},
            {300001}, {0, 10}, {{300001, {{"triggers_action", false}}}},
            {"!!!Error:No obserable input for the second Logical Rule of 1!!\n"}},
        {"an object filter under the DL object tracker",
            {{"va.tracking.engine", "DL Object Tracker"},
                {"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                    {{"filter", {{"type", "dlot"}, {"class", "Person,Car"},
                        {"confidence_threshold", 60}}}})}},
            {300001, 300502}, {0, 10},
            {{300001, {{"triggers_action", false}}},
                {300502, {{"typename", "zyl.observable.ObjectFilter"},
                    {"filters", {"Person", "Car"}}, {"confidence_threshold", 0.6},
                    {"input", "$300001"}, {"dependents", {"$300001"}},
                    {"name", "R Logical Rule"}, {"triggers_action", true}, {"channel", 0}}}}},
        {"an object filter without confidence",
            {{"va.tracking.engine", "DL Thermal Tracker"},
                {"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                    {{"filter", {{"type", "dltt"}, {"class", "Person"}}}})}},
            {300001, 300502}, {0, 10},
            {{300502, {{"filters", {"Person"}}, {"confidence_threshold", 0.7}}}}},
        {"an object filter under the object tracker has no confidence",
            {{"va.tracking.engine", "Object Tracker"},
                {"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                    {{"filter", {{"type", "ot"}, {"class", "Person, Car"},
                        {"confidence_threshold", 60}}}})}},
            {300001, 300502}, {0, 10},
            {{300502, {{"filters", {"Person", " Car"}}}, {"confidence_threshold"}}}},
        {"an object filter under the people tracker has no classes",
            {{"va.tracking.engine", "DL People Tracker"},
                {"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                    {{"filter", {{"type", "dlf"}, {"class", "Person"}}}})}},
            {300001, 300502}, {0, 10},
            {{300502, {{"filters", json::array()}}, {"confidence_threshold"}}}},
        {"the class none builds no object filter",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                {{"filter", {{"type", "dlot"}, {"class", "none"}}}})}},
            {300001}, {0, 10}, {{300001, {{"triggers_action", true}}}}},
        {"a filter type without an object filter builds none, and the And triggers",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                {{"filter", {{"type", "xyz"}, {"class", "Person"}}}})}},
            {300001}, {0, 10}, {{300001, {{"triggers_action", true}}}}},
        {"a filter without a class builds none",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                {{"filter", {{"type", "dlot"}}}})}},
            {300001}, {0, 10}, {{300001, {{"triggers_action", true}}}}},
        {"a colour filter behind the object filter",
            {{"va.tracking.engine", "DL Object Tracker"},
                {"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                    {{"filter", {{"type", "dlot"}, {"class", "Car"}}},
                        {"color_filter", {"Red", "Blue"}}})}},
            {300001, 300502, 300503}, {0, 10},
            {{300001, {{"triggers_action", false}}},
                {300502, {{"triggers_action", false}}},
                {300503, {{"typename", "zyl.observable.ColourFilter"},
                    {"filters", {"Red", "Blue"}}, {"input", "$300502"},
                    {"dependents", {"$300502"}}, {"name", "R Logical Rule"},
                    {"triggers_action", true}}}}},
        {"a colour filter alone reads the last And",
            {{"va.LogicalRule2", rule({clause("va.Polygon1", "va.Line1")},
                {{"color_filter", {{"any", "value"}}}})}},
            {301001, 301503}, {0, 10},
            {{301001, {{"triggers_action", false}}},
                {301503, {{"filters", {{"any", "value"}}}, {"input", "$301001"}}}}},
        {"a null colour filter counts as none",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                {{"color_filter", nullptr}})}},
            {300001}, {0, 10}, {{300001, {{"triggers_action", true}}}}},
        {"an empty colour filter counts as none",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1")},
                {{"color_filter", json::array()}})},
                {"va.LogicalRule2", rule({clause("va.Polygon1", "va.Line1")},
                    {{"color_filter", json::object()}})}},
            {300001, 301001}, {0, 10},
            {{300001, {{"triggers_action", true}}}, {301001, {{"triggers_action", true}}}}},
        {"a rule whose first clause is not chained has no output to filter",
            {{"va.tracking.engine", "DL Object Tracker"},
                {"va.LogicalRule1", rule({nextClause("va.Line1")},
                    {{"filter", {{"type", "dlot"}, {"class", "Car"}}}, {"color_filter", {"Red"}}})},
                {"va.LogicalRule2", rule({clause("va.Polygon1", "va.Line7")},
                    {{"color_filter", {"Red"}}})}},
            {}, {}, {}, {"first logical rule must have input\n"}},
        {"filters of a rule whose later clause stopped read its output so far",
            {{"va.LogicalRule1", rule({clause("va.Polygon1", "va.Line1"), nextClause("va.Line8")},
                {{"color_filter", {"Red"}}})}},
            {300001, 300503}, {0, 10},
            {{300001, {{"triggers_action", false}}},
                {300503, {{"input", "$300001"}, {"dependents", {"$300001"}}}}}},
        {"ten rules",
            [] {
                // A function called on the spot, since the ten keys are made in a loop and cannot
                // be written as one initializer.
                Settings rules;
                // The last rule, n = 10, has its And at 300000 + 9 * 1000 + 1 = 309001. Its key
                // has two digits, so the case also covers reading a number of that length.
                for (int n = 1; n <= 10; ++n)
                {
                    rules["va.LogicalRule" + std::to_string(n)] =
                        rule({clause("va.Polygon1", "va.Line1")}, json::object(),
                            "Rule " + std::to_string(n));
                }
                return rules;
            }(),
            {300001, 301001, 302001, 303001, 304001, 305001, 306001, 307001, 308001, 309001},
            {0, 10}, {{309001, {{"name", "Rule 10 Logical Rule"}}}}},
        {"not a rule: skipped without a message",
            {{"va.LogicalRule1", R"({"label": "no clauses"})"},
                {"va.LogicalRule2", "[1, 2]"}, {"va.LogicalRule3", "\"text\""}},
            {}, {}, {}},
    };

    for (const RuleCase& c: cases)
    {
        SCOPED_TRACE(c.name);
        // Each case needs a server without observables, or those of the case before would show up
        // in its results.
        resetSim();
        Settings settings = figures();
        // Settings of the case win over the figures of the same key.
        for (const auto& [key, value]: c.settings)
            settings[key] = value;
        const SettingGetter getter = getterOf(settings);

        WantedSets wanted;
        SenderPass pass;
        // One capture spans both steps, so an expected line may come from either of them.
        const std::string log = printedBy([&] {
            wanted = wantedSetsOf(getter);
            // Has to be set before sending: the pass needs to know which figures feed a rule,
            // because those must be created without an action of their own.
            pass.ruleZones = wanted.ruleZones;
            pass.sendAll(getter);
        });
        // The figures have wanted indexes too, so the comparison is narrowed to the range of the
        // rules.
        EXPECT_EQ(within(wanted.observables, 300000, 400000), c.wanted);
        EXPECT_EQ(wanted.ruleZones, c.ruleZones);
        EXPECT_FALSE(pass.rulesFailed);
        // That text marks a JSON error that was caught. The texts that are no rules are valid JSON
        // of the wrong shape, so they too must be turned away before anything throws.
        EXPECT_THAT(log, Not(HasSubstr("json::exception")));
        for (const std::string& line: c.log)
            EXPECT_THAT(log, HasSubstr(line));

        // What is built is what is wanted.
        EXPECT_EQ(within(pass.observableIndexes(), 300000, 400000), c.wanted);
        for (const Built& b: c.built)
        {
            SCOPED_TRACE(testing::Message() << "index " << b.index);
            const json body = pass.observable(b.index);
            // The placeholders are resolved here rather than in the table, because the ids are
            // known only now.
            expectMembers(body, resolve(b.members, pass));
            expectNoMembers(body, b.absent);
        }

        // A figure that a rule reads triggers no action of its own.
        for (const int zoneIndex: c.ruleZones)
        {
            if (pass.newZones.count(zoneIndex) == 0)
                continue;
            // The tens digit tells areas (0) from lines (1), and the units digit is the figure
            // within its kind. Zone 11, the second line, gives 100000 + 1 * 1000 = 101000, so the
            // range starting there takes in its Counter at 101501. The whole chain is checked, not
            // just its end.
            const int band = zoneIndex / 10;
            const int first = band * 100000 + (zoneIndex % 10) * 1000;
            for (const int index: within(pass.observableIndexes(), first, first + 1000))
                EXPECT_EQ(pass.observable(index)["triggers_action"], false) << index;
        }

        // The same settings once more, with the server's state fed back: nothing is sent.
        sim().clearRequests();
        // The request record was emptied just before, so what is recorded from here on belongs to
        // the repeated pass.
        SenderPass second = pass.next(getter);
        printedBy([&] { second.sendAll(getter); });
        EXPECT_TRUE(recorded().empty()) << testing::PrintToString(recordedLines());
        // The ids must be the same as well: observables deleted and created again would come back
        // under other ids.
        EXPECT_EQ(second.newObservables, pass.newObservables);
    }
}

/** One whole configuration run of the agent on channel 0 of the simulator; what it printed. */
std::string runOnChannel(DeviceAgent& agent, const Settings& settings)
{
    // Points at the simulator's own port. The same values are stored in the agent below, so that
    // the agent and the target name the same channel.
    const ChannelTarget target{0, sim().webPort(), "127.0.0.1"};
    {
        // The agent holds the channel, as after an opening on its stream connection.
        const std::lock_guard<std::mutex> lock(agent.m_channel_mutex);
        // These members are written under the channel mutex. The enclosing block ends before the
        // run starts, so this function does not hold the lock while the settings are applied.
        agent.m_channel = target.channel;
        agent.m_rest_port = target.restPort;
        agent.m_channel_connection = target.connection;
        agent.m_channel_open = true;
    }
    return printedBy(
        [&] { ApplyChannelSettings(settings, "device-1", "Camera 1", nullptr, agent, target); });
}

// Drops the records and keeps the keys, so that the agent's memory can be compared with a set of
// expected indexes.
std::set<int> indexesOf(const std::map<int, ObservableRecord>& observables)
{
    std::set<int> indexes;
    for (const auto& [index, record]: observables)
        indexes.insert(index);
    return indexes;
}

/** The server ids of the channel's observables as the server holds them. */
std::set<int> serverObservableIds()
{
    std::set<int> ids;
    // Kept in a variable because the loop refers into it; iterating over a member of a temporary
    // document would outlive the document.
    const json api = sim().api();
    for (const auto& [key, observable]: api["observables"].items())
    {
        // An observable without a channel member gets -1 and is not counted for channel 0. The
        // server's keys are the ids written as text.
        if (observable.value("channel", -1) == 0)
            ids.insert(std::stoi(key));
    }
    return ids;
}

// A clause loses an input in each way a figure can go. The run that sees it removes what it no
// longer builds of the rule and keeps the rest; the next run with the same settings finds the
// channel as that run left it and sends nothing but its read of the server.
TEST_F(LogicalRules, ARunAfterAClauseLosesAnInputLeavesNothingForTheNextRun)
{
    // The figure is still there but has no points, which is a different loss from a figure object
    // without members or a null figure.
    const std::string emptiedArea = R"({"figure":{"color":"#e040fb","points":[]},"label":"Area1"})";
    struct Loss
    {
        const char* what;
        const char* key;
        // The text that replaces the setting between the first and the second run.
        std::string value;
        bool firstClauseStays; //< only the later clause loses its input
    };
    const Loss losses[] = {
        {"the first input deleted", "va.Polygon1", "", false},
        {"the first input emptied", "va.Polygon1", emptiedArea, false},
        {"the first input without a figure", "va.Polygon1", R"({"figure":{},"label":"Area1"})",
            false},
        {"the second input deleted", "va.Line1", "", false},
        {"the second input emptied", "va.Line1",
            R"({"figure":{"color":"#e040fb","points":[]},"label":"Line1"})", false},
        {"the second input without a figure", "va.Line1", R"({"figure":null,"label":"Line1"})",
            false},
        {"the second input no longer JSON", "va.Line1", R"({"label": "Line1", "figure")", false},
        {"the later clause's input deleted", "va.Polygon2", "", true},
        {"the later clause's input emptied", "va.Polygon2", emptiedArea, true},
    };
    // Every loss is combined with and without a Previous and with and without a colour filter, so
    // 9 losses make 36 combinations.
    for (const Loss& loss: losses)
    {
        for (const bool prev: {false, true})
        {
            for (const bool colourFilter: {false, true})
            {
                SCOPED_TRACE(testing::Message() << loss.what << (prev ? ", with" : ", without")
                    << " prev" << (colourFilter ? ", with a colour filter" : ""));
                resetSim();
                Settings before = figures();
                // With prev, both clauses get a Previous, with thresholds 2 and 1, so removing a
                // clause must remove two observables instead of one.
                before["va.LogicalRule1"] = rule(
                    {clause("va.Polygon1", "va.Line1", prev, 2), nextClause("va.Polygon2", prev, 1)},
                    colourFilter ? json{{"color_filter", {"Red"}}} : json::object());
                Settings after = before;
                // A single setting differs between the runs. The rule's own text stays the same,
                // so the agent has to notice the change through the figure that the rule refers
                // to.
                after[loss.key] = loss.value;

                std::set<int> rulesBefore = {300001, 300003};
                std::set<int> rulesAfter;
                // If the first clause loses an input, nothing of the rule can stay, because the
                // later clause reads the And of the first. If only the later clause loses its
                // input, the first And remains. With a Previous and a colour filter, five indexes
                // then shrink to 300000, 300001 and 300503.
                if (loss.firstClauseStays)
                    rulesAfter.insert(300001);
                if (prev)
                {
                    rulesBefore.insert({300000, 300002});
                    if (loss.firstClauseStays)
                        rulesAfter.insert(300000);
                }
                if (colourFilter)
                {
                    rulesBefore.insert(300503);
                    if (loss.firstClauseStays)
                        rulesAfter.insert(300503); //< a rule without a clause has no output
                }

                // A new agent per combination remembers no ids, which matches the simulator that
                // was just reset.
                const auto agent = makeAgent();
                runOnChannel(*agent, before);
                // The steps below mean nothing from a wrong starting point, so this is an
                // assertion that leaves the test, along with the remaining combinations.
                ASSERT_EQ(within(indexesOf(agent->m_observable_ids), 300000, 400000), rulesBefore);

                const std::string lossLog = runOnChannel(*agent, after);
                // Clearing the channel and building it anew could end with the same indexes, so
                // the output has to show that the run did not go that way.
                EXPECT_THAT(lossLog, Not(HasSubstr("clear all zones and observables")));
                // What the run wants is what it built, and the server holds what the agent
                // remembers.
                WantedSets wantedAfter;
                // The wanted sets are worked out apart from the run; the capture here only keeps
                // their messages out of the test output.
                printedBy([&] { wantedAfter = wantedSetsOf(getterOf(after)); });
                // Compares all indexes of the channel, figures included, not only those of the
                // rules.
                EXPECT_EQ(indexesOf(agent->m_observable_ids), wantedAfter.observables);
                EXPECT_EQ(within(indexesOf(agent->m_observable_ids), 300000, 400000), rulesAfter);
                std::set<int> remembered;
                for (const auto& [index, record]: agent->m_observable_ids)
                    remembered.insert(record.id);
                // Compared by server id in both directions: an observable left behind on the
                // server fails, and so does a record for one that no longer exists there.
                EXPECT_EQ(serverObservableIds(), remembered);
                // The figures of the clauses left are the rule's; the others trigger themselves.
                EXPECT_EQ(wantedAfter.ruleZones,
                    (loss.firstClauseStays ? std::set<int>{0, 10} : std::set<int>()));

                sim().clearRequests();
                // Copies taken before the third run, so that its effect on the agent's memory can
                // be seen afterwards.
                const auto zones = agent->m_zone_ids;
                const auto observables = agent->m_observable_ids;
                const std::string log = runOnChannel(*agent, after);
                // Exactly one request is expected, the read of the server's state. Any create,
                // change or delete would mean that the second run left work undone.
                EXPECT_EQ(recordedLines(), std::vector<std::string>{"GET /api.json"}) << log;
                EXPECT_EQ(agent->m_zone_ids, zones);
                EXPECT_EQ(agent->m_observable_ids, observables);
            }
        }
    }
}

// Puts a faulty rule in front of a sound one and checks that the error is reported for the first
// and does not reach the second.
TEST_F(LogicalRules, AJsonErrorEndsOnlyItsRule)
{
    struct Case { const char* name; std::string text; };
    // The first text fails on parsing. The others are objects with a label and clauses and fail
    // later, at a member of the wrong type or a missing one. The text threshold fails although its
    // prev is disabled. In the last case the interval is 1000 times the threshold, so 3000000
    // would give 3000000000, above the 2147483647 that a 32-bit int can hold.
    const Case cases[] = {
        {"not JSON", "{\"label\": "},
        {"a label that is not a text", json{{"label", 42},
            {"clauses", json::array({clause("va.Polygon1", "va.Line1")})}}.dump()},
        {"a clause without prev", json{{"label", "R"}, {"clauses",
            json::array({{{"inputa", {{"id", "va.Polygon1"}}}, {"inputb", {{"id", "va.Line1"}}}}})}}
            .dump()},
        {"a threshold that is a text",
            rule({clause("va.Polygon1", "va.Line1", false, "5")})},
        {"an enable that is a number",
            [] {
                // Changed after the fact because clause takes the flag as a bool and would turn a
                // 1 into true.
                json c = clause("va.Polygon1", "va.Line1");
                c["inputa"]["prev"]["enable"] = 1;
                return rule({c});
            }()},
        {"a second input without a text id", rule({clause("va.Polygon1", 10)})},
        {"a clause that is a number", rule({json(5)})},
        {"a class that is not a text", rule({clause("va.Polygon1", "va.Line1")},
            {{"filter", {{"type", "dlot"}, {"class", {"Person"}}}}})},
        {"a type that is not a text", rule({clause("va.Polygon1", "va.Line1")},
            {{"filter", {{"type", 1}, {"class", "Person"}}}})},
        {"a Previous interval that overflows",
            rule({clause("va.Polygon1", "va.Line1", true, 3000000)})},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        resetSim();
        Settings settings = figures();
        settings["va.tracking.engine"] = "DL Object Tracker";
        settings["va.LogicalRule4"] = c.text;
        // Rule 5 is read after rule 4, so an error that ended the whole loop instead of one rule
        // would lose its And at 304001.
        settings["va.LogicalRule5"] = rule({clause("va.Polygon1", "va.Line1")});
        const SettingGetter getter = getterOf(settings);

        WantedSets wanted;
        SenderPass pass;
        const std::string log = printedBy([&] {
            wanted = wantedSetsOf(getter);
            pass.ruleZones = wanted.ruleZones;
            pass.sendAll(getter);
        });

        // One line from each of the two functions, naming the rule's key; nothing of rule 4
        // is wanted or built, and rule 5 is unaffected.
        size_t lines = 0;
        // Counts the occurrences by searching on from one character after the last hit.
        for (size_t at = log.find("json::exception"); at != std::string::npos;
            at = log.find("json::exception", at + 1))
        {
            ++lines;
            // If the output ends without a line break, end is npos and the substring simply runs
            // to the end of the text.
            const size_t end = log.find('\n', at);
            // The message must close with the key of the faulty rule, so that the log tells which
            // setting to correct.
            EXPECT_THAT(log.substr(at, end - at), testing::EndsWith(" :va.LogicalRule4:"));
        }
        // One report comes from collecting the wanted sets and one from sending, as each parses
        // the rule for itself.
        EXPECT_EQ(lines, 2u) << log;
        EXPECT_EQ(within(wanted.observables, 300000, 400000), std::set<int>{304001});
        EXPECT_EQ(within(pass.observableIndexes(), 300000, 400000), std::set<int>{304001});
    }
}

// Lets the first observable of a rule fail on the server and checks that the rest of the rule is
// still sent.
TEST_F(LogicalRules, FailedRequestsGiveMinusOneAsInputAndRaiseNoFailure)
{
    const Settings settings = [] {
        Settings s = figures();
        s["va.LogicalRule1"] = rule({clause("va.Polygon1", "va.Line1", true, 1)},
            {{"color_filter", {"Red"}}});
        return s;
    }();
    SenderPass pass;
    // Areas and lines are sent before the fault is set up. The fault hits a single POST to the
    // observables, and after this step the first such POST is the Previous of the rule; with
    // sendAll it would hit a figure instead.
    printedBy([&] {
        pass.ruleZones = wantedSetsOf(getterOf(settings)).ruleZones;
        pass.sendAreas(getterOf(settings));
        pass.sendLines(getterOf(settings));
    });
    // The Previous fails; the And reads -1 in its place, and the colour filter still follows.
    sim().addFault({{"path", "/api/observables.json"}, {"method", "POST"}, {"status", 500},
        {"count", 1}});
    // Set by hand beforehand, so that finding it false afterwards shows that sendRules itself
    // resets it.
    pass.rulesFailed = true;
    printedBy([&] { pass.sendRules(getterOf(settings)); });
    EXPECT_FALSE(pass.rulesFailed); //< cleared on entry, never set
    // The failed Previous at 300000 gets no entry, while the And and the colour filter behind it
    // do.
    EXPECT_EQ(within(pass.observableIndexes(), 300000, 400000), (std::set<int>{300001, 300503}));
    // The -1 stands in both places where the id of the Previous would be, the first input and the
    // dependents. The line's id is unaffected.
    expectMembers(pass.observable(300001), {{"inputa", -1}, {"dependents", {-1,
        pass.id(100000)}}});
    expectMembers(pass.observable(300503), {{"input", pass.id(300001)}});
}

TEST(LogicalRuleText, IsValidLR)
{
    struct Case { json value; bool valid; };
    // Only an object that has both members passes, whatever their types; a wrong type comes out
    // later as a JSON error. The array holds both words as elements, which does not make them
    // members.
    const Case cases[] = {
        {{{"label", "a"}, {"clauses", json::array()}}, true},
        {{{"label", 1}, {"clauses", nullptr}}, true}, //< of any type
        {{{"label", "a"}}, false},
        {{{"clauses", json::array()}}, false},
        {json::array({"label", "clauses"}), false},
        {nullptr, false},
    };
    for (const Case& c: cases)
        EXPECT_EQ(isValidLR(c.value), c.valid) << c.value.dump();
}

TEST(LogicalRuleText, CommaSeparatedFields)
{
    struct Case { std::string text; std::vector<std::string> fields; };
    // Spaces are kept, and empty fields at the start or in the middle count. An empty piece after
    // the last comma does not: "," gives one empty field and "a,b,," gives three fields, not four.
    const Case cases[] = {
        {"Person,Car", {"Person", "Car"}},
        {"Person, Car", {"Person", " Car"}},
        {",a,,b,", {"", "a", "", "b"}},
        {"", {}},
        {",", {""}},
        {"single", {"single"}},
        {"a,b,,", {"a", "b", ""}},
    };
    for (const Case& c: cases)
    {
        // The vector starts with an entry of its own to show that the function appends and does
        // not clear what the caller passes in.
        std::vector<std::string> out = {"kept"};
        commastr_to_vector(c.text, out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(out, expected) << '"' << c.text << '"';
    }
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
