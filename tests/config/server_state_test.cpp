/*
 * Checks the functions that compare an AI server's zones and observables with what the agent
 * remembers, and that work out what to delete, in which order, and what to add. No server is
 * involved: the documents are JSON literals, and the remembered state is maps from an index to a
 * server id or an observable record. Most tests walk a table of cases and compare the result, and
 * some also compare the text printed on standard output, so the wording of those messages is part
 * of what is fixed here. Expected delete orders put an observable after those that read it, since
 * a reader has to go before what it reads.
 */
#include "config/server_state.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using nlohmann::json;

/** Runs the action and returns what it printed on standard output. */
std::string printedBy(const std::function<void()>& action)
{
    // Google Test allows one capture of standard output at a time, so the action must not call
    // printedBy itself, nor deleteOrder, which captures too.
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

/** What dprintf writes for a message: the message and a newline of its own. */
std::string dprinted(const std::string& message)
{
    // Expected messages that already end in a newline therefore end in two: "IsSameZones same \n"
    // is expected as that text followed by an empty line.
    return message + "\n";
}

/** Observables 1..n where each one reads the one before. */
json chain(int n)
{
    // Only observable 1 has a channel; the others are tied to it through "input" alone. chain(3)
    // gives 1, 2 reading 1, and 3 reading 2, so 3 has to be deleted first. From ten items on, the
    // object's text order ("1", "10", "2") differs from the numeric order, so a result in numeric
    // order cannot come from the keys.
    json observables = json::object();
    observables["1"] = {{"channel", 1}, {"typename", "zyl.observable.Presence"}};
    for (int id = 2; id <= n; ++id)
        observables[std::to_string(id)] = {{"typename", "zyl.observable.Not"}, {"input", id - 1}};
    return observables;
}

// The numbers from one end to the other, both included, counting down when from is the larger:
// range(6, 1) is 6, 5, 4, 3, 2, 1. Equal ends give one number, so the result is never empty.
std::vector<int> range(int from, int to)
{
    std::vector<int> ids;
    for (int id = from; from <= to ? id <= to : id >= to; from <= to ? ++id : --id)
        ids.push_back(id);
    return ids;
}

// Runs GetDeleteOrder on an empty result vector and drops what it prints, so that the tables below
// can compare the order alone. GetDeleteOrder appends to its last argument, hence the fresh vector
// for each call.
std::vector<int> deleteOrder(const json& observables, const std::vector<int>& toDelete)
{
    std::vector<int> out;
    printedBy([&] { GetDeleteOrder(observables, toDelete, out); });
    return out;
}

//-------------------------------------------------------------------------------------------------
// The channel's part of the server state

TEST(ServerState, GetChannelJsonKeepsOnlyTheChannelsItems)
{
    // Items 12, 13 and 18 belong to channel 2: the number 2.0 equals 2, while the text "2", a null
    // channel, a missing channel and an item that is itself the number 2 do not match.
    const json zones = {
        {"11", {{"channel", 1}, {"name", "a"}}},
        {"12", {{"channel", 2}, {"name", "b"}}},
        {"13", {{"channel", 2.0}, {"name", "c"}}},
        {"14", {{"channel", "2"}, {"name", "text channel"}}},
        {"15", {{"name", "no channel"}}},
        {"16", 2},
        {"17", {{"channel", nullptr}}},
        {"18", {{"channel", 2}, {"name", "d"}}},
    };
    struct Case { const char* name; json collection; int channel; json expected; };
    // When nothing matches, the result is null and not an empty object, which callers have to
    // expect. Items keep their ids as keys; for an array the position becomes the key, so the
    // elements at 1 and 2 come out under "1" and "2".
    const Case cases[] = {
        {"channel 2", zones, 2,
            {{"12", zones["12"]}, {"13", zones["13"]}, {"18", zones["18"]}}},
        {"channel 1", zones, 1, {{"11", zones["11"]}}},
        {"no item of the channel", zones, 3, nullptr},
        {"null collection", nullptr, 2, nullptr},
        {"empty collection", json::object(), 2, nullptr},
        {"single value", 2, 2, nullptr},
        {"array by position", json::array({{{"channel", 1}}, {{"channel", 2}}, {{"channel", 2}}}), 2,
            {{"1", {{"channel", 2}}}, {"2", {{"channel", 2}}}}},
    };
    for (const auto& c: cases)
    {
        // Names the table row in the message of a failing check, as all rows share the same lines
        // of code.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetChannelJson(c.collection, c.channel), c.expected);
    }
}

TEST(ServerState, ReadersWithoutChannelJoinTheChannelObservables)
{
    // Channel 1 owns 5 and 6. Items 7, 10 and 14 have no channel member and read one of those two,
    // directly, through a list or through the values of an object, so they join. Item 9 reads 5 as
    // well but names another channel, and 13 reads an id that is not there.
    const json all = {
        {"5", {{"channel", 1}, {"typename", "zyl.observable.Presence"}}},
        {"6", {{"channel", 1}, {"typename", "zyl.observable.Enter"}}},
        {"7", {{"typename", "zyl.observable.Not"}, {"input", 5}}},
        {"8", {{"typename", "zyl.observable.Not"}, {"input", 7}}}, //< reads a reader only
        {"9", {{"channel", 2}, {"typename", "zyl.observable.Not"}, {"input", 5}}},
        {"10", {{"typename", "zyl.observable.Counter"}, {"increment_inputs", {6}}}},
        {"11", {{"channel", nullptr}, {"input", 5}}}, //< has a channel member, of any value
        {"12", {{"input", "5"}}}, //< unreadable input
        {"13", {{"inputb", 99}}},
        {"14", {{"decrement_inputs", {{"x", 6}}}}},
    };
    // The first argument is both input and output: it must already hold the channel's own items,
    // because their ids decide which readers are added. Item 8 reads only 7, which was not among
    // them at the start, so the expected result leaves it out.
    json channelObservables = GetChannelJson(all, 1);
    printedBy([&] { GetRDependantsWOChannelJson(channelObservables, all); });
    EXPECT_EQ(channelObservables, json({{"5", all["5"]}, {"6", all["6"]}, {"7", all["7"]},
        {"10", all["10"]}, {"14", all["14"]}}));
}

TEST(ServerState, NoChannelObservablesMeansNoReaders)
{
    // A null collection stays null; it does not turn into an empty object.
    const json all = {{"7", {{"input", 5}}}, {"8", {{"input", 0}}}};
    json nothing;
    GetRDependantsWOChannelJson(nothing, all);
    EXPECT_TRUE(nothing.is_null());

    // Keys that are not numbers are no ids that could be read.
    json named = {{"abc", {{"channel", 1}}}};
    // Item 8 reads id 0, so it would join here if the key "abc" were taken for the number 0.
    GetRDependantsWOChannelJson(named, all);
    EXPECT_EQ(named, json({{"abc", {{"channel", 1}}}}));
}

//-------------------------------------------------------------------------------------------------
// Comparison with what the agent remembers

TEST(ServerState, IsSameZones)
{
    // zoneIds maps a zone index to its server id, and the keys of zones are server ids as text;
    // the indexes themselves have no counterpart on the server.
    struct Case { const char* name; std::map<int, int> zoneIds; json zones; bool expected; const char* line; };
    // The sizes are compared before the ids, which decides the message. A null document has size 0
    // and a single value size 1, so the value 17 passes the size check against one remembered zone
    // and fails only on content. The array has two elements at positions 0 and 1, equal to the
    // remembered ids, and still must not match, since positions are no zone ids.
    const Case cases[] = {
        {"nothing remembered, nothing there", {}, nullptr, true, "IsSameZones same \n"},
        {"nothing remembered, empty object", {}, json::object(), true, "IsSameZones same \n"},
        {"same ids", {{0, 17}, {10, 18}}, {{"17", {}}, {"18", {}}}, true, "IsSameZones same \n"},
        {"one id differs", {{0, 17}, {10, 18}}, {{"17", {}}, {"19", {}}}, false,
            "IsSameZones same length different content\n"},
        {"one more on the server", {{0, 17}}, {{"17", {}}, {"18", {}}}, false,
            "IsSameZones different length\n"},
        {"deleted on the server", {{0, 17}}, nullptr, false, "IsSameZones different length\n"},
        {"zones left behind", {}, {{"17", {}}}, false, "IsSameZones different length\n"},
        {"single value counts one", {{0, 17}}, 17, false,
            "IsSameZones same length different content\n"},
        {"array has no ids", {{0, 0}, {1, 1}}, json::array({json::object(), json::object()}), false,
            "IsSameZones same length different content\n"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected value, so a call that never assigns the result
        // cannot pass.
        bool same = !c.expected;
        EXPECT_EQ(printedBy([&] { same = IsSameZones(c.zoneIds, c.zones); }), dprinted(c.line));
        EXPECT_EQ(same, c.expected);
    }
}

TEST(ServerState, IsSameObservables)
{
    // Each record holds the type, the ids it reads and its own server id, in that order; the map
    // key is the agent's index. The ids read are listed as 6, 5 on purpose, to show that their
    // order does not matter.
    const std::map<int, ObservableRecord> remembered = {
        {1000, {"zyl.observable.Presence", {}, 20}},
        {1509, {"zyl.observable.And", {6, 5}, 21}},
    };
    const json presence = {{"channel", 1}, {"typename", "zyl.observable.Presence"}};
    // Keeps observable 20 matching, so that a difference can come only from the item given for 21.
    const auto server =
        [&](json andItem) { return json({{"20", presence}, {"21", std::move(andItem)}}); };
    struct Case { const char* name; std::map<int, ObservableRecord> records; json observables; bool expected; std::string line; };
    // Each row reaches one message. The size message names the server's count first: "1 2" means
    // one id read on the server against two remembered. In the row with another type the ids read
    // are equal, so only the type can differ. With 21 replaced by 23 the sizes agree at two, and
    // the remembered id that is missing is the one printed. The record listing 5 twice has size 2,
    // like the item reading 5 and 6, so it passes the size check and fails on the ids.
    const Case cases[] = {
        {"nothing remembered, nothing there", {}, nullptr, true, "IsSameObservables same \n"},
        {"reads the same ids in another order", remembered,
            server({{"typename", "zyl.observable.And"}, {"inputa", 5}, {"inputb", 6}}), true,
            "IsSameObservables same \n"},
        {"reads through a list", remembered,
            server({{"typename", "zyl.observable.And"}, {"increment_inputs", {6, 5}}}), true,
            "IsSameObservables same \n"},
        {"reads one id less", remembered,
            server({{"typename", "zyl.observable.And"}, {"inputa", 5}}), false,
            "IsSameObservables same length different depends.size 1 2\n"},
        {"reads another id", remembered,
            server({{"typename", "zyl.observable.And"}, {"inputa", 5}, {"inputb", 7}}), false,
            "IsSameObservables same length different depends\n"},
        {"other type", remembered,
            server({{"typename", "zyl.observable.Or"}, {"inputa", 5}, {"inputb", 6}}), false,
            "IsSameObservables same length different type\n"},
        {"more on the server", remembered,
            {{"20", presence}, {"21", presence}, {"22", presence}}, false,
            "IsSameObservables different length json:3 obids:2\n"},
        {"nothing on the server", remembered, nullptr, false,
            "IsSameObservables different length json:0 obids:2\n"},
        {"remembered id deleted", remembered, {{"20", presence}, {"23", presence}}, false,
            "Some obserables are deleted including:21\n"},
        {"array has no ids", remembered, json::array({presence, presence}), false,
            "Some obserables are deleted including:20\n"},
        // The ids are compared as sets: a record that lists one id twice does not match an
        // item that reads that id and another one.
        {"a record listing one id twice", {{1509, {"zyl.observable.And", {5, 5}, 21}}},
            {{"21", {{"typename", "zyl.observable.And"}, {"inputa", 5}, {"inputb", 6}}}}, false,
            "IsSameObservables same length different depends\n"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        bool same = !c.expected;
        EXPECT_EQ(printedBy([&] { same = IsSameObservables(c.records, c.observables); }), dprinted(c.line));
        EXPECT_EQ(same, c.expected);
    }
}

TEST(ServerState, IsSameObservablesWithUnreadableTypename)
{
    const std::map<int, ObservableRecord> remembered = {{0, {"zyl.observable.Presence", {}, 20}}};
    // The sizes and the id 20 match in each of these, so the comparison gets as far as the type. A
    // missing, numeric or null typename, or an item that is a bare number, must end in "not the
    // same" and not in an exception that reaches the caller.
    const json cases[] = {
        {{"20", {{"channel", 1}}}},
        {{"20", {{"typename", 5}}}},
        {{"20", {{"typename", nullptr}}}},
        {{"20", 7}},
    };
    for (const auto& observables: cases)
    {
        SCOPED_TRACE(observables.dump());
        bool same = true;
        const std::string printed = printedBy([&] { same = IsSameObservables(remembered, observables); });
        EXPECT_FALSE(same);
        // A search from position 0 that returns 0 means that the text starts with this prefix. The
        // rest comes from the exception and is left unchecked.
        EXPECT_EQ(printed.rfind("IsSameObservables exception:", 0), 0u) << printed;
    }
}

TEST(ServerState, IsSameJsonIsContainment)
{
    // The current value is the first argument and may hold more than is wanted. Its numbers lie
    // close to the tolerance on purpose: 0.7000001 is 0.0000001 away from 0.7.
    const json current = json::parse(R"({"a": 1, "b": {"c": 0.7000001, "d": 2}, "x": true,
        "s": "text", "f": 0.5, "list": [0.5, 1], "n": null, "zero": 0.00001})");
    struct Case { const char* wanted; bool expected; };
    // Members that are not wanted are ignored, at each depth. Floating numbers may differ by less
    // than 0.00001: 0.500009 is 0.000009 from 0.5 and matches, 0.49998 is 0.00002 away and does
    // not. The integer 1 equals 1.0 but not 1.000001, so the tolerance does not apply to it. Lists
    // are compared whole and exactly, hence 0.5000001 fails inside one. A wanted null member must
    // exist and be null, whereas null as the whole wanted value asks for nothing.
    const Case cases[] = {
        {R"({"b": {"c": 0.7}})", true},
        {R"({"b": {"c": 0.71}})", false},
        {R"({"a": 1.0})", true},
        {R"({"y": null})", false},
        {R"(null)", true},
        {R"({})", true},
        {R"({"b": {}})", true},
        {R"({"b": {"d": 2, "e": 3}})", false},
        {R"({"a": 1.000001})", false},
        {R"({"a": 2})", false},
        {R"({"a": true})", false},
        {R"({"x": 1})", false},
        {R"({"s": "text"})", true},
        {R"({"s": "Text"})", false},
        {R"({"f": 0.500009})", true},
        {R"({"f": 0.49998})", false},
        {R"({"zero": 0.0})", false}, //< the difference must be strictly below 0.00001
        {R"({"list": [0.5, 1]})", true},
        {R"({"list": [0.5000001, 1]})", false},
        {R"({"list": [0.5]})", false},
        {R"({"n": null})", true},
        {R"({"b": null})", false},
        {R"({"a": {}})", false},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.wanted);
        EXPECT_EQ(IsSameJson(current, json::parse(c.wanted)), c.expected);
    }
}

TEST(ServerState, IsSameJsonAgainstACurrentValueThatIsNoObject)
{
    // A wanted member needs an object to be found in; the array's element 0 does not count as a
    // member "0".
    EXPECT_FALSE(IsSameJson(nullptr, {{"a", 1}}));
    EXPECT_FALSE(IsSameJson(json::array({1}), {{"0", 1}}));
    EXPECT_FALSE(IsSameJson(5, {{"a", 1}}));
    EXPECT_TRUE(IsSameJson(nullptr, nullptr));
}

//-------------------------------------------------------------------------------------------------
// Dependencies

TEST(ServerState, GetDependents)
{
    struct Case { const char* observable; std::vector<int> expected; bool logs; };
    // The ids come back sorted and without repeats: 4, 9, 9, 2, 7 give 2, 4, 7, 9. The first
    // unreadable value ends the reading with a log line, and the ids found before it are kept, so
    // [2, "x", 3] adds 2 but not 3. A null list is skipped silently, while a null "input" is an
    // error. 4.9 is cut to 4. 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits; as id 1 is
    // read anyway, only the log line shows that it was refused.
    const Case cases[] = {
        {R"({"input": 4, "inputa": 9, "increment_inputs": [9, 2], "occupancy_inputs": 7})", {2, 4, 7, 9}, false},
        {R"({"input": null, "inputa": 3})", {}, true},
        {R"({"inputb": 5, "decrement_inputs": {"a": 3, "b": 1}})", {1, 3, 5}, false},
        {R"({"increment_inputs": null, "decrement_inputs": 8})", {8}, false},
        {R"({"input": 4.9})", {4}, false},
        {R"({"input": -3})", {-3}, false},
        {R"({"input": 1, "increment_inputs": [2, "x", 3]})", {1, 2}, true},
        {R"({"input": 1, "inputa": [2]})", {1}, true},
        {R"({"input": 1, "inputa": {"id": 2}})", {1}, true},
        {R"({"input": true})", {}, true},
        {R"({"input": 1, "inputb": 4294967297})", {1}, true},
        {R"({"input": 1e12})", {}, true},
        {R"({"occupancy_inputs": [[1]]})", {}, true},
        {R"({"typename": "zyl.observable.Presence", "channel": 1})", {}, false},
        {R"([1, 2])", {}, false},
        {R"(5)", {}, false},
        {R"(null)", {}, false},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.observable);
        std::vector<int> dependents;
        const std::string printed =
            printedBy([&] { dependents = GetDependents(json::parse(c.observable)); });
        EXPECT_EQ(dependents, c.expected);
        if (c.logs)
        {
            // One line, without a line break of its own.
            EXPECT_EQ(printed.rfind("GetDependents json exception:", 0), 0u) << printed;
            // The first newline must be the last character. Empty text would pass here, since
            // size() - 1 then equals npos, but the prefix check before has already failed for it.
            EXPECT_EQ(printed.find('\n'), printed.size() - 1) << printed;
        }
        else
        {
            EXPECT_EQ(printed, "");
        }
    }
}

//-------------------------------------------------------------------------------------------------
// Delete order

TEST(ServerState, DeleteOrderPutsReadersFirst)
{
    const json observables = {
        {"1", {{"channel", 1}}},
        {"2", {{"input", 1}}},
        {"3", {{"input", 2}}},
    };
    struct Case { const char* name; std::vector<int> toDelete; std::vector<int> expected; };
    // Readers of a requested id are deleted too, even if nobody asked for them: asking for 1
    // brings in 2, and through it 3. What a requested id itself reads stays, so asking for 2
    // leaves 1 alone. An id comes out once however often it is asked for, and ids that are not in
    // the document are dropped.
    const Case cases[] = {
        {"cascade from the first", {1}, {3, 2, 1}},
        {"all of them", {1, 2, 3}, {3, 2, 1}},
        {"all of them, reversed", {3, 2, 1}, {3, 2, 1}},
        {"the middle", {2}, {3, 2}},
        {"a reader alone", {3}, {3}},
        {"asked twice", {3, 3}, {3}},
        {"not in the observables", {42}, {}},
        {"unknown among known ones", {42, 3}, {3}},
        {"nothing", {}, {}},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deleteOrder(observables, c.toDelete), c.expected);
    }
}

TEST(ServerState, DeleteOrderWithSeveralReaders)
{
    // 2 and 3 read 1; 4 reads 2 and 3 through a counter's lists; 5 reads 1 and 9 (unknown).
    const json observables = {
        {"1", {{"channel", 1}}},
        {"2", {{"input", 1}}},
        {"3", {{"inputa", 1}}},
        {"4", {{"increment_inputs", {2}}, {"decrement_inputs", {3}}}},
        {"5", {{"inputa", 1}, {"inputb", 9}}},
        {"6", {{"channel", 1}}},
    };
    // Only 1 is asked for; 2, 3 and 5 follow as its readers, and 4 as a reader of 2 and 3.
    const std::vector<int> order = deleteOrder(observables, {1});
    // An id that is not in the order gets the position order.size(), one past the last valid one.
    // The tests compare positions and not the whole vector because 2 and 3 do not read each other,
    // so either may come first.
    const auto position = [&order](int id)
    {
        return std::find(order.begin(), order.end(), id) - order.begin();
    };
    ASSERT_EQ(order.size(), 5u) << testing::PrintToString(order);
    EXPECT_EQ(order.back(), 1);
    EXPECT_LT(position(4), position(2));
    EXPECT_LT(position(4), position(3));
    EXPECT_LT(position(5), position(1));
    // Being at size() means that 6 is absent from the order.
    EXPECT_EQ(position(6), static_cast<long>(order.size())); //< reads nothing: stays
}

TEST(ServerState, DeleteOrderOfAChain)
{
    struct Case { int length; std::vector<int> toDelete; std::vector<int> expected; };
    // The work is bounded, so a long chain yields only the start of its order, and the ids left
    // over are absent, not misplaced. With all ids asked for, 11 come out whole, while 12 give 12
    // down to 3. Pulling in readers uses up passes as well, so from {1} alone a chain of 6 is
    // still complete, one of 7 stops at 4 and one of 8 at 6. These rows change with the number of
    // passes.
    const Case cases[] = {
        // Only the first id asked for: the readers are pulled in one pass after the other.
        {1, {1}, {1}},
        {2, {1}, {2, 1}},
        {6, {1}, range(6, 1)},
        {7, {1}, {7, 6, 5, 4}},
        {8, {1}, {8, 7, 6}},
        // Every id asked for, as when the channel is cleared.
        {11, range(1, 11), range(11, 1)},
        {12, range(1, 12), range(12, 3)},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE("chain of " + std::to_string(c.length) + ", "
            + std::to_string(c.toDelete.size()) + " asked");
        EXPECT_EQ(deleteOrder(chain(c.length), c.toDelete), c.expected);
    }
}

TEST(ServerState, DeleteOrderLeavesCyclesAlone)
{
    struct Case { const char* name; json observables; std::vector<int> toDelete; std::vector<int> expected; };
    // In a cycle each observable still has a reader, so none of them can go first, and they are
    // left out of the order whether one or all are asked for. An unrelated id in the same request
    // still comes out, as 3 does in the last row.
    const Case cases[] = {
        {"two reading each other", {{"1", {{"input", 2}}}, {"2", {{"input", 1}}}}, {1}, {}},
        {"both asked", {{"1", {{"input", 2}}}, {"2", {{"input", 1}}}}, {1, 2}, {}},
        {"reads itself", {{"1", {{"input", 1}}}}, {1}, {}},
        {"cycle beside a free one", {{"1", {{"input", 2}}}, {"2", {{"input", 1}}}, {"3", json::object()}},
            {1, 3}, {3}},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deleteOrder(c.observables, c.toDelete), c.expected);
    }
}

TEST(ServerState, DeleteOrderReadsKeysAsIds)
{
    struct Case { const char* name; json observables; std::vector<int> toDelete; std::vector<int> expected; };
    // The item "abc" reads 1, but without a numeric key it is no node: it neither joins the order
    // nor holds 1 back. In the array, element 1 reads element 0, which gives 1, 0. Reading the
    // unknown id 77 does not keep 1 from being deleted.
    const Case cases[] = {
        {"key that is no number is no node", {{"abc", {{"input", 1}}}, {"1", json::object()}}, {1}, {1}},
        {"array by position", json::array({json::object(), {{"input", 0}}}), {0}, {1, 0}},
        {"dependency on an unknown id", {{"1", {{"input", 77}}}}, {1}, {1}},
        {"null document", nullptr, {1}, {}},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deleteOrder(c.observables, c.toDelete), c.expected);
    }
}

TEST(ServerState, DeleteOrderAppendsToOut)
{
    // The 99 stands for ids collected by an earlier call; it must stay, and stay in front.
    std::vector<int> out = {99};
    GetDeleteOrder(chain(2), {1}, out);
    EXPECT_EQ(out, (std::vector<int>{99, 2, 1}));
}

//-------------------------------------------------------------------------------------------------
// What to delete and what to add

TEST(ServerState, GetToDeleteAddZone)
{
    // The two results differ in kind: toDelete holds server ids, toAdd holds zone indexes that
    // have no id yet.
    struct Case { std::map<int, int> zoneIds; std::set<int> wanted; std::set<int> toDelete; std::set<int> toAdd; const char* line; };
    // In the first row index 0 is remembered as id 5 and no longer wanted, so 5 is deleted; index
    // 2 is wanted but not remembered, so 2 is added; index 1 is in both and stays untouched.
    const Case cases[] = {
        {{{0, 5}, {1, 6}}, {1, 2}, {5}, {2}, "GetToDeleteAddZone zonids:2 toadd:1 todelete:1\n"},
        {{}, {0, 10, 20}, {}, {0, 10, 20}, "GetToDeleteAddZone zonids:0 toadd:3 todelete:0\n"},
        {{{0, 5}, {10, 6}}, {}, {5, 6}, {}, "GetToDeleteAddZone zonids:2 toadd:0 todelete:2\n"},
        {{{0, 5}}, {0}, {}, {}, "GetToDeleteAddZone zonids:1 toadd:0 todelete:0\n"},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.line);
        std::set<int> toDelete;
        std::set<int> toAdd;
        EXPECT_EQ(printedBy([&] { GetToDeleteAddZone(c.zoneIds, c.wanted, toDelete, toAdd); }),
            dprinted(c.line));
        EXPECT_EQ(toDelete, c.toDelete);
        EXPECT_EQ(toAdd, c.toAdd);
    }
}

TEST(ServerState, GetToDeleteAddObserable)
{
    // Record 42 reads 41, yet only 41 is expected in the delete set although 42 stays wanted: this
    // step compares indexes and does not follow readers, which is the work of GetDeleteOrder.
    const std::map<int, ObservableRecord> remembered = {
        {1000, {"zyl.observable.Presence", {}, 40}},
        {1502, {"zyl.observable.ObjectFilter", {40}, 41}},
        {300001, {"zyl.observable.And", {41}, 42}},
    };
    std::set<int> toDelete = {7}; //< the out-sets are added to, not cleared
    std::set<int> toAdd = {8};
    // The printed counts are the sizes of the sets after the call, so they include the 7 and the 8
    // put in beforehand; this call itself finds one id to delete and one index to add.
    EXPECT_EQ(printedBy([&] { GetToDeleteAddObserable(remembered, {1000, 1503, 300001}, toDelete, toAdd); }),
        dprinted("GetToDeleteAddObserable zonids:3 toadd:2 todelete:2\n"));
    EXPECT_EQ(toDelete, (std::set<int>{7, 41}));
    EXPECT_EQ(toAdd, (std::set<int>{8, 1503}));
}

//-------------------------------------------------------------------------------------------------
// Clearing the channel

TEST(ServerState, ClearZonesOrderFollowsTheDocument)
{
    // Object keys in text order: "17" comes before "5".
    EXPECT_EQ(GetClearZonesOrder({{"5", {}}, {"17", {}}, {"x", {}}, {"9z", {}}}),
        (std::vector<int>{17, 5, 9}));
    // The key "x" above gives no id, whereas "9z" is read as 9, its leading number. Null and an
    // empty object both give an empty order.
    EXPECT_EQ(GetClearZonesOrder(nullptr), std::vector<int>{});
    EXPECT_EQ(GetClearZonesOrder(json::object()), std::vector<int>{});
}

TEST(ServerState, ClearObservablesOrderDeletesReadersFirst)
{
    struct Case { const char* name; json observables; std::vector<int> expected; };
    // All ids are asked for here, so the bound on chains applies: eleven is the longest chain that
    // still comes out whole. Its keys in text order begin "1", "10", "11", "2", so the expected 11
    // down to 1 can come only from who reads whom, unlike the order for zones.
    const Case cases[] = {
        {"reader before what it reads", {{"2", {{"channel", 1}}}, {"3", {{"input", 2}}}}, {3, 2}},
        {"chain of eleven", chain(11), range(11, 1)},
        {"cycle stays", {{"1", {{"input", 2}}}, {"2", {{"input", 1}}}, {"3", json::object()}}, {3}},
        {"nothing", nullptr, {}},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<int> order;
        printedBy([&] { order = GetClearObservablesOrder(c.observables); });
        EXPECT_EQ(order, c.expected);
    }
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
