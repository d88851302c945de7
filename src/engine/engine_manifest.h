#pragma once

// The engine manifest: the event types that the engine can produce, the settings model of every
// device agent, the wanted video stream and the engine's capabilities.

#include <string>

namespace nx::vms_server_plugins::analytics::stub {

/**
 * The complete engine manifest, built afresh on every call.
 * @param capabilities The engine's capabilities text; empty unless the ini file asks for some.
 */
std::string buildEngineManifestText(const std::string& capabilities);

/**
 * Checks that a manifest text is one JSON value. When it is not, prints the parser's complaint
 * and the text, and writes the text as it is to dumpFileName in the current working directory,
 * so that it can be inspected. Returns the text in either case; never throws.
 */
std::string checkedManifest(std::string text, const char* dumpFileName);

} // namespace nx::vms_server_plugins::analytics::stub
