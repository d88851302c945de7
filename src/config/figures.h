#pragma once

// Areas, lines and non-detection areas on the AI server.
//
// Each figure of the camera's settings becomes one zone; an area or a line also gets its event
// observable (the figure's main observable) and a chain of filter observables behind it, each
// reading the one before it. Every record goes through the upserts, under the indexes of the
// index scheme, so that a figure is created when it is new and updated only when it changed.
//
// What is built here must stay exactly what setting_to_index wants for the same settings (same
// keys, same figure check, same conditions, same slots): otherwise a run deletes what it has just
// created or keeps what it should delete.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_types.h"
#include "config/index_scheme.h"

namespace nx::vms_server_plugins::analytics::stub {

class DeviceAgent;

/** One filter of a figure's chain, as built before it is wired and sent. */
struct ChainEntry
{
    nlohmann::json body;
    /** The entry reads its input through "increment_inputs" (the Counter) instead of "input". */
    bool useIncrementInputs = false;
    /** The entry's slot in the figure's block is 500 + this. */
    OB_FILTER_INDEX filterIndex = OB_FILTER_OBJECT;
    /**
     * 0: reads the entry before it (or the event observable), and the next entry reads this one.
     * 1: reads the same input as a mode-0 entry would, the next entry still reads that input, and
     *    its id is kept for a later mode-2 entry.
     * 2: reads the two kept ids through "inputa" and "inputb".
     */
    int inputMode = 0;
};

/**
 * The figure check: a JSON object holding "figure" and "label", where "figure" is a non-empty
 * object holding "points" and "color", and "points" is not empty (not null, [] or {}). Any JSON
 * error on the way counts as not valid.
 */
bool isvalidpoly(const nlohmann::json& value);

/**
 * Appends to out the object classes ticked for figure n ("<eventKey><n>.<tag>.<class>") under the
 * tracking engine, in the order of the engine's class list; "Groupofpeople" is sent as
 * "Group Of People", and the deep-learning engines send their classes lower-cased. True when at
 * least one box is on; false, with nothing appended, for an engine without an object filter.
 */
bool getValidObjectFilterList(SettingGetter getter, int n, std::string eventKey,
    const std::string engine, std::vector<std::string>& out);

/**
 * Configures the ten figures of one kind (areas: polygon and detection; lines: neither polygon;
 * non-detection areas: polygon without detection): per figure the zone, then for areas and lines
 * the event observable and its chain, through AddOrUpdateZone and AddOrUpdateObserable.
 *
 * failed is cleared on entry and set when a zone or an event observable gets no server id. A
 * figure that is not valid is skipped; a JSON error or a setting that does not read as a number
 * ends only its own figure (what was already sent for it stays). ruleZones holds the zone indexes
 * that logical rules read: such a figure triggers no action of its own. The agent is used only
 * for the last counter values (under its m_counts_mutex); it may be null, and nothing is then
 * carried over. Every request goes through the guard; once it has stopped the run, the figures
 * left are not looked at.
 */
void sendsettings(
    DeviceAgent* agent,
    const std::string& baseUrl,
    const std::string& credentials,
    std::map<int, int>& oldZoneIds,
    std::map<int, ObservableRecord>& oldObservableIds,
    std::map<int, int>& newZoneIds,
    std::map<int, ObservableRecord>& newObservableIds,
    bool polygon,
    SettingGetter getter,
    std::set<int>& zonesToAdd,
    std::set<int>& observablesToAdd,
    bool& failed,
    int channel,
    const std::set<int>& ruleZones,
    const nlohmann::json& serverZones,
    const nlohmann::json& serverObservables,
    bool detection,
    bool omit_dependents,
    const RunGuard& guard = RunGuard());

/**
 * The aggressive-behaviour observable ("va.aggressive1.*") at the fixed index 1000000, sent
 * without "dependents" when "va.aggressive1.enabled" is on. No run calls it: the run wants no
 * observable at that index, so it would delete it again.
 */
void sendsettingAggressive(
    DeviceAgent* agent,
    const std::string& baseUrl,
    const std::string& credentials,
    std::map<int, ObservableRecord>& oldObservableIds,
    std::map<int, ObservableRecord>& newObservableIds,
    SettingGetter getter,
    std::set<int>& observablesToAdd,
    int channel,
    const nlohmann::json& serverObservables);

/** Lower-cases the text in place, byte by byte (ASCII letters only). */
void strtolower(std::string& text);

/** Whether b occurs in a, ignoring the case of ASCII letters. */
bool in_str_case(std::string a, std::string b);

} // namespace nx::vms_server_plugins::analytics::stub
