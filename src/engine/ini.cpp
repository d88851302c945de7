/*
 * Registers the developer switches with the nx_kit base and then loads their values, so ini()
 * hands out one shared object whose fields hold either the registered default or the file's value.
 */
#include "engine/ini.h"

#include <nx/sdk/analytics/interfaces.h>

namespace nx::vms_server_plugins::analytics::stub {

Ini::Ini():
    nx::kit::IniConfig("video_analytics_plugin.ini"),
    needUncompressedVideoFramesDescription(
        "Respective capability in the manifest: one of "
        + nx::sdk::analytics::allPixelFormatsToStdString(", ")
        + ".\nEmpty means no such capability.")
{
    regBoolParam(&enableOutput, false, "enableOutput", "");
    regStringParam(&needUncompressedVideoFrames, "", "needUncompressedVideoFrames",
        needUncompressedVideoFramesDescription.c_str());
    regBoolParam(&deviceDependent, false, "deviceDependent", "Respective capability in the manifest.");
    regIntParam(&crashDeviceAgentOnFrameN, -1, "crashDeviceAgentOnFrameN",
        "Accepted for compatibility with older ini files; it has no effect.");
    // Comes last because the file's values go only to parameters that are already registered.
    reload();
}

Ini::~Ini() = default;

Ini& ini()
{
    // Thread-safe one-time construction; the file is read here and never again.
    static Ini instance;
    return instance;
}

} // namespace nx::vms_server_plugins::analytics::stub
