// Test helper: status markers that let a vms_host scenario wait for an event only the test sees.
// The test watches the simulator's record; once the event is there, it has the simulator send the
// camera a status marker, which the plug-in hands on as an object packet, and the scenario's next
// step is a waitFor of that packet.
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim.h"

namespace test_support {

/** The scenario's wait for the camera's count-th status marker (or object packet). */
inline nlohmann::json waitForMarkerStep(
    const std::string& deviceId, int count, long long timeoutMs = 30000)
{
    return {{"op", "waitFor"}, {"kind", "objectPacket"}, {"deviceId", deviceId},
        {"count", count}, {"timeoutMs", timeoutMs}};
}

/** Makes the server send the camera its n-th status marker. */
inline void sendMarker(const AiServerSim& sim, const std::string& deviceId, int n)
{
    const nlohmann::json document = {
        {"timestamp", "2024-05-01T10:00:0" + std::to_string(n % 10) + "Z"},
        {"objects", nlohmann::json::array({{{"typename", "zyl.meta.data.Learning"}}})}};
    const nlohmann::json answer =
        sim.sendMetadata({{"deviceId", deviceId}, {"document", document}});
    EXPECT_EQ(answer.value("sent", 0), 1) << answer;
}

} // namespace test_support
