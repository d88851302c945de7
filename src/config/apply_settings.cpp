#include "config/apply_settings.h"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/debug_print.h"
#include "common/peer_budget.h"
#include "common/peer_json.h"
#include "common/rest_client.h"
#include "config/channel_document.h"
#include "config/counters.h"
#include "config/figures.h"
#include "config/index_scheme.h"
#include "config/logical_rules.h"
#include "config/server_state.h"
#include "config/upserts.h"
#include "device_agent/device_agent.h"
#include "engine/engine.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

using nlohmann::json;

/** One part of the server's version: a text read as std::stoi reads it. */
int versionPart(const json& version, const char* key)
{
    return std::stoi(version.at(key).get<std::string>());
}

/** The settings value of the key in the run's snapshot, or "" when it has none. */
std::string settingOf(const std::map<std::string, std::string>& settings, const std::string& key)
{
    const auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

struct Reply
{
    long status = 0;
    char* body = nullptr;
    /** The body's bytes, counted against the server's budget until the body is freed. */
    BudgetReservation reservation;

    explicit Reply(std::shared_ptr<PeerBudget> budget): reservation(std::move(budget)) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { free(body); }

    const char* text() const { return body ? body : ""; }
};

/**
 * The channel document as the camera's settings want it, in the text to send; none when the
 * server's document already says so.
 */
std::optional<std::string> channelDocumentUpdate(
    json document, const std::map<std::string, std::string>& settings)
{
    try
    {
        const json serverCopy = document;
        BuildZYLchannelJson(document, settings);
        if (IsSameJson(serverCopy, document))
        {
            dprintf("channel settings were not changed!\n");
            return std::nullopt;
        }
        return document.dump(0);
    }
    catch (const std::exception& e)
    {
        // A JSON error, or a setting that should be a number and is not: the document stays as
        // the server has it, and the zones and observables are still configured.
        dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
        return std::nullopt;
    }
}

/** The channel document, sent only when the camera's settings change it. */
void sendChannelDocument(const std::string& baseUrl, const std::string& credentials,
    int channel, const std::string& sent, const RunGuard& guard)
{
    if (!guard.mayWrite())
        return;
    const std::string url = baseUrl + "/api/channels/" + std::to_string(channel);
    Reply reply(guard.budget());
    unsigned long length = 0;
    deviceputhttpjson(url.c_str(), sent.c_str(), &reply.body, &reply.status, &length,
        credentials.c_str(), &reply.reservation);
    if (reply.status < 200 || reply.status > 299)
    {
        dprintf("deviceputhttpjson channels.%d error :%d %s \n%s\n", channel,
            (int) reply.status, reply.text(), sent.c_str());
    }
}

} // namespace

bool omitDependentsFor(const json& api)
{
    try
    {
        const json& version = api.at("software").at("zyl").at("box").at("version");
        const std::int64_t v = (std::int64_t) versionPart(version, "major") * 10000
            + (std::int64_t) versionPart(version, "minor") * 100
            + versionPart(version, "patch");
        // Servers up to 2.0.99 still want every observable to list what it reads.
        return !(v >= 1 && v <= 20099);
    }
    catch (...)
    {
        return true;
    }
}

void ApplyChannelSettings(const std::map<std::string, std::string>& settings,
    const std::string& deviceId, const std::string& deviceName, Engine* engine,
    DeviceAgent& agent, const ChannelTarget& target)
{
    const int channel = target.channel;
    const std::string credentials = engine ? engine->restCredentials() : std::string();

    // Where the channel's server listens for REST.
    const std::string baseUrl = restBaseUrl(target.peerAddress, target.restPort);

    // A run that outlived its stream connection (the server restarted, the camera moved) ends
    // quietly before its next write: the server may have given the channel to another camera,
    // and the new opening has asked for a run of its own. What the agent remembers stays as it
    // is at that moment, as after any run that ends before it stores: whatever this run already
    // changed on a server makes the next run's comparison there fail and clear the channel.
    // A camera that is being released ends its run the same way. The guard asks before every
    // request that writes, each DELETE of a clearing included, so that a run never outlives its
    // camera by more than the request in flight.
    const RunGuard guard(
        [&]()
        {
            if (agent.m_stopping)
            {
                dprintf("configuration run: the camera %s is being released, "
                    "nothing more is sent\n", deviceId.c_str());
                return false;
            }
            if (agent.holdsChannel(target))
                return true;
            dprintf("configuration run: channel %d of %s is no longer this camera's, "
                "nothing more is sent\n", channel, baseUrl.c_str());
            return false;
        },
        target.budget);
    const auto channelGone = [&]() { return !guard.mayWrite(); };

    // The server's whole state is read once, and what the run needs of it is cut out while the
    // document is held (counted against the server's budget, as what is cut out of it); the
    // document is let go before the first request that writes. What stays is the channel's part:
    // the order of its clearing when it is cleared, its zones and observables when they are what
    // the agent remembers, and the channel document to send.
    const std::string tracking = settingOf(settings, "va.tracking.engine");
    const std::string dlfilter = settingOf(settings, "va.dlfilter.type");
    bool omitDependents = true;
    bool unchanged = false;
    json channelZones;
    json channelObservables;
    std::vector<int> observablesToClear;
    std::vector<int> zonesToClear;
    std::optional<std::string> channelUpdate;
    // Counts the document while it is held, and then only what the run keeps of it.
    BudgetReservation reservation(target.budget);
    {
        json api;
        if (!GetZYLApiJson(api, baseUrl.c_str(), credentials.c_str(), 0, 0, &reservation))
        {
            dprintf("failed to get api json url:%s \n", urlForLog(baseUrl.c_str()).c_str());
            return;
        }
        omitDependents = omitDependentsFor(api);
        ChannelServerState channelState = GetChannelServerState(api, channel);
        api = json();
        channelZones = std::move(channelState.zones);
        channelObservables = std::move(channelState.observables);

        // Whatever the agent does not remember exactly, or a change of the tracking engine,
        // makes the run start the channel afresh.
        unchanged = IsSameZones(agent.m_zone_ids, channelZones)
            && IsSameObservables(agent.m_observable_ids, channelObservables)
            && tracking == agent.m_last_tracking_engine
            && dlfilter == agent.m_last_dlfilter_type;
        if (!unchanged)
        {
            observablesToClear = GetClearObservablesOrder(channelObservables);
            zonesToClear = GetClearZonesOrder(channelZones);
            channelObservables = json::object();
            channelZones = json::object();
        }
        channelUpdate = channelDocumentUpdate(std::move(channelState.document), settings);
    }
    reservation.shrinkTo(builtCost(channelZones) + builtCost(channelObservables)
        + (channelUpdate ? channelUpdate->size() : 0)
        + (observablesToClear.size() + zonesToClear.size()) * sizeof(int));

    if (!unchanged)
    {
        if (channelGone())
            return;
        dprintf("something has been changed by abnormal way or changed tracking engine. "
            "clear all zones and observables.\n");
        agent.ClearObservables(baseUrl, credentials, observablesToClear, guard);
        agent.ClearZones(baseUrl, credentials, zonesToClear, guard);
    }
    agent.m_last_tracking_engine = tracking;
    agent.m_last_dlfilter_type = dlfilter;

    if (channelGone())
        return;
    if (channelUpdate)
        sendChannelDocument(baseUrl, credentials, channel, *channelUpdate, guard);

    // What the settings want, by index.
    const SettingGetter getter =
        [&settings](std::string key) { return settingOf(settings, key); };
    std::set<int> wantedZones;
    std::set<int> ruleZones;
    std::set<int> wantedObservables;
    setting_to_index(wantedZones, wantedObservables, /*polygon*/ true, getter, /*detection*/ true);
    setting_to_index(wantedZones, wantedObservables, /*polygon*/ false, getter, /*detection*/ true);
    setting_to_index(wantedZones, wantedObservables, /*polygon*/ true, getter, /*detection*/ false);
    setting_to_indexLR(getter, ruleZones, wantedObservables);
    setting_to_indexCounter(getter, wantedObservables);

    // Zones no longer wanted.
    std::set<int> zoneIdsToDelete;
    std::set<int> zonesToAdd;
    GetToDeleteAddZone(agent.m_zone_ids, wantedZones, zoneIdsToDelete, zonesToAdd);
    if (!zoneIdsToDelete.empty())
    {
        if (channelGone())
            return;
        dprintf("deleting old zone: orgsize :%zd , todelete%zd\n", agent.m_zone_ids.size(),
            zoneIdsToDelete.size());
    }
    for (const int id: zoneIdsToDelete)
    {
        if (!deletezone(baseUrl, credentials, id, guard))
            return;
    }

    // Observables no longer wanted, with every observable that reads one of them, readers
    // first. A reader that is still wanted is created again below.
    std::set<int> observableIdsToDelete;
    std::set<int> observablesToAdd;
    GetToDeleteAddObserable(
        agent.m_observable_ids, wantedObservables, observableIdsToDelete, observablesToAdd);
    std::vector<int> deleteOrder;
    GetDeleteOrder(channelObservables,
        std::vector<int>(observableIdsToDelete.begin(), observableIdsToDelete.end()), deleteOrder);
    if (!deleteOrder.empty())
    {
        if (channelGone())
            return;
        dprintf("deleting old obsevable: orgsize:%zd todelete:%zd todeleteall:%zd\n",
            agent.m_observable_ids.size(), observableIdsToDelete.size(), deleteOrder.size());
    }
    for (const int id: deleteOrder)
    {
        {
            const std::lock_guard<std::mutex> lock(agent.m_counts_mutex);
            const auto it = agent.m_index_of_id.find(id);
            if (it != agent.m_index_of_id.end() && wantedObservables.count(it->second) != 0)
                observablesToAdd.insert(it->second);
        }
        if (!deleteobservable(baseUrl, credentials, id, guard))
            return;
    }

    // Sending, warning and remembering: a JSON error here skips the rest of them: the agent's
    // memory then stays as it was, and what was already sent makes the next run's comparison
    // fail and clear.
    try
    {
        std::map<int, int> newZoneIds;
        std::map<int, ObservableRecord> newObservableIds;
        bool areasFailed = false;
        bool linesFailed = false;
        bool ndAreasFailed = false;

        // Areas and lines before the rules that read their chain ends, rules before the
        // counters that read theirs.
        const auto sendFigures =
            [&](bool polygon, bool detection, bool& failed)
            {
                if (channelGone())
                    return false;
                sendsettings(&agent, baseUrl, credentials, agent.m_zone_ids,
                    agent.m_observable_ids, newZoneIds, newObservableIds, polygon, getter,
                    zonesToAdd, observablesToAdd, failed, channel, ruleZones, channelZones,
                    channelObservables, detection, omitDependents, guard);
                return true;
            };
        if (!sendFigures(/*polygon*/ true, /*detection*/ true, areasFailed)
            || !sendFigures(/*polygon*/ false, /*detection*/ true, linesFailed)
            || !sendFigures(/*polygon*/ true, /*detection*/ false, ndAreasFailed)
            || channelGone())
        {
            return;
        }
        bool rulesFailed = false; //< rules and counters raise no warning
        sendsettingsLR(&agent, baseUrl, credentials, newZoneIds, agent.m_observable_ids,
            newObservableIds, getter, observablesToAdd, rulesFailed, channel, channelObservables,
            omitDependents, guard);
        if (channelGone())
            return;
        bool countersFailed = false;
        sendsettingCounter(&agent, baseUrl, credentials, newZoneIds, agent.m_observable_ids,
            newObservableIds, getter, observablesToAdd, countersFailed, channel,
            channelObservables, omitDependents, guard);
        if (guard.stopped())
            return; //< stopped among the counters: neither a warning nor a memory of this run

        // One warning for any failed area, line or non-detection area.
        if (areasFailed || linesFailed || ndAreasFailed)
        {
            const std::string description = str_fmt(
                "Orvo Ai settings of the device %s %s failed.  "
                "The new event alarm are not correctly applied.",
                deviceName.c_str(), deviceId.c_str());
            if (engine)
            {
                engine->pushPluginDiagnosticEvent1(nx::sdk::IPluginDiagnosticEvent::Level::warning,
                    kSettingsFailedCaption, description);
            }
        }

        // Remember what exists on the server now.
        agent.m_zone_ids = std::move(newZoneIds);
        agent.m_observable_ids = std::move(newObservableIds);
        {
            const std::lock_guard<std::mutex> lock(agent.m_counts_mutex);
            agent.m_index_of_id.clear();
            for (const auto& [index, record]: agent.m_observable_ids)
                agent.m_index_of_id[record.id] = index;
            // Only counters that exist now keep their visibility: a counter that was built anew
            // has a new server id, and the old one's entry would stay for the agent's life.
            std::erase_if(agent.m_counter_visible,
                [&agent](const auto& entry) { return agent.m_index_of_id.count(entry.first) == 0; });
        }
    }
    catch (const std::exception& e)
    {
        dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
    }

    dprintf("***************end of setting..\n");
}

} // namespace nx::vms_server_plugins::analytics::stub
