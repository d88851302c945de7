#pragma once

// Creation and update of single zones and observables on the AI server.
//
// The senders of a configuration run build each body and know its index; these functions decide
// between creating the item (POST) and updating the one that the agent remembers (compared with
// the server's copy from "/api.json", PUT only when it differs), and record the server id in the
// run's new maps, from which the run rebuilds the agent's memory at its end. A negative result
// means that the item does not exist on the server.
//
// Every body goes out pretty-printed with an indentation of 0. A creation counts only with
// status 201 (the new id is the answer's "index"), a PUT with any status from 200 to 299. Nothing
// is retried: an item whose request failed makes the next run's comparison fail, and that run
// clears the channel.
//
// Each request is preceded by the run's guard (RunGuard): once it has stopped the run, no request
// goes out. An item whose first request the guard refused counts as not existing on the server
// (a negative result, nothing recorded); the run ends before it would remember anything.

#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "common/peer_json.h"
#include "config/config_types.h"

namespace nx::vms_server_plugins::analytics::stub {

/** The pause between a zone's creation and the PUT of the same body to the new zone. */
constexpr long kZoneCreationPauseNs = 30'000'000;

/**
 * Creates the zone (when the index is in zonesToAdd or not remembered in zoneIds: POST, the
 * pause, then PUT of the same body to the new id) or updates the remembered one (PUT only when
 * the channel zones lack it or their copy does not contain the body). Adds index -> id to
 * newZoneIds whenever the zone exists on the server afterwards, a failed PUT notwithstanding.
 * Returns the server zone id, negative when the zone could not be created. The guard is asked
 * before the POST and again before each PUT (also after the pause): a run stopped between the
 * two requests keeps the new zone's id but sends no PUT.
 */
int AddOrUpdateZone(
    const std::string& baseUrl,
    const std::string& credentials,
    const std::map<int, int>& zoneIds,
    std::map<int, int>& newZoneIds,
    const nlohmann::json& body,
    int index,
    const std::set<int>& zonesToAdd,
    const nlohmann::json& channelZones,
    const RunGuard& guard = RunGuard());

/**
 * The same for an observable, without a pause or PUT after its creation. The body must carry a
 * "dependents" array of numbers and a text "typename"; otherwise a JSON error is thrown to the
 * caller before any request is made. With omitDependents the "dependents" member is removed from
 * the body (the caller sees the removal) and is neither sent nor compared; the record keeps the
 * ids all the same, since the next run compares them with what the server's copy reads.
 * Returns the server observable id, negative when the observable could not be created (or the
 * guard had stopped the run before its POST or PUT: nothing is then sent or recorded).
 */
int AddOrUpdateObserable(
    const std::string& baseUrl,
    const std::string& credentials,
    const std::map<int, ObservableRecord>& observableIds,
    std::map<int, ObservableRecord>& newObservableIds,
    nlohmann::json& body,
    int index,
    const std::set<int>& observablesToAdd,
    const nlohmann::json& channelObservables,
    bool omitDependents,
    const RunGuard& guard = RunGuard());

/**
 * The new item's id from the NUL-terminated body of a 201 answer: its "index" member, which must
 * be a number within the range of an int. Throws a JSON error (or std::out_of_range) otherwise.
 */
int createdId(const char* answerBody, BudgetReservation* reservation = nullptr);

/**
 * Reads the server's user-data document base + "/api/user_data.json" with connect and total
 * time-outs of 1000 ms each. True only on status 200 with a body that parses as JSON, which is
 * then moved into out; out stays as it was otherwise.
 */
bool GetZYLApiUserDataJsonTimeout(
    nlohmann::json& out, const std::string& baseUrl, const std::string& credentials);

/**
 * DELETE of base + "/api/zones/<id>", logged with its status; the status is not judged. False,
 * without a request, once the guard has stopped the run.
 */
bool deletezone(const std::string& baseUrl, const std::string& credentials, int id,
    const RunGuard& guard = RunGuard());

/**
 * DELETE of base + "/api/observables/<id>", logged with its status; the status is not judged.
 * False, without a request, once the guard has stopped the run.
 */
bool deleteobservable(const std::string& baseUrl, const std::string& credentials, int id,
    const RunGuard& guard = RunGuard());

} // namespace nx::vms_server_plugins::analytics::stub
