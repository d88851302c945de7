#pragma once

// The channel's part of the AI server's state ("/api.json"), compared with what the agent
// remembers, and the order in which zones and observables are deleted from the server.
//
// In "/api.json" the "zones" and "observables" collections are objects keyed by the server id in
// decimal; an array collection is read with each element's position as its key.

#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_types.h"

namespace nx::vms_server_plugins::analytics::stub {

/** The channel's part of the server's state, as a configuration run compares it. */
struct ChannelServerState
{
    /** The channel's zones (GetChannelJson of "zones"); null when none. */
    nlohmann::json zones;
    /** The channel's observables with their readers that have no channel; null when none. */
    nlohmann::json observables;
    /** The channel's entry of "channels" (an object by channel number, or an array); null when absent. */
    nlohmann::json document;
};

/** The channel's part of the whole "/api.json" document; items of a wrong shape are passed over. */
ChannelServerState GetChannelServerState(const nlohmann::json& api, int channel);

/** The items of the collection whose "channel" equals the channel, under their keys; null when none. */
nlohmann::json GetChannelJson(const nlohmann::json& collection, int channel);

/**
 * Adds to the channel observables every observable without a "channel" member that reads one of
 * them (one level only: a reader of such an observable is not added).
 */
void GetRDependantsWOChannelJson(nlohmann::json& channelObservables, const nlohmann::json& allObservables);

/** Whether the channel zones on the server are exactly the zone ids that the agent remembers. */
bool IsSameZones(const std::map<int, int>& zoneIds, const nlohmann::json& channelZones);

/**
 * Whether the channel observables on the server are exactly the observables that the agent
 * remembers, with the same typename and the same set of observables read.
 */
bool IsSameObservables(
    const std::map<int, ObservableRecord>& observableIds, const nlohmann::json& channelObservables);

/**
 * Whether every member of the wanted document is in the current one with an equal value (floats
 * within 0.00001, objects by containment at every depth). A null wanted document is contained in
 * anything; members that only the current document has do not matter.
 */
bool IsSameJson(const nlohmann::json& current, const nlohmann::json& wanted);

/** The server ids (ascending, unique) of the observables that the given observable reads. */
std::vector<int> GetDependents(const nlohmann::json& observable);

/**
 * Appends to out the order in which to delete the given observable ids: every observable that
 * reads one to be deleted is deleted too, and before it. What cannot be ordered within 10 passes
 * (dependency cycles, ids not in the document, the far end of a long chain of readers) is left out.
 */
void GetDeleteOrder(
    const nlohmann::json& observables, const std::vector<int>& toDelete, std::vector<int>& out);

/** Wanted zone indexes not remembered go to toAdd; remembered zones no longer wanted to toDelete. */
void GetToDeleteAddZone(const std::map<int, int>& zoneIds, const std::set<int>& wanted,
    std::set<int>& toDelete, std::set<int>& toAdd);

/** The same as GetToDeleteAddZone over the remembered observables (their server ids go to toDelete). */
void GetToDeleteAddObserable(const std::map<int, ObservableRecord>& observableIds,
    const std::set<int>& wanted, std::set<int>& toDelete, std::set<int>& toAdd);

/**
 * The zone ids that clearing the channel deletes, in the order of the zones document; keys that
 * are not decimal numbers are skipped. The agent sends one DELETE per id and then forgets its zones.
 */
std::vector<int> GetClearZonesOrder(const nlohmann::json& zones);

/**
 * The observable ids that clearing the channel deletes, readers before what they read
 * (GetDeleteOrder over every key of the document). The agent sends one DELETE per id and then
 * forgets its observables.
 */
std::vector<int> GetClearObservablesOrder(const nlohmann::json& observables);

} // namespace nx::vms_server_plugins::analytics::stub
