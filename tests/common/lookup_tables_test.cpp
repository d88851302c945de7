/*
 * Pins the tables that turn a rule name into server words and event slots, and the object class
 * lists, by comparing them with copies spelled out here. A deliberate change to a table therefore
 * has to be made in both places. One array of rows serves both text tables, while the slot tables
 * are compared as whole maps. A cross-check then looks up the keys of the slot tables in the text
 * tables, and further lookups try names that some or all tables lack.
 */
#include "common/lookup_tables.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nx::vms_server_plugins::analytics::stub {
namespace {

struct RuleWords
{
    const char* rule;
    const char* observableTypename;
    const char* shortWord;
};

// The whole of both text tables: any entry added, dropped or changed fails here.
const RuleWords kRuleWords[] = {
    {"Intrusion", "zyl.observable.Presence", "presence"},
    {"Line Crossing", "zyl.observable.Presence", "presence"},
    {"Presence Polygon", "zyl.observable.Presence", "presence"},
    {"Presence Line", "zyl.observable.Presence", "presence"},
    {"Absence", "zyl.observable.Presence", "continuously"},
    {"Enter", "zyl.observable.Enter", "enter"},
    {"Exit", "zyl.observable.Exit", "exit"},
    {"Loitering", "zyl.observable.Dwell", "dwell"},
    {"Appear", "zyl.observable.Appear", "appear"},
    {"Disappear", "zyl.observable.Disappear", "disappear"},
    {"Abandoned", "zyl.observable.Abandoned", "abandoned"},
    {"Removed", "zyl.observable.Removed", "removed"},
    {"Stopped", "zyl.observable.Stopped", "Stopped"},
    {"CountingLine", "zyl.observable.Line_Counter", "linecounter"},
    {"Counting Line", "zyl.observable.Line_Counter", "linecounter"},
    {"Tailgating", "zyl.observable.Tailgating", "tailgating"},
    {"Direction", "zyl.observable.Direction", "direction"},
    {"Direction Violation", "zyl.observable.Direction", "direction"},
    {"Fall", "zyl.observable.Fall", "fall"},
    {"Hands Up", "zyl.observable.HandsUp", "hands-up"},
};

TEST(LookupTables, TextTablesHoldExactlyTheRuleWords)
{
    // Equal sizes together with a hit for each of the 20 distinct rows prove equal key sets. An
    // added entry makes 21 and stops here; a renamed one keeps the size, but at() below throws and
    // fails the test.
    ASSERT_EQ(typenameMap2.size(), std::size(kRuleWords));
    ASSERT_EQ(ppeNameMap.size(), std::size(kRuleWords));
    for (const auto& row: kRuleWords)
    {
        SCOPED_TRACE(row.rule);
        EXPECT_EQ(typenameMap2.at(row.rule), row.observableTypename);
        EXPECT_EQ(ppeNameMap.at(row.rule), row.shortWord);
        EXPECT_EQ(lookupText(typenameMap2, row.rule), row.observableTypename);
        EXPECT_EQ(lookupText(ppeNameMap, row.rule), row.shortWord);
    }
}

TEST(LookupTables, SlotTablesHoldExactlyTheEventSlots)
{
    // Rules may share a slot: Intrusion, Presence Polygon and Absence all use 0. Slot numbers mean
    // something only with their table, as 3 is Loitering here and Direction Violation among the
    // lines.
    const std::map<std::string, int> area = {
        {"Intrusion", 0}, {"Presence Polygon", 0}, {"Absence", 0}, {"Enter", 1}, {"Exit", 2},
        {"Loitering", 3}, {"Appear", 4}, {"Disappear", 5}, {"Abandoned", 6}, {"Removed", 7},
        {"Stopped", 8}, {"Fall", 9}, {"Hands Up", 10}};
    const std::map<std::string, int> line = {
        {"Line Crossing", 0}, {"Presence Line", 0}, {"Counting Line", 1}, {"Tailgating", 2},
        {"Direction Violation", 3}};
    EXPECT_EQ(ZoneEventIdxMap, area);
    EXPECT_EQ(LineEventIdxMap, line);
}

TEST(LookupTables, EveryRuleOfTheSlotTablesHasItsServerWords)
{
    // An area or line rule without a typename would be sent with an empty "typename".
    for (const auto* table: {&ZoneEventIdxMap, &LineEventIdxMap})
    {
        // The check runs one way only: the text tables may hold more, such as "CountingLine" and
        // "Direction", which have no slot.
        for (const auto& [rule, slot]: *table)
        {
            SCOPED_TRACE(rule);
            EXPECT_EQ(typenameMap2.count(rule), 1u);
            EXPECT_EQ(ppeNameMap.count(rule), 1u);
            // rfind() from position 0 can match only at the start, so this tests for a prefix. An
            // empty text gives npos and fails.
            EXPECT_EQ(lookupText(typenameMap2, rule).rfind("zyl.observable.", 0), 0u);
        }
    }
}

TEST(LookupTables, NotableLookups)
{
    struct Case
    {
        const char* rule;
        std::string observableTypename;
        std::string shortWord;
        int areaSlot;
        // A name that is not in the table also gives 0, so 0 does not tell a miss from the first
        // slot. "Loitering" has area slot 3 and line slot 0 merely because it is no line rule.
        int lineSlot;
    };
    const Case cases[] = {
        {"Loitering", "zyl.observable.Dwell", "dwell", 3, 0},
        {"Absence", "zyl.observable.Presence", "continuously", 0, 0},
        {"Counting Line", "zyl.observable.Line_Counter", "linecounter", 0, 1},
        // The unspaced spelling has words but no slot.
        {"CountingLine", "zyl.observable.Line_Counter", "linecounter", 0, 0},
        // A plain direction rule is not a line slot key; only "Direction Violation" is.
        {"Direction", "zyl.observable.Direction", "direction", 0, 0},
        {"Direction Violation", "zyl.observable.Direction", "direction", 0, 3},
        {"Hands Up", "zyl.observable.HandsUp", "hands-up", 10, 0},
        {"Stopped", "zyl.observable.Stopped", "Stopped", 8, 0},
        // Names are compared exactly.
        {"loitering", "", "", 0, 0},
        {"Hands up", "", "", 0, 0},
        {"Intrusion ", "", "", 0, 0},
        {"", "", "", 0, 0},
        {"No Such Rule", "", "", 0, 0},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.rule);
        EXPECT_EQ(lookupText(typenameMap2, c.rule), c.observableTypename);
        EXPECT_EQ(lookupText(ppeNameMap, c.rule), c.shortWord);
        EXPECT_EQ(lookupSlot(ZoneEventIdxMap, c.rule), c.areaSlot);
        EXPECT_EQ(lookupSlot(LineEventIdxMap, c.rule), c.lineSlot);
    }
}

// Copies the C strings into std::string so that the lists are compared by content and not by
// pointer.
std::vector<std::string> texts(const std::vector<const char*>& list)
{
    return std::vector<std::string>(list.begin(), list.end());
}

TEST(LookupTables, ClassListsInFilterOrder)
{
    using V = std::vector<std::string>;
    // Order counts in a vector comparison, so swapping two classes fails too. The outer
    // parentheses are needed because braces do not keep the macro from splitting its arguments at
    // the commas.
    EXPECT_EQ(texts(ot_types), (V{"Person", "Groupofpeople", "Vehicle"}));
    EXPECT_EQ(texts(ot_dlf_types), (V{"Person", "Vehicle"}));
    EXPECT_EQ(texts(dlot_types),
        (V{"Person", "Car", "Van", "Truck", "Motorcycle", "Bicycle", "Bag", "Forklift", "Boat",
            "Bus"}));
    EXPECT_EQ(texts(dltt_types), (V{"Person", "Vehicle"}));
    EXPECT_EQ(texts(dlpt_types), (V{"Person"}));
    EXPECT_EQ(texts(sft_types), (V{"Smoke", "Fire"}));
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
