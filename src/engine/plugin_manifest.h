#pragma once

// The plug-in manifest: the plug-in's id, name, version and vendor, and the engine settings
// model (four AI-server slots, the hidden probe results and the diagnostics switch).

#include <string>

namespace nx::vms_server_plugins::analytics::stub {

/** Built during the library's static initialisation; never changes afterwards. */
extern const std::string kPluginManifest;

} // namespace nx::vms_server_plugins::analytics::stub
