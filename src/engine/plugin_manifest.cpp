/*
 * Builds one JSON text during static initialisation by splicing the plug-in's name between two raw
 * literals. The text describes the plug-in itself and then the form that holds up to four AI
 * servers. Its item names double as keys: Engine::getPluginSideSettings answers with values for
 * ServerN.PackageVersion, ServerN.AssignedChannels, ServerN.ServerState and
 * Engine.ServeApiResultN, so a name changed here has to change there too. Plugin::manifestString
 * returns the finished text by value. To the compiler this is only text, so a misplaced comma or
 * bracket still builds.
 */
#include "engine/plugin_manifest.h"

// The type identifiers' header must stay above the definition: kPluginName below is its copy in
// this source file, built before kPluginManifest because it is defined first.
#include "common/type_ids.h"

namespace nx::vms_server_plugins::analytics::stub {

// The name goes in unescaped, so it must hold no quotation mark, backslash or control character,
// or the JSON breaks. Slots count from 1 here and from 0 in the engine's arrays:
// Server1.AssignedChannels shows m_server_usage[0] and Server4.AssignedChannels shows
// m_server_usage[3]. That item is a text field although it holds a number, and the engine sends it
// as text. Items with "visible": false remain part of the model and can still carry values. The
// four slots have the same five items, and only the first differs in its default address. The
// sequence that closes the raw literal cannot occur inside it.
const std::string kPluginManifest = std::string(R"json({
    "id": "jov.videoa.server1",
    "name": ")json") + kPluginName + R"json(",
    "description": "Orvo Lumen Ai Server plugin",
    "version": "3.12.69",
    "vendor": "Tellamo",
    "engineSettingsModel": {
        "type": "Settings",
        "items": [
        {
            "type": "TextField",
            "name": "Server1.Address",
            "caption": "Orvo Ai Server 1 Address",
            "description": "Orvo Ai Server Address",
            "defaultValue": "127.0.0.1"
        },
        {
            "type": "SpinBox",
            "name": "Server1.Port",
            "caption": "Orvo Ai Server Port",
            "description": "Port of Orvo lumen Ai",
            "defaultValue": 3030,
            "minValue": 1,
            "maxValue": 65535
        },
        {
            "type": "TextField",
            "name": "Server1.PackageVersion",
            "caption": "Orvo Ai Server 1 PackageVersion",
            "description": "Orvo Ai Server PackageVersion",
            "defaultValue": ""
        },
        {
            "type": "TextField",
            "name": "Server1.AssignedChannels",
            "caption": "Orvo Ai Server 1 Assigned channels",
            "description": "Orvo Ai Server Assigned channels",
            "defaultValue": "0"
        },
        {
            "type": "TextField",
            "name": "Server1.ServerState",
            "caption": "Orvo Ai Server 1 State",
            "description": "",
            "defaultValue": "",
            "visible": false
        },
        {
            "type": "TextField",
            "name": "Server2.Address",
            "caption": "Orvo Ai Server 2 Address",
            "description": "Orvo Ai Server Address",
            "defaultValue": "0.0.0.0"
        },
        {
            "type": "SpinBox",
            "name": "Server2.Port",
            "caption": "Orvo Ai Server Port",
            "description": "Port of Orvo lumen Ai",
            "defaultValue": 3030,
            "minValue": 1,
            "maxValue": 65535
        },
        {
            "type": "TextField",
            "name": "Server2.PackageVersion",
            "caption": "Orvo Ai Server 2 PackageVersion",
            "description": "Orvo Ai Server PackageVersion",
            "defaultValue": ""
        },
        {
            "type": "TextField",
            "name": "Server2.AssignedChannels",
            "caption": "Orvo Ai Server 2 Assigned channels",
            "description": "Orvo Ai Server Assigned channels",
            "defaultValue": "0"
        },
        {
            "type": "TextField",
            "name": "Server2.ServerState",
            "caption": "Orvo Ai Server 2 State",
            "description": "",
            "defaultValue": "",
            "visible": false
        },
        {
            "type": "TextField",
            "name": "Server3.Address",
            "caption": "Orvo Ai Server 3 Address",
            "description": "Orvo Ai Server Address",
            "defaultValue": "0.0.0.0"
        },
        {
            "type": "SpinBox",
            "name": "Server3.Port",
            "caption": "Orvo Ai Server Port",
            "description": "Port of Orvo lumen Ai",
            "defaultValue": 3030,
            "minValue": 1,
            "maxValue": 65535
        },
        {
            "type": "TextField",
            "name": "Server3.PackageVersion",
            "caption": "Orvo Ai Server 3 PackageVersion",
            "description": "Orvo Ai Server PackageVersion",
            "defaultValue": ""
        },
        {
            "type": "TextField",
            "name": "Server3.AssignedChannels",
            "caption": "Orvo Ai Server 3 Assigned channels",
            "description": "Orvo Ai Server Assigned channels",
            "defaultValue": "0"
        },
        {
            "type": "TextField",
            "name": "Server3.ServerState",
            "caption": "Orvo Ai Server 3 State",
            "description": "",
            "defaultValue": "",
            "visible": false
        },
        {
            "type": "TextField",
            "name": "Server4.Address",
            "caption": "Orvo Ai Server 4 Address",
            "description": "Orvo Ai Server Address",
            "defaultValue": "0.0.0.0"
        },
        {
            "type": "SpinBox",
            "name": "Server4.Port",
            "caption": "Orvo Ai Server Port",
            "description": "Port of Orvo lumen Ai",
            "defaultValue": 3030,
            "minValue": 1,
            "maxValue": 65535
        },
        {
            "type": "TextField",
            "name": "Server4.PackageVersion",
            "caption": "Orvo Ai Server 4 PackageVersion",
            "description": "Orvo Ai Server PackageVersion",
            "defaultValue": ""
        },
        {
            "type": "TextField",
            "name": "Server4.AssignedChannels",
            "caption": "Orvo Ai Server 4 Assigned channels",
            "description": "Orvo Ai Server Assigned channels",
            "defaultValue": "0"
        },
        {
            "type": "TextField",
            "name": "Server4.ServerState",
            "caption": "Orvo Ai Server 4 State",
            "description": "",
            "defaultValue": "",
            "visible": false
        },
        {
            "type": "TextField",
            "name": "Engine.ServeApiResult1",
            "caption": "ServeApiResult 1",
            "description": "",
            "defaultValue": "",
            "visible": false
        },
        {
            "type": "TextField",
            "name": "Engine.ServeApiResult2",
            "caption": "ServeApiResult 2",
            "description": "",
            "defaultValue": "",
            "visible": false
        },
        {
            "type": "TextField",
            "name": "Engine.ServeApiResult3",
            "caption": "ServeApiResult 3",
            "description": "",
            "defaultValue": "",
            "visible": false
        },
        {
            "type": "TextField",
            "name": "Engine.ServeApiResult4",
            "caption": "ServeApiResult 4",
            "description": "",
            "defaultValue": "",
            "visible": false
        },
        {
            "type": "CheckBox",
            "name": "Engine.Showerrormessage",
            "caption": "Show Plug-in diagnostic messages",
            "defaultValue": false
        }
        ]
    }
}
)json";

} // namespace nx::vms_server_plugins::analytics::stub
