#pragma once

// What the plug-in-side settings show of one AI server's "/api.json": the document in compact
// form, its channel count and the package version of the server's plug-in entry in "user_data".
// Pure functions of the document, so that the probe and its tests and fuzzer read it alike.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/peer_budget.h"

namespace nx::vms_server_plugins::analytics::stub {

/**
 * Longest compact document that the settings page shows of one server, in bytes: 2 MiB. A fully
 * configured channel takes about 22 KB of it, so a real server with some ninety such channels
 * still shows whole, and the four slots hand the VMS at most 8 MiB. A longer document shows as
 * none at all (never a cut one); its channel count and package version still show.
 */
constexpr std::size_t kProbeMaxDocumentBytes = 2 * 1024 * 1024;

/**
 * The document as the settings page shows it: compact, members sorted, UTF-8 kept; none when that
 * text would be longer than kProbeMaxDocumentBytes (the writing stops there).
 */
std::optional<std::string> compactApiDocument(const nlohmann::json& document);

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
std::optional<std::string> packageVersion(
    const nlohmann::json& document, BudgetReservation* reservation = nullptr);

} // namespace nx::vms_server_plugins::analytics::stub
