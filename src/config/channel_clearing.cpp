// Clearing a camera's channel on the AI server: every zone and every observable of the channel
// documents that the run cut out of "/api.json" is deleted, and the agent forgets what it
// remembered of them. The DELETEs are not judged: an item that stays on the server makes the
// next run's comparison fail, and that run clears again.

#include "config/server_state.h"
#include "config/upserts.h"
#include "device_agent/device_agent.h"

namespace nx::vms_server_plugins::analytics::stub {

void DeviceAgent::ClearZones(
    const std::string& baseUrl, const std::string& credentials, const nlohmann::json& zones)
{
    for (const int id: GetClearZonesOrder(zones))
        deletezone(baseUrl, credentials, id);
    m_zone_ids.clear();
}

void DeviceAgent::ClearObservables(const std::string& baseUrl, const std::string& credentials,
    const nlohmann::json& observables)
{
    // Readers first, so that no observable is deleted while another one still reads it.
    for (const int id: GetClearObservablesOrder(observables))
        deleteobservable(baseUrl, credentials, id);
    // m_index_of_id stays: the run rebuilds it at its end.
    m_observable_ids.clear();
}

} // namespace nx::vms_server_plugins::analytics::stub
