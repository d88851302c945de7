#include "engine/engine_manifest.h"

#include <cstdio>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/debug_print.h"
#include "common/type_ids.h"
#include "engine/settings_model.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

struct FileCloser
{
    void operator()(FILE* file) const { std::fclose(file); }
};

struct EventTypeEntry
{
    const std::string& id;
    const char* name;
    bool regionDependent;
};

std::string eventTypesText()
{
    // Declared to the VMS in this order. The fallback type for server events that the plug-in
    // does not recognise is left out on purpose.
    const EventTypeEntry entries[] = {
        {kObjectInTheAreaEventType, "Intrusion", true},
        {kCounterEventType, "Counting Line", false},
        {kGenericCounterEventType, "Count", false},
        {kEnterEventType, "Enter", false},
        {kExitEventType, "Exit", false},
        {kDwellEventType, "Loitering", true},
        {kAppearEventType, "Appear", false},
        {kDisappearEventType, "Disappear", false},
        {kHandsUpEventType, "Hands Up", true},
        {kAbandedEventType, "Abandoned", true},
        {kRemovedEventType, "Removed", true},
        {kStoppedEventType, "Stopped", true},
        {kTamperEventType, "Tamper", false},
        {kTailgatingEventType, "Tailgating", false},
        {kLineCrossingEventType, "Line Crossing", false},
        {kDirectionEventType, "Direction", false},
        {kFallEventType, "Fall", true},
        {kAggressiveEventType, "Fight", true},
        {kQRcodeEventType, "QR Code", true},
        {kAbsenceEventType, "Absence", true},
        {kLogicalEventType, "Logical Rule", true},
    };

    std::string t = "[\n";
    bool first = true;
    for (const auto& e: entries)
    {
        if (!first)
            t += ",\n";
        first = false;
        t += "    {\"id\": \"" + e.id + "\", \"name\": \"" + e.name + "\"";
        if (e.regionDependent)
            t += ", \"flags\": \"stateDependent|regionDependent\"";
        t += "}";
    }
    t += "\n]";
    return t;
}

} // namespace

std::string buildEngineManifestText(const std::string& capabilities)
{
    // The capabilities are serialised as a JSON string: the texts the engine builds come out
    // unchanged, and any other text cannot break the document.
    const std::string capabilitiesText = nlohmann::json(capabilities).dump(
        /*indent*/ -1, ' ', /*ensure_ascii*/ false, nlohmann::json::error_handler_t::replace);

    std::string t = "{\n\"eventTypes\": ";
    t += eventTypesText();
    t += ",\n\"deviceAgentSettingsModel\": ";
    t += deviceAgentSettingsModelText();
    t += ",\n\"preferredStream\": \"secondary\",\n\"capabilities\": ";
    t += capabilitiesText;
    t += "\n}\n";
    return t;
}

std::string checkedManifest(std::string text, const char* dumpFileName)
{
    try
    {
        const auto parsed = nlohmann::json::parse(text);
        (void) parsed;
    }
    catch (const std::exception& e)
    {
        try
        {
            dprintf("****** manifest parsing error*** %s", e.what());
            dprintf("%s\n", text.c_str());
            if (dumpFileName)
            {
                // Failing to write the dump only loses the copy for inspection.
                const std::unique_ptr<FILE, FileCloser> file(std::fopen(dumpFileName, "wb"));
                if (file)
                    std::fwrite(text.data(), 1, text.size(), file.get());
            }
        }
        catch (...)
        {
        }
    }
    return text;
}

} // namespace nx::vms_server_plugins::analytics::stub
