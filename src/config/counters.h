#pragma once

// Counters on the AI server ("va.Counter<n>.*", n = 1..10).
//
// A Counter observable counts the events of the chain ends that its increment, decrement and
// occupancy inputs name, holds a threshold and reports its value on the metadata stream. Counter n
// has the single index 400000 + (n - 1) * 1000. It is wanted exactly when it is enabled, and
// built then too; its inputs are resolved from what this run has already created, so counters are
// sent after the areas, lines and logical rules.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_types.h"

namespace nx::vms_server_plugins::analytics::stub {

class DeviceAgent;

/** The last value the stream showed for the counter of an observable index, if any. */
std::optional<int> lastCounterValue(DeviceAgent& agent, int index);

class DeviceAgent;

/** The index of counter n (1..10). */
int counterObIndex(int n);

/** Adds the index of every enabled counter to the wanted observables. */
void setting_to_indexCounter(SettingGetter getter, std::set<int>& observables);

/**
 * Adds the aggressive-behaviour index 1000000 when "va.aggressive1.enabled" is on. No run calls
 * it, so that observable is never wanted.
 */
void setting_to_indexAggressive(SettingGetter getter, std::set<int>& observables);

/**
 * The server ids of the chain ends named by an input list: comma-separated fields, not trimmed,
 * "Zone<k>" (area k), "Line<k>" (line k) or "LR<k>" (logical rule k) with k from 1 to 10, each
 * resolved to the last observable of its group in observables. Fields that name nothing there
 * are dropped without a message. Appends to out, in list order.
 */
void resolveCounterInputs(const std::map<int, ObservableRecord>& observables,
    const std::string& list, std::vector<int>& out);

/**
 * Creates or updates one Counter per enabled counter through AddOrUpdateObserable. A counter that
 * the run creates anew starts from the last value that the metadata stream reported for its
 * index; "va.Counter<n>.Reset" sends 0 on every run. Each counter found or created publishes its
 * visibility by server id for the metadata conversion. The agent's counter members are touched
 * only under its m_counts_mutex, never around a request; the agent may be null (nothing is then
 * carried over or published). A counter whose numbers do not read as integers is skipped with one
 * line. newZoneIds is not used and failed is not touched: no counter failure warns. Every request
 * goes through the guard; once it has stopped the run, the counters left are not looked at.
 */
void sendsettingCounter(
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

} // namespace nx::vms_server_plugins::analytics::stub
