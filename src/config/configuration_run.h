#pragma once

// A configuration run: one pass on a thread of its own that brings the AI server's
// configuration of a camera's analytics channel in line with the camera's settings.

#include <map>
#include <string>

namespace nx::vms_server_plugins::analytics::stub {

class DeviceAgent;
class Engine;

/** Where the run talks to: the channel that the server opened, as the stream client saw it. */
struct ChannelTarget
{
    int channel = 0;
    /** REST port from the open reply, as received. */
    int restPort = 8080;
    /** Address of the endpoint that the stream connection reached. */
    std::string peerAddress;
};

/**
 * The body of a configuration thread. Owns one agent reference (internal) and one engine
 * reference, taken by DeviceAgent::StartSettings, and gives both back when it ends: the agent's
 * first (its destruction, which may happen here, still uses the engine), after unlocking the
 * agent's run mutex. Never throws.
 */
void ApplySettings(std::map<std::string, std::string> settings, std::string deviceId,
    std::string deviceName, Engine* engine, DeviceAgent* agent);

} // namespace nx::vms_server_plugins::analytics::stub
