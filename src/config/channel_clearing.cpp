// Clearing a camera's channel on the AI server: every zone and every observable of the channel
// documents that the run cut out of "/api.json" is deleted, and the agent forgets what it
// remembered of them. The DELETEs are not judged: an item that stays on the server makes the
// next run's comparison fail, and that run clears again.
//
// A channel may list far more items than the plug-in ever creates; they are all deleted, since
// the server's state asked for it, but each DELETE first asks the run's guard, so the clearing
// stops with the request in flight once the camera is gone. What the agent remembered is
// forgotten all the same: the next run on a channel that still lists items clears again.

#include "config/server_state.h"
#include "config/upserts.h"
#include "device_agent/device_agent.h"

namespace nx::vms_server_plugins::analytics::stub {

void DeviceAgent::ClearZones(const std::string& baseUrl, const std::string& credentials,
    const std::vector<int>& order, const RunGuard& guard)
{
    for (const int id: order)
    {
        if (!deletezone(baseUrl, credentials, id, guard))
            break;
    }
    m_zone_ids.clear();
}

void DeviceAgent::ClearObservables(const std::string& baseUrl, const std::string& credentials,
    const std::vector<int>& order, const RunGuard& guard)
{
    // Readers first, so that no observable is deleted while another one still reads it.
    for (const int id: order)
    {
        if (!deleteobservable(baseUrl, credentials, id, guard))
            break;
    }
    // m_index_of_id stays: the run rebuilds it at its end.
    m_observable_ids.clear();
}

} // namespace nx::vms_server_plugins::analytics::stub
