#pragma once

// Logical rules on the AI server.
//
// A rule ("va.LogicalRule<n>", a JSON document written by the server's configuration tool)
// combines the chain ends of areas and lines: per clause an optional Previous in front of the
// first input and an And with the second input, the first clause naming both inputs and every
// later one only its second (its first input is the clause before it); then an optional object
// filter and an optional colour filter. Rule n owns the block 300000 + (n - 1) * 1000: clause j
// has its Previous at 2j and its And at 2j + 1, the object filter is at 502 and the colour filter
// at 503, so the highest index of the block is always the rule's output.
//
// setting_to_indexLR and sendsettingsLR decide with the same conditions, clause by clause, so that
// the run keeps exactly what it builds:
// - the clause loop ends at the first clause that cannot be chained (a first clause without a
//   first input, a later clause with one, an input that is not an area or line key, or an input
//   whose figure the run does not build: deleted, emptied or not valid); the clauses after it are
//   neither wanted nor built, and the figures that it names are not the rule's; a rule none of
//   whose clauses is chained has no output and builds no filters;
// - the object filter exists when "filter" holds "type" and "class", the class is not "none" and
//   the type is one of "ot", "dlot", "dlf" and "dltt";
// - the colour filter exists when "color_filter" is present and neither null nor empty.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_types.h"

namespace nx::vms_server_plugins::analytics::stub {

class DeviceAgent;

/** A rule document: an object holding "label" and "clauses" (of any type). */
bool isValidLR(const nlohmann::json& rule);

/**
 * Adds the zones that the ten rules read to ruleZones (so that those figures trigger no action of
 * their own) and the rules' observable indexes to observables. Only adds. Called after the
 * figures' indexes are in observables: a clause chains only onto a figure that has a wanted
 * chain end there, as the sender chains only onto what the run has built. A setting that is empty
 * or not a rule adds nothing; a JSON error ends that rule with one line, what it added stays.
 */
void setting_to_indexLR(
    SettingGetter getter, std::set<int>& ruleZones, std::set<int>& observables);

/**
 * Builds the ten rules from the chain ends that this run has created so far (newZoneIds,
 * newObservableIds), through AddOrUpdateObserable. failed is cleared and never set: no rule
 * failure warns. A clause that cannot be chained ends the clause loop with a message, and the
 * filters are still built on the rule's output so far, unless no clause was chained; a JSON
 * error ends that rule with one line, what was sent for it stays. The agent is not used. Every
 * request goes through the guard; once it has stopped the run, the rules left are not looked at.
 */
void sendsettingsLR(
    DeviceAgent* agent,
    const std::string& baseUrl,
    const std::string& credentials,
    std::map<int, int>& newZoneIds,
    std::map<int, ObservableRecord>& oldObservableIds,
    std::map<int, ObservableRecord>& newObservableIds,
    SettingGetter getter,
    std::set<int>& observablesToAdd,
    bool& failed,
    int channel,
    const nlohmann::json& serverObservables,
    bool omit_dependents,
    const RunGuard& guard = RunGuard());

/**
 * Appends the comma-separated fields of the text to out, blanks kept: an empty field before the
 * first comma or between two commas gives an empty text, a trailing comma adds nothing, and the
 * empty text adds nothing.
 */
void commastr_to_vector(const std::string& text, std::vector<std::string>& out);

} // namespace nx::vms_server_plugins::analytics::stub
