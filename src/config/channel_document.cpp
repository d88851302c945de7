#include "config/channel_document.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "common/debug_print.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

using nlohmann::json;

/** Setting value as the channel document reads it: an absent or empty value reads as "0". */
std::string settingOrZero(const std::map<std::string, std::string>& settings, const std::string& key)
{
    const auto it = settings.find(key);
    if (it == settings.end() || it->second.empty())
        return "0";
    return it->second;
}

/** Decimal integer the way std::stoi reads it; the error names the key and the text. */
int readInt(const std::map<std::string, std::string>& settings, const std::string& key)
{
    const std::string value = settingOrZero(settings, key);
    try
    {
        return std::stoi(value);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument("setting " + key + " is not a number: \"" + value + "\"");
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range(
            "setting " + key + " is out of range of a 32-bit integer: \"" + value + "\"");
    }
}

/**
 * Seconds setting sent as milliseconds. A value whose milliseconds do not fit into 32 bits fails
 * like any out-of-range number, rather than wrapping to a negative time-out.
 */
int readSecondsAsMs(const std::map<std::string, std::string>& settings, const std::string& key)
{
    const long long ms = static_cast<long long>(readInt(settings, key)) * 1000;
    if (ms > INT_MAX || ms < INT_MIN)
    {
        throw std::out_of_range("setting " + key + " in milliseconds is out of range of a 32-bit "
            "integer: \"" + settingOrZero(settings, key) + "\"");
    }
    return static_cast<int>(ms);
}

/**
 * Single-precision number widened to a JSON double, as the server expects it (4.3 goes out as
 * 4.300000190734863). Infinity and NaN are refused: JSON cannot carry them and the server would
 * receive null.
 */
double readFloat(const std::map<std::string, std::string>& settings, const std::string& key)
{
    const std::string value = settingOrZero(settings, key);
    float result = 0.0f;
    try
    {
        result = std::stof(value);
    }
    catch (const std::invalid_argument&)
    {
        throw std::invalid_argument("setting " + key + " is not a number: \"" + value + "\"");
    }
    catch (const std::out_of_range&)
    {
        throw std::out_of_range("setting " + key + " is out of range of a float: \"" + value + "\"");
    }
    if (!std::isfinite(result))
        throw std::invalid_argument("setting " + key + " is not a finite number: \"" + value + "\"");
    return static_cast<double>(result);
}

bool readBool(const std::map<std::string, std::string>& settings, const std::string& key)
{
    return toBool(settingOrZero(settings, key));
}

/** Server name of a tracking engine setting; nullptr when the setting names none of them. */
const char* serverTrackingEngine(const std::string& value)
{
    static const std::pair<const char*, const char*> kEngines[] = {
        {"Object Tracker", "object_tracker"},
        {"DL People Tracker", "dl_people_tracker"},
        {"DL Object Tracker", "dl_object_tracker"},
        {"DL Fisheye Tracker", "dl_fisheye_tracker"},
        {"DL Thermal Tracker", "dl_thermal_tracker"},
        {"DL Skeleton Tracker", "dl_skeleton_tracker"},
        {"QR Code Tracker", "qr_code_tracker"},
        {"Smoke Fire Tracker", "fire_and_smoke_tracker"},
    };
    for (const auto& [setting, server]: kEngines)
    {
        if (value == setting)
            return server;
    }
    return nullptr;
}

int detectionPoint(const std::string& value)
{
    if (value == "Centroid")
        return 1;
    if (value == "Midbottom")
        return 2;
    return 0;
}

int sceneChangeMode(const std::string& value)
{
    if (value == "Disabled")
        return 0;
    if (value == "Manual")
        return 2;
    return 1;
}

/**
 * The channel's annotations are always switched off: every member of the server's "annotation"
 * (positions of an array) becomes false; with no members at all, "annotation" becomes null.
 */
void switchOffAnnotation(json& channel)
{
    try
    {
        json& annotation = channel["annotation"];
        json result; //< null
        if (annotation.is_object() || annotation.is_array())
        {
            for (const auto& item: annotation.items())
                result[item.key()] = false;
        }
        annotation = std::move(result);
    }
    catch (const json::exception&)
    {
        // The members written before stay; the annotation is left as it is.
    }
}

} // namespace

void BuildZYLchannelJson(json& channel, const std::map<std::string, std::string>& settings)
{
    const std::string trackingEngine = settingOrZero(settings, "va.tracking.engine");
    dprintf("tracking_engine:%s", trackingEngine.c_str());

    if (const char* serverName = serverTrackingEngine(trackingEngine))
    {
        channel["tracking_engine"] = serverName;
        if (trackingEngine == "Object Tracker"
            && readBool(settings, "va.advanced.tracker.enable_dl_classifier"))
        {
            channel["dl_classifier"]["enabled"] = true;
        }
    }

    // Each value is read before its member is touched, so a setting that fails leaves its member
    // (and every later one) as the server has it.
    const bool tamperEnabled = readBool(settings, "va.tamper.enabled");
    channel["tamper"]["enabled"] = tamperEnabled;
    const int tamperTimeout = readSecondsAsMs(settings, "va.tamper.alarm_timeout");
    channel["tamper"]["alarm_timeout"] = tamperTimeout;
    const int tamperArea = readInt(settings, "va.tamper.area_threshold");
    channel["tamper"]["area_threshold"] = tamperArea;
    const bool lowLight = readBool(settings, "va.tamper.low_light");
    channel["tamper"]["low_light"] = lowLight;

    const int holdOn = readSecondsAsMs(settings, "va.advanced.tracker.holdontime");
    channel["tracker"]["stationary_hold_on_time"] = holdOn;
    const int minSize = readInt(settings, "va.advanced.tracker.minobjsize");
    channel["tracker"]["minimum_object_size"] = minSize;
    const int stationary = readSecondsAsMs(settings, "va.advanced.tracker.stationarytime");
    channel["tracker"]["stationary_time"] = stationary;
    const double sensitivity = readFloat(settings, "va.advanced.tracker.sensitivitythreshold");
    channel["tracker"]["sensitivity_threshold"] = sensitivity;
    const int point = detectionPoint(settingOrZero(settings, "va.advanced.tracker.detectionpoint"));
    channel["tracker"]["detection_point"] = point;
    const bool initialMovement = readBool(settings, "va.advanced.require_initial_movement");
    channel["tracker"]["require_initial_movement"] = initialMovement;

    const int sceneTimeout = readSecondsAsMs(settings, "va.advanced.scenechange.duration");
    channel["scene_change"]["alarm_timeout"] = sceneTimeout;
    const int sceneArea = readInt(settings, "va.advanced.scenechange.areathreshold");
    channel["scene_change"]["area_threshold"] = sceneArea;

    // Older servers know no scene-change mode: it is written only where the server shows one.
    json& sceneChange = channel["scene_change"];
    if (sceneChange.is_object() && sceneChange.contains("mode"))
        sceneChange["mode"] = sceneChangeMode(settingOrZero(settings, "va.advanced.scenechange.mode"));

    switchOffAnnotation(channel);
}

} // namespace nx::vms_server_plugins::analytics::stub
