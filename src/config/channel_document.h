#pragma once

// The channel's settings document on the AI server: tracking engine, tamper detector, tracker,
// scene-change detector and annotation switches, rewritten from the camera's settings.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace nx::vms_server_plugins::analytics::stub {

/**
 * Rewrites, in place, the members of the channel document that follow from the camera's settings;
 * every other member stays as the server has it. A null document becomes an object.
 *
 * A numeric setting that does not read as a number (or is out of range) stops the build with
 * std::invalid_argument or std::out_of_range naming the key; a document member on the way that is
 * neither an object nor null stops it with the JSON library's type error. Members written before
 * the failure stay written. The caller (the configuration run) catches both and does not send the
 * document.
 */
void BuildZYLchannelJson(nlohmann::json& channel, const std::map<std::string, std::string>& settings);

} // namespace nx::vms_server_plugins::analytics::stub
