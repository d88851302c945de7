/*
 * Runs counter settings through a sender pass against a simulated server, then checks the requests
 * and the state left in the agent. Counter n has the index 400000 + (n - 1) * 1000, and its input
 * lists name areas, lines and rules, which are resolved to the server ids of observables from the
 * same pass. A first run is sendOnce(); later runs come from pass.next(), which builds on what the
 * server already holds. Two maps in the agent, accessed here under m_counts_mutex, connect it with
 * the pass: remembered counts go in, visibility comes out.
 */
#include "config/counters.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/senders_test_support.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using namespace sender_tests;
using testing::HasSubstr;

/**
 * What the counters of these tests read: area 1 (chain end: its Enter, index 1), line 1 (its
 * crossing, 100000), line 2 (its colour filter, 101503) and logical rule 2 (its object filter,
 * 301502). Area 3 is not configured.
 */
Settings inputs()
{
    const std::string ruleText = json{
        {"label", "Both"},
        {"clauses", json::array({{{"inputa", {{"id", "va.Polygon1"},
            {"prev", {{"enable", false}, {"threshold", 0}}}}}, {"inputb", {{"id", "va.Line1"}}}}})},
        {"filter", {{"type", "ot"}, {"class", "Person"}}},
    }.dump();
    return {
        {"va.tracking.engine", "Object Tracker"},
        {"va.Polygon1", figureText("Area1")},
        {"va.PEvent1", "Enter"},
        {"va.Line1", figureText("Line1")},
        {"va.LEvent1", "Line Crossing"},
        {"va.Line2", figureText("Line2")},
        {"va.LEvent2", "Line Crossing"},
        {"va.LEvent2.Color.Enable", "true"},
        {"va.LogicalRule2", ruleText},
    };
}

/** A counter with the model's defaults, enabled. */
Settings counter(int n, Settings values = {})
{
    const std::string prefix = "va.Counter" + std::to_string(n) + ".";
    Settings settings = {
        {prefix + "Enable", "true"},
        {prefix + "Visible", "false"},
        {prefix + "Name", "Counter " + std::to_string(n)},
        {prefix + "Increment", ""},
        {prefix + "Decrement", ""},
        {prefix + "Occupancy", ""},
        {prefix + "ThresholdOperator", "None"},
        {prefix + "ThresholdValue", "0"},
        {prefix + "Position.X", "32768"},
        {prefix + "Position.Y", "32768"},
        {prefix + "Reset", "false"},
    };
    // The keys in values come without the prefix, and a value given there replaces the default.
    for (const auto& [key, value]: values)
        settings[prefix + key] = value;
    return settings;
}

// On a duplicate key the later part wins, so overrides go last.
Settings merged(std::initializer_list<Settings> parts)
{
    Settings settings;
    for (const Settings& part: parts)
    {
        for (const auto& [key, value]: part)
            settings[key] = value;
    }
    return settings;
}

class Counters: public testing::Test
{
protected:
    void SetUp() override
    {
        resetSim();
        m_agent = makeAgent();
    }

    /** A first run's pass over the inputs and the counters. */
    SenderPass sendOnce(const Settings& settings)
    {
        SenderPass pass;
        // The pass gets a raw pointer. The fixture owns the agent, which therefore outlives the
        // passes of a test.
        pass.agent = m_agent.get();
        std::set<int> wanted;
        setting_to_indexCounter(getterOf(settings), wanted);
        // Marks the wanted counters as new, as on a first run. This is also what lets a remembered
        // count be sent along.
        pass.observablesToAdd = wanted;
        m_log = printedBy([&] { pass.sendAll(getterOf(settings)); });
        return pass;
    }

    nx::sdk::Ptr<DeviceAgent> m_agent;
    std::string m_log;
};

TEST_F(Counters, BodyOfACounter)
{
    const Settings settings = merged({inputs(), counter(1, {
        {"Increment", "Line1"},
        {"Decrement", "Line2"},
        {"ThresholdOperator", "Greater than or equal to"},
        {"ThresholdValue", "10"},
        {"Name", "Visitors 100%s"},
    })});
    SenderPass pass = sendOnce(settings);
    const int line1 = pass.id(100000);
    const int line2 = pass.id(101503);
    expectMembers(pass.observable(400000), {
        {"typename", "zyl.observable.Counter"},
        {"channel", 0},
        {"name", "Visitors 100%s"},
        {"x", 32768},
        {"y", 32768},
        {"threshold_value", 10},
        {"threshold_operator", ">="},
        {"increment_inputs", {line1}},
        {"decrement_inputs", {line2}},
        {"occupancy_inputs", json::array()},
        {"dependents", {line1, line2}},
        {"triggers_action", true},
    });
    // The agent remembers no count for this index, and then the member is left out instead of
    // being sent as 0.
    expectNoMembers(pass.observable(400000), {"count"});

    // The counter is the last request, after everything that it reads.
    const std::vector<Request> requests = recorded();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().body.value("typename", ""), "zyl.observable.Counter");
}

TEST_F(Counters, InputListsResolveToChainEnds)
{
    struct Case
    {
        const char* name;
        const char* increment;
        const char* decrement;
        const char* occupancy;
        std::vector<const char*> incrementEnds; //< "$<index>" of the chain ends
        std::vector<const char*> decrementEnds;
        std::vector<const char*> occupancyEnds;
    };
    const Case cases[] = {
        {"one of each kind", "Zone1", "Line2", "LR2", {"1"}, {"101503"}, {"301502"}},
        {"a list keeps its order and duplicates", "Line2,Zone1,Line2", "", "",
            {"101503", "1", "101503"}, {}, {}},
        {"fields are not trimmed", "Zone1, Line1", "", "", {"1"}, {}, {}},
        {"prefixes are case-sensitive", "zone1,LINE1,lr2", "", "", {}, {}, {}},
        {"numbers outside 1 to 10", "Zone0,Zone11,Line-1,LR", "", "", {}, {}, {}},
        {"a figure or rule this run did not configure", "Zone3,Line5,LR1", "", "", {}, {}, {}},
        {"reading the number stops at a non-digit", "Zone1st,Line 1,LR+2", "", "",
            {"1", "100000", "301502"}, {}, {}},
        {"empty fields and unknown words", ",,Gate,", "", "Line1,", {}, {}, {"100000"}},
        {"one input in two lists", "Zone1", "", "Zone1,Line1", {"1"}, {}, {"1", "100000"}},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        resetSim();
        const Settings settings = merged({inputs(), counter(2, {
            {"Increment", c.increment}, {"Decrement", c.decrement}, {"Occupancy", c.occupancy}})});
        SenderPass pass = sendOnce(settings);
        const auto ids = [&pass](const std::vector<const char*>& ends)
            {
                json result = json::array();
                for (const char* end: ends)
                    result.push_back(pass.id(std::stoi(end)));
                return result;
            };
        // Every id read, once, in list order: the server's copy is compared as a set.
        json dependents = json::array();
        for (const auto* ends: {&c.incrementEnds, &c.decrementEnds, &c.occupancyEnds})
        {
            for (const json& id: ids(*ends))
            {
                // For "Line2,Zone1,Line2" the increments are the ids of 101503, 1 and 101503, the
                // dependents those of 101503 and 1. An input named in two lists is entered once as
                // well.
                if (std::find(dependents.begin(), dependents.end(), id) == dependents.end())
                    dependents.push_back(id);
            }
        }
        // An unresolved field is dropped without a message, and the counter is still sent.
        expectMembers(pass.observable(401000), {
            {"increment_inputs", ids(c.incrementEnds)},
            {"decrement_inputs", ids(c.decrementEnds)},
            {"occupancy_inputs", ids(c.occupancyEnds)},
            {"dependents", dependents},
        });

        // The next run with the same settings finds the counter unchanged.
        sim().clearRequests();
        SenderPass second = pass.next(getterOf(settings));
        printedBy([&] { second.sendAll(getterOf(settings)); });
        EXPECT_TRUE(recorded().empty()) << testing::PrintToString(recordedLines());
    }
}

// An unknown operator is sent as an empty text; it does not cause the counter to be skipped, as a
// bad number does. "None" is a known one and becomes "none".
TEST_F(Counters, ThresholdOperators)
{
    struct Case { const char* setting; const char* sent; };
    const Case cases[] = {
        {"Greater than or equal to", ">="},
        {"Equal to", "=="},
        {"Less than or equal to", "<="},
        {"Not equal to", "!="},
        {"Greater than", ">"},
        {"Less than", "<"},
        {"None", "none"},
        {"", ""},
        {"greater than", ""},
        {">=", ""},
    };
    Settings settings;
    int n = 1;
    for (const Case& c: cases)
    {
        // There are ten counters, so the table has room for ten rows. Row i, counted from 0, goes
        // to counter i + 1, and one pass sends them together.
        if (n > 10)
            break;
        settings = merged({settings, counter(n, {{"ThresholdOperator", c.setting}})});
        ++n;
    }
    SenderPass pass = sendOnce(settings);
    for (int i = 0; i < 10; ++i)
    {
        expectMembers(pass.observable(400000 + i * 1000),
            {{"threshold_operator", cases[i].sent}, {"name", "Counter " + std::to_string(i + 1)}});
    }
}

TEST_F(Counters, NumbersAndPositionsAreSentUnscaled)
{
    SenderPass pass = sendOnce(merged({
        counter(3, {{"Position.X", "6553.5"}, {"Position.Y", "65535"}, {"ThresholdValue", "-7"}}),
        counter(10, {{"Position.X", " 12abc"}, {"Position.Y", "+5"}, {"ThresholdValue", "2147483647"}}),
    }));
    EXPECT_EQ(pass.observableIndexes(), (std::set<int>{402000, 409000}));
    // Read as the settings model's integers: a fraction ends the number.
    expectMembers(pass.observable(402000), {{"x", 6553}, {"y", 65535}, {"threshold_value", -7}});
    expectMembers(pass.observable(409000), {{"x", 12}, {"y", 5}, {"threshold_value", 2147483647}});
}

// A bad number costs just the counter it belongs to: nothing is requested for counter 1, the log
// names the key, and counter 2 is still sent. An empty threshold is an error here, while the
// channel document reads an empty number as 0.
TEST_F(Counters, ACounterWhoseNumbersDoNotReadIsSkipped)
{
    struct Case { const char* name; Settings values; const char* key; };
    const Case cases[] = {
        {"threshold value no number", {{"ThresholdValue", "ten"}}, "va.Counter1.ThresholdValue"},
        {"threshold value empty", {{"ThresholdValue", ""}}, "va.Counter1.ThresholdValue"},
        {"position beyond 32 bits", {{"Position.X", "99999999999"}}, "va.Counter1.Position.X"},
        {"position no number", {{"Position.Y", "-"}}, "va.Counter1.Position.Y"},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(c.name);
        resetSim();
        SenderPass pass = sendOnce(merged({counter(1, c.values), counter(2)}));
        EXPECT_EQ(pass.observableIndexes(), std::set<int>{401000});
        EXPECT_THAT(m_log, HasSubstr(c.key));
        EXPECT_FALSE(pass.countersFailed);
        EXPECT_EQ(recordedLines(), std::vector<std::string>{"POST /api/observables.json"});
    }
}

// The remembered counts are keyed by index, not by server id. A count is sent when its counter is
// created, so that counting goes on from there. Sent to a counter that the server still holds, it
// would replace the server's own count.
TEST_F(Counters, CountIsCarriedOverOnlyToACounterCreatedAnew)
{
    {
        // Locked in an inner scope, so that the mutex is free again before the pass works with the
        // agent's maps.
        const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
        m_agent->m_counter_values[400000] = 57;
        m_agent->m_counter_values[100000] = 3; //< not a counter of this Part
    }
    const Settings settings = merged({counter(1), counter(2)});

    // A first run creates both: counter 1 starts from 57, counter 2 was never seen.
    SenderPass first = sendOnce(settings);
    expectMembers(first.observable(400000), {{"count", 57}});
    expectNoMembers(first.observable(401000), {"count"});

    // The server holds them and counts on: the next run sends no count, so the server keeps
    // its own, and finds them unchanged.
    {
        const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
        m_agent->m_counter_values[400000] = 58;
        m_agent->m_counter_values[401000] = 4;
    }
    sim().clearRequests();
    SenderPass second = first.next(getterOf(settings));
    printedBy([&] { second.sendCounters(getterOf(settings)); });
    // The remembered 58 and 4 differ from what was created, yet no request follows: a remembered
    // count alone is no reason for an update.
    EXPECT_TRUE(recorded().empty()) << testing::PrintToString(recordedLines());

    // Re-created (deleted because an input was deleted, say): carried over again.
    {
        const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
        m_agent->m_counter_values[400000] = 60;
    }
    SenderPass third = second.next(getterOf(settings));
    // With the index in this set the pass creates the counter again, by POST and with the newest
    // remembered count. Counter 2 is not marked and causes no request.
    third.observablesToAdd.insert(400000);
    printedBy([&] { third.sendCounters(getterOf(settings)); });
    const std::vector<Request> requests = recorded();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    expectMembers(requests[0].body, {{"count", 60}, {"name", "Counter 1"}});
}

// Reset takes precedence over the memory: 57 is remembered for counter 5 and 0 is sent. Unlike a
// remembered count, this zero also goes to a counter that already exists.
TEST_F(Counters, ResetSendsZeroOnEveryRun)
{
    {
        const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
        m_agent->m_counter_values[404000] = 57;
    }
    const Settings settings = counter(5, {{"Reset", "true"}});
    SenderPass first = sendOnce(settings);
    EXPECT_THAT(m_log, HasSubstr("counter reset:5\n"));
    expectMembers(first.observable(404000), {{"count", 0}});

    // The server counted meanwhile; the next run resets it again.
    json api = sim().api();
    // Makes the server's copy differ from the 0 to be sent. The counter exists already, so the
    // answer to that is a PUT to its id and not a POST.
    api["observables"][std::to_string(first.id(404000))]["count"] = 12;
    sim().setApi(api);
    sim().clearRequests();
    SenderPass second = first.next(getterOf(settings));
    const std::string log = printedBy([&] { second.sendCounters(getterOf(settings)); });
    EXPECT_THAT(log, HasSubstr("counter reset:5\n"));
    EXPECT_EQ(recordedLines(), std::vector<std::string>{
        "PUT /api/observables/" + std::to_string(first.id(404000))});
    EXPECT_EQ(recorded()[0].body["count"], 0);
}

// This map is keyed by server id, unlike m_counter_values, which uses the index. A counter that
// isn't visible is entered with false, not left out.
TEST_F(Counters, VisibilityIsPublishedByServerId)
{
    SenderPass pass = sendOnce(merged({counter(1, {{"Visible", "true"}}), counter(2)}));
    const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
    EXPECT_EQ(m_agent->m_counter_visible, (std::map<int, bool>{
        {pass.id(400000), true}, {pass.id(401000), false}}));
}

TEST_F(Counters, AFailedCounterPublishesNothingAndIsNotRemembered)
{
    // The fault answers one POST with status 500. The counters here have no inputs to send first,
    // so it hits counter 1, and counter 2 goes through.
    sim().addFault({{"path", "/api/observables.json"}, {"method", "POST"}, {"status", 500},
        {"count", 1}});
    SenderPass pass = sendOnce(merged({counter(1, {{"Visible", "true"}}), counter(2)}));
    EXPECT_EQ(pass.observableIndexes(), std::set<int>{401000});
    EXPECT_FALSE(pass.countersFailed);
    const std::lock_guard<std::mutex> lock(m_agent->m_counts_mutex);
    EXPECT_EQ(m_agent->m_counter_visible, (std::map<int, bool>{{pass.id(401000), false}}));
}

// n % 3 == 1 picks 1, 4, 7 and 10, and counter 5 joins them through "1", which counts as true like
// "true" does. Counter 5 has the index 400000 + 4 * 1000 = 404000.
TEST_F(Counters, OnlyEnabledCountersAreWantedAndBuilt)
{
    Settings settings;
    for (int n = 1; n <= 10; ++n)
        settings = merged({settings, counter(n, {{"Enable", n % 3 == 1 ? "true" : "false"}})});
    settings["va.Counter5.Enable"] = "1";
    std::set<int> wanted;
    setting_to_indexCounter(getterOf(settings), wanted);
    EXPECT_EQ(wanted, (std::set<int>{400000, 403000, 404000, 406000, 409000}));
    SenderPass pass = sendOnce(settings);
    EXPECT_EQ(pass.observableIndexes(), wanted);

    // Adds only.
    std::set<int> more = {7};
    setting_to_indexCounter(getterOf({}), more);
    EXPECT_EQ(more, std::set<int>{7});
}

// A disabled setting adds nothing and also removes nothing, so the 1 from before stays.
TEST(CounterIndexes, AggressiveBehaviourIndex)
{
    std::set<int> wanted = {1};
    setting_to_indexAggressive(getterOf({{"va.aggressive1.enabled", "false"}}), wanted);
    EXPECT_EQ(wanted, std::set<int>{1});
    setting_to_indexAggressive(getterOf({{"va.aggressive1.enabled", "true"}}), wanted);
    EXPECT_EQ(wanted, (std::set<int>{1, 1000000}));
}

// The chain end is the record with the highest index in the block of a figure or rule, whatever
// its type. Area 1 has 1 and 502, which gives id 12; rule 2 has 301001 and 301999, which gives 32;
// 302001 already belongs to rule 3. Zone2 and Line10 have no record and add nothing.
TEST(CounterIndexes, ResolvesTheLastOfEachGroup)
{
    std::map<int, ObservableRecord> observables = {
        {1, {"zyl.observable.Enter", {}, 11}},
        {502, {"zyl.observable.ObjectFilter", {11}, 12}}, //< area 1's chain end
        {100000, {"zyl.observable.Presence", {}, 21}},
        {301001, {"zyl.observable.And", {}, 31}},
        {301999, {"zyl.observable.Other", {}, 32}}, //< still rule 2's block
        {302001, {"zyl.observable.And", {}, 33}},
    };
    // The value already in the vector has to stay in front, because the resolved ids are appended.
    std::vector<int> out = {-5};
    resolveCounterInputs(observables, "Zone1,Line1,LR2,LR3,Zone2,Line10", out);
    EXPECT_EQ(out, (std::vector<int>{-5, 12, 21, 32, 33}));
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
