// libFuzzer target for REST answers: any bytes as the body of an AI server's answer.
//
// - As a creation's answer (a 201 to a POST of a zone or an observable): the new id.
// - As "/api.json" read by the probe of the settings page: the compact document, the channel
//   count and the package version from "user_data".
// - As "/api.json" read by a configuration run: the version check, the channel's zones,
//   observables and document for a few channels, their comparison with what an agent remembers,
//   the channel document rebuilt from settings and compared, the delete orders, and the upserts'
//   comparison of wanted bodies with the server's copies.
//
// Allowed: the exceptions with which the plug-in refuses a document where it catches them (JSON
// errors, and std::exception at the outer level of a configuration run). Anything else escaping,
// a crash, a stack overflow, a leak or a hang is a finding.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/peer_json.h"
#include "config/apply_settings.h"
#include "config/channel_document.h"
#include "config/server_state.h"
#include "config/upserts.h"
#include "engine/probe.h"

namespace stub = nx::vms_server_plugins::analytics::stub;
using nlohmann::json;

namespace {

/** Looked at for every document: the channels a run is most likely to have, and a few it names. */
std::set<int> channelsToRead(const json& api)
{
    std::set<int> channels = {0, 1};
    const auto add =
        [&channels](const json& collection, bool byKey)
        {
            if (!collection.is_object() && !collection.is_array())
                return;
            for (const auto& item: collection.items())
            {
                if (channels.size() >= 6)
                    return;
                if (byKey)
                {
                    try { channels.insert(std::stoi(item.key())); } catch (const std::exception&) {}
                }
                else if (item.value().is_object())
                {
                    const auto channel = item.value().find("channel");
                    if (channel != item.value().end() && channel->is_number_integer())
                        channels.insert(channel->get<int>());
                }
            }
        };
    if (api.is_object())
    {
        if (const auto it = api.find("channels"); it != api.end())
            add(*it, /*byKey*/ true);
        if (const auto it = api.find("zones"); it != api.end())
            add(*it, /*byKey*/ false);
    }
    return channels;
}

/** The server ids of a collection's keys, as a run remembers what it created. */
std::vector<int> idsOf(const json& collection)
{
    std::vector<int> ids;
    if (!collection.is_object())
        return ids;
    for (const auto& item: collection.items())
    {
        try { ids.push_back(std::stoi(item.key())); } catch (const std::exception&) {}
    }
    return ids;
}

const json& zoneBody()
{
    static const json body = json::parse(R"({"name": "Area 1", "channel": 0,
        "points": [[0.1, 0.2], [0.5, 0.2], [0.5, 0.9]], "colour": {"r": 255, "g": 0, "b": 0},
        "polygon": true, "detection": true})");
    return body;
}

const json& observableBody()
{
    static const json body = json::parse(R"({"typename": "zyl.observable.Presence",
        "name": "Area 1 Intrusion", "input": 12, "triggers_action": true})");
    return body;
}

const std::map<std::string, std::string>& channelSettings()
{
    static const std::map<std::string, std::string> settings = {
        {"va.tracking.engine", "Object Tracker"},
        {"va.tamper.enabled", "true"},
        {"va.tamper.alarm_timeout", "20"},
        {"va.advanced.scenechange.mode", "Automatic"},
        {"va.advanced.tracker.sensitivitythreshold", "0.5"},
    };
    return settings;
}

/** The run's reading of one channel; JSON errors end it as they end a run. */
void readChannelAsARun(const json& api, int channel)
{
    const stub::ChannelServerState state = stub::GetChannelServerState(api, channel);

    // The comparison with an agent that remembers exactly the server's ids, and one that
    // remembers nothing: either way every item is looked at.
    std::map<int, int> zoneIds;
    int index = 0;
    for (const int id: idsOf(state.zones))
        zoneIds[index++] = id;
    stub::IsSameZones(zoneIds, state.zones);
    stub::IsSameZones({}, state.zones);

    std::map<int, stub::ObservableRecord> observableIds;
    index = 0;
    if (state.observables.is_object())
    {
        for (const auto& item: state.observables.items())
        {
            stub::ObservableRecord record;
            try { record.id = std::stoi(item.key()); } catch (const std::exception&) { continue; }
            const json& observable = item.value();
            if (observable.is_object() && observable.contains("typename")
                && observable["typename"].is_string())
            {
                record.typename_ = observable["typename"].get<std::string>();
            }
            try
            {
                record.dependents = stub::GetDependents(observable);
            }
            catch (const json::exception&)
            {
            }
            observableIds[index++] = record;
        }
    }
    stub::IsSameObservables(observableIds, state.observables);

    // The channel document, rebuilt and compared as the run does before it sends it.
    try
    {
        json document = state.document;
        const json serverCopy = document;
        stub::BuildZYLchannelJson(document, channelSettings());
        if (!stub::IsSameJson(serverCopy, document))
            (void) document.dump(0);
    }
    catch (const std::exception&)
    {
        // The run logs it and goes on without sending the document.
    }

    // Deletions: of every observable remembered, readers first, and of a clearing.
    std::vector<int> order;
    stub::GetDeleteOrder(state.observables, idsOf(state.observables), order);
    stub::GetClearObservablesOrder(state.observables);
    stub::GetClearZonesOrder(state.zones);

    // The upserts' comparison of a wanted body with the server's copy of each item.
    for (const auto& zone: state.zones.is_object() ? state.zones : json::object())
        stub::IsSameJson(zone, zoneBody());
    for (const auto& observable: state.observables.is_object() ? state.observables : json::object())
        stub::IsSameJson(observable, observableBody());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The comparisons log what differs; keep the fuzzer's output clean.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The request functions hand over a NUL-terminated block of the bytes received.
    const std::string body(reinterpret_cast<const char*>(data), size);

    // A creation's answer.
    try
    {
        (void) stub::createdId(body.c_str());
    }
    catch (const std::exception&)
    {
        // Every such error fails the creation (the upserts catch std::exception).
    }

    // "/api.json" as GetZYLApiJson reads it: the whole body, or a failed read; counted against a
    // budget small enough that some documents find no room, which must leave nothing counted.
    static const auto budget = std::make_shared<stub::PeerBudget>(256 * 1024);
    stub::BudgetReservation reservation(budget);
    json api;
    try
    {
        api = stub::parsePeerJson(body.data(), body.data() + body.size(), &reservation);
    }
    catch (const json::exception&)
    {
        if (reservation.counted() != 0 || budget->used() != reservation.taken())
            __builtin_trap();
        return 0;
    }
    catch (const stub::PeerBudgetSpent&)
    {
        if (reservation.counted() != 0 || budget->used() != reservation.taken())
            __builtin_trap();
        return 0;
    }
    // What a reader keeps is counted at least at what it costs: a member whose key comes again
    // in its object was counted when read, though the later one replaced it.
    if (reservation.counted() < stub::builtCost(api))
        __builtin_trap();

    // The probe.
    (void) stub::compactApiDocument(api);
    (void) stub::channelCount(api);
    (void) stub::packageVersion(api, &reservation);

    // The configuration run.
    try
    {
        (void) stub::omitDependentsFor(api);
        for (const int channel: channelsToRead(api))
            readChannelAsARun(api, channel);
    }
    catch (const std::exception&)
    {
        // A JSON error of the comparison or the deletions ends the run, which logs it.
    }
    return 0;
}
