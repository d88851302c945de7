#pragma once

// What the plug-in-side settings show of one AI server's "/api.json": the document in compact
// form, its channel count and the package version of the server's plug-in entry in "user_data".
// Pure functions of the document, so that the probe and its tests and fuzzer read it alike.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace nx::vms_server_plugins::analytics::stub {

/** The document as the settings page shows it: compact, members sorted, UTF-8 kept. */
std::string compactApiDocument(const nlohmann::json& document);

/**
 * The size of the document's "channels": the members of an object, the elements of an array,
 * 0 when missing or null, 1 for any other value; 0 when the document is no object.
 */
int channelCount(const nlohmann::json& document);

/**
 * The "package_version" text of the first "user_data" entry (an element of an array, a member
 * value of an object in name order, or the value itself) whose JSON text is an object with
 * "plugin_server". None when the document is no object, when an entry before it is not a text or
 * not JSON, or when its "plugin_server" is not an object with a text "package_version".
 */
std::optional<std::string> packageVersion(const nlohmann::json& document);

} // namespace nx::vms_server_plugins::analytics::stub
