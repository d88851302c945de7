// libFuzzer target for the metadata conversion: any bytes as a run of metadata documents of one
// connection. The input is split at its NUL bytes into documents (each frame body ends at its
// NUL on the stream too) that one conversion state takes in turn, so the rules that span frames
// (second sighting, counter tracks, status episodes, active and stopped events) are exercised.
//
// Allowed: the JSON type errors that drop a frame. Anything else escaping, a crash, a leak or a
// state that keeps more than its bounds is a finding.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>
#include <nx/sdk/analytics/metadata.h>

#include "stream/metadata_converter.h"

namespace {

template<class Packet>
void readItems(const Packet& packet)
{
    for (int i = 0; i < packet.count(); ++i)
    {
        const auto* item = packet.at(i);
        for (int a = 0; a < item->attributeCount(); ++a)
        {
            const nx::sdk::IAttribute* attribute = item->attribute(a);
            if (strlen(attribute->name()) == 0)
                abort(); //< Every attribute has a name.
            attribute->releaseRef();
        }
        item->releaseRef();
    }
}

struct FuzzAgent
{
    std::atomic<bool> showHeight{true};
    std::atomic<bool> showArea{true};
    std::atomic<bool> showColor{true};
    std::atomic<bool> metricUnits{true};
    std::mutex countsMutex;
    std::map<int, bool> counterVisible{{1, false}, {2, true}};
    std::map<int, int> indexOfId{{1, 0}, {2, 1}, {3, 2}, {0, 3}};
    std::map<int, int> counterValues;
    MetadataAgentAccess access;

    FuzzAgent()
    {
        access.makeTrackId =
            [](unsigned char* uuid, int kind, int id)
            {
                const int32_t words[4] = {1, 2, kind | 0x100, id};
                memcpy(uuid, words, sizeof(words));
            };
        access.showHeight = &showHeight;
        access.showArea = &showArea;
        access.showColor = &showColor;
        access.metricUnits = &metricUnits;
        access.countsMutex = &countsMutex;
        access.counterVisible = &counterVisible;
        access.indexOfId = &indexOfId;
        access.counterValues = &counterValues;
        access.pushMetadataPacket =
            [](nx::sdk::analytics::IMetadataPacket* packet)
            {
                // Read the packet as the VMS would, then let it go.
                if (auto* objects = dynamic_cast<nx::sdk::analytics::ObjectMetadataPacket*>(packet))
                    readItems(*objects);
                else if (auto* events = dynamic_cast<nx::sdk::analytics::EventMetadataPacket*>(packet))
                    readItems(*events);
                else
                    abort(); //< The conversion makes no other kind.
                packet->releaseRef();
            };
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The conversion logs unreadable documents and unknown events; keep the fuzzer's output clean.
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzAgent agent;
    // Bounds small enough that short inputs reach what happens at them.
    MetadataConversionState::Bounds bounds;
    bounds.trackedObjects = 3;
    bounds.counters = 3;
    bounds.activeEvents = 3;
    MetadataConversionState state(bounds);
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    int frame = 0;
    while (start <= input.size())
    {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string text = input.substr(start, end - start);

        // A settings change may land between any two frames.
        agent.metricUnits = (frame & 1) == 0;
        agent.showColor = (frame & 2) == 0;
        agent.showHeight = (frame & 4) == 0;

        {
            // Counted as the stream client counts a frame, against a budget small enough that
            // some frames find no room and are skipped.
            static const auto budget = std::make_shared<nx::vms_server_plugins::analytics::stub::PeerBudget>(
                512 * 1024);
            nx::vms_server_plugins::analytics::stub::BudgetReservation counted(budget);
            try
            {
                convertMetadataDocument(text.c_str(), frame % 3 == 2 ? 1000000LL * frame : 0, state,
                    agent.access, &counted);
            }
            catch (const nlohmann::json::type_error&)
            {
                // A "timestamp" or "typename" that is no text: the frame is dropped, by design.
            }
            catch (const nx::vms_server_plugins::analytics::stub::PeerBudgetSpent&)
            {
                // No room: the frame is skipped, and nothing of it stays counted.
                if (counted.counted() != 0)
                    __builtin_trap();
            }
        }

        // The state never holds more than its bounds, whatever the documents named.
        if (state.m_first_seen.size() > bounds.trackedObjects || state.m_counters.size() > bounds.counters
            || state.m_counter_sequences.size() > state.m_counters.size()
            || state.m_active_events.size() > bounds.activeEvents
            || (!state.m_counter_generation_floor.empty()
                && state.m_counter_generation_floor.size() != kCounterGenerationGroups))
        {
            abort();
        }

        start = end + 1;
        ++frame;
    }
    return 0;
}
