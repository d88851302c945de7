#pragma once

#include <string>

#include <nx/kit/ini_config.h>

namespace nx::vms_server_plugins::analytics::stub {

/** Process-wide developer switches from "video_analytics_plugin.ini". */
struct Ini: public nx::kit::IniConfig
{
    Ini();
    ~Ini() override;

    // The base keeps only a pointer to a description, so this one lives here.
    std::string needUncompressedVideoFramesDescription;

    bool enableOutput = false;
    const char* needUncompressedVideoFrames = "";
    bool deviceDependent = false;
    int crashDeviceAgentOnFrameN = -1;
};

/** The process-wide ini; the first call reads the file, later calls never read it again. */
Ini& ini();

} // namespace nx::vms_server_plugins::analytics::stub
