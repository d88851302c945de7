#include "stream/zyl_client.h"

// The stream client's side of the metadata conversion: hands each metadata document to the
// converter (stream/metadata_converter.h), with this connection's conversion state and what the
// converter needs of the device agent.

#include <cstdint>
#include <utility>

#include "common/debug_print.h"
#include "device_agent/device_agent.h"
#include "stream/metadata_converter.h"

namespace {

/**
 * Lends the client's conversion members to the converter for one document and gives them back
 * afterwards, also when a JSON type error drops the frame: what the elements before the bad one
 * changed stays, as it must. Moving the maps only hands over their roots.
 */
class BorrowedState
{
public:
    explicit BorrowedState(zyl_client& client): m_client(client)
    {
        m_state.m_first_seen = std::move(client.m_first_seen);
        m_state.m_counters = std::move(client.m_counters);
        m_state.m_counter_sequences = std::move(client.m_counter_sequences);
        m_state.m_counter_generation_floor = std::move(client.m_counter_generation_floor);
        m_state.m_status_seq = client.m_status_seq;
        m_state.m_status_active = client.m_status_active;
        m_state.m_active_events = std::move(client.m_active_events);
    }

    ~BorrowedState()
    {
        m_client.m_first_seen = std::move(m_state.m_first_seen);
        m_client.m_counters = std::move(m_state.m_counters);
        m_client.m_counter_sequences = std::move(m_state.m_counter_sequences);
        m_client.m_counter_generation_floor = std::move(m_state.m_counter_generation_floor);
        m_client.m_status_seq = m_state.m_status_seq;
        m_client.m_status_active = m_state.m_status_active;
        m_client.m_active_events = std::move(m_state.m_active_events);
    }

    BorrowedState(const BorrowedState&) = delete;
    BorrowedState& operator=(const BorrowedState&) = delete;

    MetadataConversionState& state() { return m_state; }

private:
    zyl_client& m_client;
    MetadataConversionState m_state;
};

namespace stub = nx::vms_server_plugins::analytics::stub;

/**
 * Hands a converted packet to the VMS, an object packet only within the camera's rate
 * (stream/object_packet_rate.h); one beyond it is let go here. Takes over the reference.
 */
void pushToVms(stub::DeviceAgent& agent, nx::sdk::analytics::IMetadataPacket* packet)
{
    using nx::sdk::analytics::IObjectMetadataPacket;
    const auto objects = nx::sdk::queryInterfacePtr<IObjectMetadataPacket>(packet);
    if (objects && !agent.m_object_packet_rate.take())
    {
        packet->releaseRef();
        if (const uint64_t dropped = agent.m_object_packet_rate.dropReportDue())
        {
            stub::dprintf("zyl_client: %llu object packets of %s dropped so far: more than %g "
                "per video frame and %g a second\n", (unsigned long long) dropped,
                agent.m_device_id.c_str(), stub::kObjectPacketsPerVideoFrame,
                stub::kObjectPacketsPerSecond);
        }
        return;
    }
    agent.pushMetadataPacket(packet);
}

} // namespace

void zyl_client::processjson(const char* text, int64_t timestampUs)
{
    DeviceAgent* const agent = m_device_agent;
    if (!agent || !text)
        return; //< A client without an agent reads frames but passes nothing on.

    MetadataAgentAccess access;
    access.makeTrackId =
        [agent](unsigned char* uuid, int kind, int id) { agent->maketrackid(uuid, kind, id); };
    access.showHeight = &agent->m_show_height;
    access.showArea = &agent->m_show_area;
    access.showColor = &agent->m_show_color;
    access.metricUnits = &agent->m_metric_units;
    access.countsMutex = &agent->m_counts_mutex;
    access.counterVisible = &agent->m_counter_visible;
    access.indexOfId = &agent->m_index_of_id;
    access.counterValues = &agent->m_counter_values;
    access.pushMetadataPacket =
        [agent](nx::sdk::analytics::IMetadataPacket* packet) { pushToVms(*agent, packet); };

    // The document is counted against the server's budget until the conversion has freed it;
    // without room the frame is skipped (PeerBudgetSpent), as the stream never waits.
    nx::vms_server_plugins::analytics::stub::BudgetReservation counted(m_budget);
    BorrowedState borrowed(*this);
    convertMetadataDocument(text, timestampUs, borrowed.state(), access, &counted);
}
