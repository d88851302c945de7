/*
 * Holds the constant tables that turn a rule name into an observable typename, an event word and a
 * slot number, and the class lists of the tracking engines. The two text tables have the same
 * keys, while areas and lines have separate slot tables. The two helpers at the end search
 * whichever table the caller passes in.
 */
#include "common/lookup_tables.h"

namespace nx::vms_server_plugins::analytics::stub {

// Names match exactly, with case and spaces, so a new spelling needs its own row both here and in
// ppeNameMap.
const std::map<std::string, std::string> typenameMap2 = {
    {"Intrusion", "zyl.observable.Presence"},
    {"Line Crossing", "zyl.observable.Presence"},
    {"Presence Polygon", "zyl.observable.Presence"},
    {"Presence Line", "zyl.observable.Presence"},
    // Absence is a presence whose chain adds the Not and Continuously filters.
    {"Absence", "zyl.observable.Presence"},
    {"Enter", "zyl.observable.Enter"},
    {"Exit", "zyl.observable.Exit"},
    {"Loitering", "zyl.observable.Dwell"},
    {"Appear", "zyl.observable.Appear"},
    {"Disappear", "zyl.observable.Disappear"},
    {"Abandoned", "zyl.observable.Abandoned"},
    {"Removed", "zyl.observable.Removed"},
    {"Stopped", "zyl.observable.Stopped"},
    // The settings have used both spellings of the counting line.
    {"CountingLine", "zyl.observable.Line_Counter"},
    {"Counting Line", "zyl.observable.Line_Counter"},
    {"Tailgating", "zyl.observable.Tailgating"},
    {"Direction", "zyl.observable.Direction"},
    {"Direction Violation", "zyl.observable.Direction"},
    {"Fall", "zyl.observable.Fall"},
    {"Hands Up", "zyl.observable.HandsUp"},
};

// Absence parts from the other presence rules here: typenameMap2 gives them all the same typename,
// but this table gives Absence its own word.
const std::map<std::string, std::string> ppeNameMap = {
    {"Intrusion", "presence"},
    {"Line Crossing", "presence"},
    {"Presence Polygon", "presence"},
    {"Presence Line", "presence"},
    {"Absence", "continuously"},
    {"Enter", "enter"},
    {"Exit", "exit"},
    {"Loitering", "dwell"},
    {"Appear", "appear"},
    {"Disappear", "disappear"},
    {"Abandoned", "abandoned"},
    {"Removed", "removed"},
    {"Stopped", "Stopped"}, //< The event mapping reads this word with its capital S.
    {"CountingLine", "linecounter"},
    {"Counting Line", "linecounter"},
    {"Tailgating", "tailgating"},
    {"Direction", "direction"},
    {"Direction Violation", "direction"},
    {"Fall", "fall"},
    {"Hands Up", "hands-up"},
};

// Rules with the same number share one place in the area's block: Intrusion, Presence Polygon and
// Absence all give 0. The slots run from 0 to 10 without gaps.
const std::map<std::string, int> ZoneEventIdxMap = {
    {"Intrusion", 0},
    {"Presence Polygon", 0},
    {"Absence", 0},
    {"Enter", 1},
    {"Exit", 2},
    {"Loitering", 3},
    {"Appear", 4},
    {"Disappear", 5},
    {"Abandoned", 6},
    {"Removed", 7},
    {"Stopped", 8},
    {"Fall", 9},
    {"Hands Up", 10},
};

// Numbering starts again from 0, so a slot means nothing without its table: 1 is Enter for an area
// but Counting Line for a line.
const std::map<std::string, int> LineEventIdxMap = {
    {"Line Crossing", 0},
    {"Presence Line", 0},
    {"Counting Line", 1},
    {"Tailgating", 2},
    {"Direction Violation", 3},
};

// The lists hold plain pointers to string literals, which stay valid while the library is loaded;
// compare them as text, not as pointers.
const std::vector<const char*> ot_types = {"Person", "Groupofpeople", "Vehicle"};
const std::vector<const char*> ot_dlf_types = {"Person", "Vehicle"};
const std::vector<const char*> dlot_types = {
    "Person", "Car", "Van", "Truck", "Motorcycle", "Bicycle", "Bag", "Forklift", "Boat", "Bus"};
const std::vector<const char*> dltt_types = {"Person", "Vehicle"};
const std::vector<const char*> dlpt_types = {"Person"};
const std::vector<const char*> sft_types = {"Smoke", "Fire"};

std::string lookupText(const std::map<std::string, std::string>& table, const std::string& name)
{
    // find leaves the table as it is, whereas operator[] would insert a missing name and does not
    // compile on a const map.
    const auto it = table.find(name);
    return it == table.end() ? std::string() : it->second;
}

int lookupSlot(const std::map<std::string, int>& table, const std::string& name)
{
    const auto it = table.find(name);
    // 0 is also a real slot, that of Intrusion or Line Crossing, so a caller that must notice an
    // unknown name has to search the table itself.
    return it == table.end() ? 0 : it->second;
}

} // namespace nx::vms_server_plugins::analytics::stub
