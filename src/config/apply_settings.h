#pragma once

// The REST work of a configuration run, once the run holds the agent's run mutex and has found
// the channel open: read the server's state once ("/api.json"), compare the channel's part of it
// with what the agent remembers, clear the channel when they disagree, send the channel document
// when it changed, delete what is no longer wanted, create or update everything wanted, warn
// when an area, line or non-detection area failed, and remember what now exists.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/server_address.h" //< restBaseUrl: the run's REST base
#include "config/configuration_run.h"

namespace nx::vms_server_plugins::analytics::stub {

class DeviceAgent;
class Engine;

/** Caption of the warning of a run whose areas, lines or non-detection areas failed. */
constexpr const char* kSettingsFailedCaption = "Orvo Ai settings failed";

/**
 * Whether observable bodies go to this server without their "dependents" member: false only for
 * a readable version ("software"."zyl"."box"."version", its "major", "minor" and "patch" given as
 * texts) from 0.0.1 to 2.0.99; true for later versions and whenever the version cannot be read.
 */
bool omitDependentsFor(const nlohmann::json& api);

/**
 * The REST work of one run (see the header comment). Before each request that writes (every
 * DELETE of the clearing and of the deletions, the PUT of the channel document, each POST and PUT
 * of areas, lines, non-detection areas, logical rules and counters) it checks that the agent
 * still holds the target's channel (DeviceAgent::holdsChannel) and is not being released; once
 * that fails, the run ends without another word to the server (RunGuard). Never throws for a
 * failed request or a malformed answer; a JSON error outside the parts that handle their own (the
 * channel document, the senders with the warning and the store) goes to the caller, which ends
 * the run and logs it.
 * The engine, when given, supplies the REST credentials and receives the warning.
 */
void ApplyChannelSettings(const std::map<std::string, std::string>& settings,
    const std::string& deviceId, const std::string& deviceName, Engine* engine,
    DeviceAgent& agent, const ChannelTarget& target);

} // namespace nx::vms_server_plugins::analytics::stub
