#pragma once

// The plug-in's own numbering of the zones and observables it configures on an AI server.
//
// The server names its zones and observables by ids of its own choosing; the plug-in names them
// by integers that follow from the settings alone, so that an agent can remember the server state
// by index from one configuration run to the next:
//
//   zone index        kind * 10 + (n - 1)    kind 0 area, 1 line, 2 non-detection area; n = 1..10
//   group index       the same two-digit form; logical rule n is 30 + (n - 1)
//   observable index  band * 100000 + (n - 1) * 1000 + slot
//
// Within an area's or line's block the event observable sits at its event slot (0..10) and each
// filter of its chain at 500 + its OB_FILTER_INDEX. Filters are created in chain order with
// growing slots, so the highest index of a block is always the observable that ends the chain.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/config_types.h"

namespace nx::vms_server_plugins::analytics::stub {

/** The band of an observable index. */
enum OB_BASE_TYPE
{
    OB_AREA = 0, //< Event observables and filters of areas.
    OB_LINE = 1, //< Event observables and filters of lines.
    OB_NDAREA = 2, //< Non-detection areas have a zone only, no observable.
    OB_LOGICAL_RULE = 3,
    OB_COUNTER = 4,
};

/** The kind of a chain filter; its slot in the figure's block is 500 + the value. 0 stands for
 * the figure's event observable itself. */
enum OB_FILTER_INDEX
{
    OB_FILTER_COUNTER = 1, //< Counter of a counting line.
    OB_FILTER_OBJECT = 2,
    OB_FILTER_COLOUR = 3,
    // 4 is not used.
    OB_FILTER_NOT = 5, //< Absence.
    OB_FILTER_CONTINUOUSLY = 6, //< Absence.
    OB_FILTER_VEST = 7, //< High-visibility vest.
    OB_FILTER_HAT = 8, //< Hard hat.
    OB_FILTER_AND = 9, //< Vest and hat combined.
    OB_FILTER_OR = 10, //< Vest or hat.
};

/** Figures of each kind, and logical rules and counters, are numbered 1 to this. */
constexpr int kFigureCount = 10;
/** Observable indexes per band. */
constexpr int kObBandSize = 100000;
/** Observable indexes per figure, rule or counter within a band. */
constexpr int kObBlockSize = 1000;
/** A chain filter's slot is this plus its OB_FILTER_INDEX. */
constexpr int kObFilterSlotBase = 500;
/** The aggressive-behaviour observable, outside the bands. */
constexpr int kAggressiveObIndex = 1000000;

/** Zone index of figure n: area n -> n - 1, line n -> n + 9, non-detection area n -> n + 19.
 * polygon false means a line, whatever detection says. */
int getZoneIndex(bool polygon, bool detection, int n);

/** OB_LINE when polygon is false; otherwise OB_AREA for detection, OB_NDAREA without. */
OB_BASE_TYPE getObType(bool polygon, bool detection);

/** band * 100000 + (n - 1) * 1000 + (filter != 0 ? 500 + filter : eventSlot). */
int getObIndex(OB_BASE_TYPE band, int n, int eventSlot, OB_FILTER_INDEX filter);

/**
 * The last of the group: the highest observable index of the block named by a group index
 * (band = groupIndex / 10, number slot = groupIndex % 10), which is the observable that ends
 * that figure's or rule's chain. -1 when the map holds none of the block (or the group index is
 * negative). Only reads the map.
 */
int getactual_obidx_from_zoneidx(const std::map<int, ObservableRecord>& observables, int groupIndex);

/**
 * The same last of the group among wanted observable indexes: what a run will have built for a
 * figure or rule when every request succeeds, -1 when it wants nothing of that group.
 */
int lastWantedOfGroup(const std::set<int>& observables, int groupIndex);

/**
 * The zone index named by a figure key as logical rules and counters write it: "va.Polygon" + k
 * gives k - 1 and "va.Line" + k gives k + 9 for k = 1..10; anything else, the keys of
 * non-detection areas among them, gives -1. k is read as a decimal integer right after the stem
 * (leading white space and a sign allowed; reading stops at the first non-digit).
 */
int get_base_index(const std::string figureKey);

/** Tag and class list of the object filter of a figure under one tracking engine. */
struct ObjectFilterClasses
{
    /** Middle part of the class check box keys "<event key><n>.<tag>.<class>". */
    const char* tag = "";
    /** One of the class lists of the lookup tables. */
    const std::vector<const char*>* classes = nullptr;
    /** Whether the filter sends the class names lower-cased. */
    bool lowerCase = false;
};

/**
 * The object filter's tag and class list under the tracking engine, as both the wanted-set
 * computation and the figure configuration must choose them; nullopt for an engine that has no
 * object filter. Reads "va.advanced.tracker.enable_dl_classifier" for the "Object Tracker".
 */
std::optional<ObjectFilterClasses> getObjectFilterClasses(
    const SettingGetter& getter, const std::string& engine);

/** True when at least one of the class check boxes "<eventKey><n>.<tag>.<class>" is on; false
 * for an empty class list. */
bool isValidFilter(
    const SettingGetter& getter,
    int n,
    const std::string& eventKey,
    const std::string& tag,
    const std::vector<const char*>& classes);

/**
 * Adds the wanted zone and observable indexes of one kind of figure (areas: polygon and
 * detection; lines: neither polygon; non-detection areas: polygon without detection) to the two
 * sets. Never removes or clears anything. What it adds must stay exactly what the figure
 * configuration creates for the same settings, step by step.
 */
void setting_to_index(
    std::set<int>& zones,
    std::set<int>& observables,
    bool polygon,
    SettingGetter getter,
    bool detection);

} // namespace nx::vms_server_plugins::analytics::stub
