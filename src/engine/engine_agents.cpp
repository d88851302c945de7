/*
 * Creates the device agent for one camera, tied to this engine, and hands it to the VMS through
 * outResult, or an invalidParams error when the device information is null.
 */
#include "device_agent/device_agent.h"
#include "engine/engine.h"

namespace nx::vms_server_plugins::analytics::stub {

void Engine::doObtainDeviceAgent(
    nx::sdk::Result<nx::sdk::analytics::IDeviceAgent*>* outResult,
    const nx::sdk::IDeviceInfo* deviceInfo)
{
    if (!deviceInfo)
    {
        *outResult = nx::sdk::error(nx::sdk::ErrorCode::invalidParams, "no device information");
        return;
    }
    // The new agent holds one reference: the VMS's.
    *outResult = static_cast<nx::sdk::analytics::IDeviceAgent*>(new DeviceAgent(this, deviceInfo));
}

} // namespace nx::vms_server_plugins::analytics::stub
