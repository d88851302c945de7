#include "engine/plugin.h"

#include <nx/sdk/lib_context.h>

#include "engine/engine.h"
#include "engine/plugin_manifest.h"

namespace nx::vms_server_plugins::analytics::stub {

Plugin::~Plugin() = default;

nx::sdk::Result<nx::sdk::analytics::IEngine*> Plugin::doObtainEngine()
{
    // Each request gets an engine of its own; the plug-in keeps no list of them. An exception
    // from the constructor frees the half-built engine and reaches the SDK base, which reports it.
    return new Engine(this);
}

std::string Plugin::manifestString() const
{
    return kPluginManifest;
}

} // namespace nx::vms_server_plugins::analytics::stub

extern "C" NX_PLUGIN_API nx::sdk::analytics::IPlugin* createNxPlugin()
{
    return new nx::vms_server_plugins::analytics::stub::Plugin();
}
