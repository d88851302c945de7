#pragma once

// The VMS sends a plug-in every setting of a settings model, as texts, before anybody has changed
// one: these are the defaults that the host starts from.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace vms_host {

/**
 * Every named item of the model, found through "items" and "sections" at any depth, with its
 * "defaultValue" as text: a text as it is, a boolean as "true" or "false", a number in decimal,
 * an object or list (a figure) as its compact JSON text; an item without a default gets an empty
 * text. Anything that is not a settings model gives no defaults.
 */
std::map<std::string, std::string> settingsModelDefaults(const nlohmann::ordered_json& model);

/** The text that the VMS sends for a default value. */
std::string defaultValueText(const nlohmann::ordered_json& value);

} // namespace vms_host
