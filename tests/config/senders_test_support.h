// Test helpers for the senders of areas, lines, logical rules and counters: one simulated AI
// server for the whole test program, the state of one sending pass of a configuration run, and
// readers of what the server recorded and now holds.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <nx/sdk/ref_countable.h>

#include "config/config_types.h"
#include "config/counters.h"
#include "config/figures.h"
#include "config/index_scheme.h"
#include "config/logical_rules.h"
#include "config/server_state.h"
#include "device_agent/device_agent.h"
#include "support/camera_settings.h"
#include "support/sim.h"

namespace nx::vms_server_plugins::analytics::stub {

inline void PrintTo(const ObservableRecord& record, std::ostream* os)
{
    *os << "{" << record.typename_ << " id " << record.id << " reads [";
    for (size_t i = 0; i < record.dependents.size(); ++i)
        *os << (i ? ", " : "") << record.dependents[i];
    *os << "]}";
}

} // namespace nx::vms_server_plugins::analytics::stub

namespace nx::vms_server_plugins::analytics::stub::sender_tests {

using json = nlohmann::json;
using Settings = std::map<std::string, std::string>;

inline SettingGetter getterOf(const Settings& settings)
{
    return [settings](std::string key)
        {
            const auto it = settings.find(key);
            return it == settings.end() ? std::string() : it->second;
        };
}

using test_support::figureText;

/** The simulated AI server shared by the tests of this program; started on first use. */
inline test_support::AiServerSim& sim()
{
    static test_support::AiServerSim instance;
    return instance;
}

/** The server's document as it was at start: channels, no zones, no observables. */
inline const json& initialApi()
{
    static const json api = sim().api();
    return api;
}

/** Forgets every zone, observable and recorded request of earlier tests. */
inline void resetSim()
{
    const json api = initialApi();
    sim().clearFaults();
    sim().setApi(api);
    sim().clearRequests();
}

struct Request
{
    std::string method;
    std::string path;
    json body; //< null when the request had no JSON body
    int status = 0;
};

/** The REST requests recorded since the last reset, in order. */
inline std::vector<Request> recorded()
{
    std::vector<Request> result;
    for (const json& r: sim().requests())
    {
        Request request;
        request.method = r.value("method", "");
        request.path = r.value("path", "");
        request.status = r.value("status", 0);
        const std::string text = r.value("body", "");
        request.body = json::parse(text, nullptr, /*allow_exceptions*/ false);
        if (request.body.is_discarded())
            request.body = nullptr;
        result.push_back(std::move(request));
    }
    return result;
}

/** "METHOD path" of each recorded request. */
inline std::vector<std::string> recordedLines()
{
    std::vector<std::string> lines;
    for (const Request& r: recorded())
        lines.push_back(r.method + " " + r.path);
    return lines;
}

/** Runs the action and returns what it printed on standard output. */
inline std::string printedBy(const std::function<void()>& action)
{
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

/** A device agent that is not connected anywhere, for the counter values and visibility. */
inline nx::sdk::Ptr<DeviceAgent> makeAgent()
{
    return nx::sdk::Ptr<DeviceAgent>(new DeviceAgent(nullptr, nullptr));
}

/** The wanted sets of a run, computed as a run computes them, in its order. */
struct WantedSets
{
    std::set<int> zones;
    std::set<int> ruleZones;
    std::set<int> observables;
};

inline WantedSets wantedSetsOf(const SettingGetter& getter)
{
    WantedSets wanted;
    setting_to_index(wanted.zones, wanted.observables, true, getter, true);
    setting_to_index(wanted.zones, wanted.observables, false, getter, true);
    setting_to_index(wanted.zones, wanted.observables, true, getter, false);
    setting_to_indexLR(getter, wanted.ruleZones, wanted.observables);
    setting_to_indexCounter(getter, wanted.observables);
    return wanted;
}

/**
 * The sending stage of a configuration run: what the agent remembers, what the server holds for
 * the channel, the sets to add, and the new maps that the senders fill.
 */
struct SenderPass
{
    int channel = 0;
    bool omitDependents = false;
    DeviceAgent* agent = nullptr;

    std::map<int, int> oldZones;
    std::map<int, ObservableRecord> oldObservables;
    std::map<int, int> newZones;
    std::map<int, ObservableRecord> newObservables;
    std::set<int> zonesToAdd;
    std::set<int> observablesToAdd;
    std::set<int> ruleZones;
    json serverZones = json::object();
    json serverObservables = json::object();

    bool areasFailed = false;
    bool linesFailed = false;
    bool ndAreasFailed = false;
    bool rulesFailed = false;
    bool countersFailed = false;

    void sendFigures(bool polygon, bool detection, const SettingGetter& getter)
    {
        bool& failed = !polygon ? linesFailed : (detection ? areasFailed : ndAreasFailed);
        sendsettings(agent, sim().baseUrl(), "", oldZones, oldObservables, newZones,
            newObservables, polygon, getter, zonesToAdd, observablesToAdd, failed, channel,
            ruleZones, serverZones, serverObservables, detection, omitDependents);
    }
    void sendAreas(const SettingGetter& getter) { sendFigures(true, true, getter); }
    void sendLines(const SettingGetter& getter) { sendFigures(false, true, getter); }
    void sendNdAreas(const SettingGetter& getter) { sendFigures(true, false, getter); }

    void sendRules(const SettingGetter& getter)
    {
        sendsettingsLR(agent, sim().baseUrl(), "", newZones, oldObservables, newObservables,
            getter, observablesToAdd, rulesFailed, channel, serverObservables, omitDependents);
    }

    void sendCounters(const SettingGetter& getter)
    {
        sendsettingCounter(agent, sim().baseUrl(), "", newZones, oldObservables, newObservables,
            getter, observablesToAdd, countersFailed, channel, serverObservables, omitDependents);
    }

    /** Everything, in the order of a run; the rule zones are computed first when not given. */
    void sendAll(const SettingGetter& getter)
    {
        if (ruleZones.empty())
            ruleZones = wantedSetsOf(getter).ruleZones;
        sendAreas(getter);
        sendLines(getter);
        sendNdAreas(getter);
        sendRules(getter);
        sendCounters(getter);
    }

    /**
     * The next pass, as the next run would start it on an unchanged server: this pass's new maps
     * are remembered, the server's copies come from "/api.json", and the sets to add follow from
     * the wanted sets of the same settings.
     */
    SenderPass next(const SettingGetter& getter) const
    {
        SenderPass pass;
        pass.channel = channel;
        pass.omitDependents = omitDependents;
        pass.agent = agent;
        pass.oldZones = newZones;
        pass.oldObservables = newObservables;
        const json api = sim().api();
        pass.serverZones = GetChannelJson(api["zones"], channel);
        pass.serverObservables = GetChannelJson(api["observables"], channel);
        if (pass.serverZones.is_null())
            pass.serverZones = json::object();
        if (pass.serverObservables.is_null())
            pass.serverObservables = json::object();

        const WantedSets wanted = wantedSetsOf(getter);
        std::set<int> zoneIdsToDelete;
        std::set<int> observableIdsToDelete;
        GetToDeleteAddZone(pass.oldZones, wanted.zones, zoneIdsToDelete, pass.zonesToAdd);
        GetToDeleteAddObserable(
            pass.oldObservables, wanted.observables, observableIdsToDelete, pass.observablesToAdd);
        pass.ruleZones = wanted.ruleZones;
        return pass;
    }

    /** The server id of the observable at the index; fails the test when there is none. */
    int id(int index) const
    {
        const auto it = newObservables.find(index);
        if (it == newObservables.end())
        {
            ADD_FAILURE() << "no observable at index " << index;
            return -100;
        }
        return it->second.id;
    }

    int zoneId(int zoneIndex) const
    {
        const auto it = newZones.find(zoneIndex);
        if (it == newZones.end())
        {
            ADD_FAILURE() << "no zone at index " << zoneIndex;
            return -100;
        }
        return it->second;
    }

    /** The observable's body as the server now holds it (the last POST or PUT). */
    json observable(int index) const
    {
        const json api = sim().api();
        const std::string key = std::to_string(id(index));
        return api["observables"].contains(key) ? api["observables"][key] : json();
    }

    json zone(int zoneIndex) const
    {
        const json api = sim().api();
        const std::string key = std::to_string(zoneId(zoneIndex));
        return api["zones"].contains(key) ? api["zones"][key] : json();
    }

    std::set<int> observableIndexes() const
    {
        std::set<int> indexes;
        for (const auto& [index, record]: newObservables)
            indexes.insert(index);
        return indexes;
    }

    std::set<int> zoneIndexes() const
    {
        std::set<int> indexes;
        for (const auto& [index, id]: newZones)
            indexes.insert(index);
        return indexes;
    }
};

/** The indexes of the set within [from, to). */
inline std::set<int> within(const std::set<int>& indexes, int from, int to)
{
    std::set<int> result;
    for (const int i: indexes)
    {
        if (i >= from && i < to)
            result.insert(i);
    }
    return result;
}

/**
 * Expects the value as expected and of the same JSON kind: an expected integer must have come as
 * an integer (a server rejects 6553.5 where it reads a count or a coordinate, and 5000.0 is not
 * the integer it asked for either), an expected floating number as a floating number within
 * 1e-9; objects and arrays member by member, with nothing more and nothing less.
 */
inline void expectSameJson(const json& actual, const json& expected, const std::string& where)
{
    if (expected.is_number_integer()) //< signed or unsigned
    {
        EXPECT_TRUE(actual.is_number_integer()) << where << " must be an integer: " << actual.dump();
        EXPECT_EQ(actual, expected) << where;
    }
    else if (expected.is_number_float())
    {
        EXPECT_TRUE(actual.is_number_float()) << where << " must be a floating number: "
            << actual.dump();
        if (actual.is_number())
        {
            EXPECT_NEAR(actual.get<double>(), expected.get<double>(), 1e-9) << where;
        }
    }
    else if (expected.is_object() && actual.is_object())
    {
        for (const auto& [key, value]: actual.items())
            EXPECT_TRUE(expected.contains(key)) << where << " has the member " << key << " too";
        for (const auto& [key, value]: expected.items())
        {
            if (!actual.contains(key))
                ADD_FAILURE() << where << " lacks the member " << key;
            else
                expectSameJson(actual[key], value, where + "." + key);
        }
    }
    else if (expected.is_array() && actual.is_array() && actual.size() == expected.size())
    {
        for (size_t i = 0; i < expected.size(); ++i)
            expectSameJson(actual[i], expected[i], where + "[" + std::to_string(i) + "]");
    }
    else
    {
        EXPECT_EQ(actual, expected) << where;
    }
}

/** Expects every member of expected in actual, as expectSameJson compares them. */
inline void expectMembers(const json& actual, const json& expected)
{
    ASSERT_TRUE(actual.is_object()) << actual.dump();
    for (const auto& [key, value]: expected.items())
    {
        ASSERT_TRUE(actual.contains(key)) << "no member " << key << " in " << actual.dump();
        expectSameJson(actual[key], value, key + " in " + actual.dump());
    }
}

inline void expectNoMembers(const json& actual, const std::vector<std::string>& keys)
{
    for (const std::string& key: keys)
        EXPECT_FALSE(actual.contains(key)) << "member " << key << " in " << actual.dump();
}

} // namespace nx::vms_server_plugins::analytics::stub::sender_tests
