// The device-agent manifest: the event types the agent may produce, the object types it produces
// with their attributes, and the type library that describes them. The same text for every agent.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/debug_print.h"
#include "common/type_ids.h"
#include "device_agent/device_agent.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

// Adds the quotes but escapes nothing, so a text with a quote or backslash in it would break the
// manifest's JSON.
std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

// Puts the separator between items and not after the last, because JSON allows no trailing comma.
// The items "a" and "b" give "a, b", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items, const char* separator = ", ")
{
    std::string result;
    for (size_t i = 0; i < items.size(); ++i)
    {
        if (i > 0)
            result += separator;
        result += items[i];
    }
    return result;
}

// The subtype must equal the id that colorTypes() declares, so the two have to be changed
// together.
std::string colorAttribute(const std::string& name)
{
    return R"({"type": "Color", "subtype": "jov.videoa.zylColorType", "name": )" + quoted(name) + "}";
}

// Returns a bare member without braces or a closing comma, as do the other section builders.
// manifestString1() adds what goes between them.
std::string supportedEventTypeIds()
{
    return "\"supportedEventTypeIds\": [\n" + joined({
        quoted(kObjectInTheAreaEventType),
        quoted(kCounterEventType),
        quoted(kGenericCounterEventType),
        quoted(kLineCrossingEventType),
        quoted(kEnterEventType),
        quoted(kDwellEventType),
        quoted(kExitEventType),
        quoted(kAppearEventType),
        quoted(kDisappearEventType),
        quoted(kStoppedEventType),
        quoted(kTamperEventType),
        quoted(kTailgatingEventType),
        quoted(kDirectionEventType),
        quoted(kFallEventType),
        quoted(kLogicalEventType),
    }, ",\n") + "\n]";
}

// The second argument is finished JSON member text and goes in unquoted. When it is empty the
// comma is dropped too, leaving an object with just the objectTypeId.
std::string supportedType(const std::string& typeId, const std::string& further)
{
    std::string text = "{\"objectTypeId\": " + quoted(typeId);
    if (!further.empty())
        text += ", " + further;
    return text + "}";
}

std::string supportedTypes()
{
    // These are attribute names, which have to match the names given to colorAttribute() for the
    // same type in objectTypes().
    const std::string color = R"("attributes": ["color"])";
    return "\"supportedTypes\": [\n" + joined({
        supportedType(kPersonObjectType, R"("attributes": ["color", "top color", "bottom color"])"),
        supportedType(kCounterObjectType, R"("flags": "nonIndexable")"),
        supportedType(kCarObjectType, color),
        supportedType(kVanObjectType, color),
        supportedType(kBusObjectType, color),
        supportedType(kTruckObjectType, color),
        supportedType(kMotorcycleObjectType, color),
        supportedType(kBicycleObjectType, color),
        supportedType(kForkliftObjectType, color),
        supportedType(kUnclassifiedObjectType, ""),
    }, ",\n") + "\n]";
}

// Leaves out the icon and attributes members when they are empty. Unlike in supportedTypes(), the
// attributes are complete JSON objects here and not names, so they are joined without quoting.
std::string objectType(const std::string& id, const std::string& name, const std::string& icon,
    const std::vector<std::string>& attributes)
{
    std::string text = "{\"id\": " + quoted(id) + ", \"name\": " + quoted(name);
    if (!icon.empty())
        text += ", \"icon\": " + quoted(icon);
    if (!attributes.empty())
        text += ", \"attributes\": [" + joined(attributes) + "]";
    return text + "}";
}

std::string objectTypes()
{
    const std::vector<std::string> color = {colorAttribute("color")};
    // The counter entry is written by hand because objectType() has no parameter for flags. Its
    // nonIndexable flag is the same as in supportedTypes().
    return "\"objectTypes\": [\n" + joined({
        objectType(kPersonObjectType, "Person", "nx.base.person",
            {colorAttribute("color"), colorAttribute("top color"), colorAttribute("bottom color")}),
        "{\"id\": " + quoted(kCounterObjectType) + R"(, "flags": "nonIndexable", "name": "Counter"})",
        objectType(kUnclassifiedObjectType, "Unclassified", "", {}),
        objectType(kSmokeObjectType, "Smoke", "", {}),
        objectType(kFireObjectType, "Fire", "", {}),
        objectType(kVehicleObjectType, "Vehicle", "nx.base.vehicle", color),
        objectType(kBusObjectType, "Bus", "nx.base.bus", color),
        objectType(kTruckObjectType, "Truck", "nx.base.truck", color),
        objectType(kVanObjectType, "Van", "nx.base.bus", color),
        objectType(kMotorcycleObjectType, "Motorcycle", "nx.base.bike", color),
        objectType(kBicycleObjectType, "Bicycle", "nx.base.bike", color),
        objectType(kGroupOfPeopleObjectType, "Group Of People", "nx.base.person", color),
        objectType(kClutterObjectType, "Clutter", "", color),
        objectType(kCarObjectType, "Car", "nx.base.car", color),
        objectType(kForkliftObjectType, "Forklift", "", color),
        objectType(kQRCodeObjectType, "QR Code", "", {R"({"type": "String", "name": "QR code"})"}),
    }, ",\n") + "\n]";
}

std::string enumTypes()
{
    // The line breaks inside the raw string become part of the manifest, where JSON treats them as
    // white space.
    return R"("enumTypes": [
{"id": "jov.videoa.GenderEnumType", "name": "Gender", "items": ["Male", "Female"]},
{"id": "jov.videoa.AgeEnumType", "name": "Age", "items": ["0-17", "18-29", "30-44", "45-64", "65-"]}
])";
}

std::string colorTypes()
{
    std::vector<std::string> items;
    // The order of the pairs is the order of the items in the manifest. The first one becomes
    // {"name": "Black", "rgb": "#000000"}.
    for (const auto& [name, rgb]: std::vector<std::pair<const char*, const char*>>{
        {"Black", "#000000"}, {"Brown", "#800000"}, {"Grey", "#808080"}, {"Blue", "#0000FF"},
        {"Green", "#00FF00"}, {"Cyan", "#00FFFF"}, {"Red", "#FF0000"}, {"Magenta", "#FF00FF"},
        {"Yellow", "#FFFF00"}, {"White", "#FFFFFF"}})
    {
        items.push_back("{\"name\": " + quoted(name) + ", \"rgb\": " + quoted(rgb) + "}");
    }
    // The closing text ends the items list, the single color type and the colorTypes array, in
    // that order.
    return "\"colorTypes\": [\n{\"id\": \"jov.videoa.zylColorType\", \"name\": \"Color\", \"items\": [\n"
        + joined(items, ",\n") + "\n]}\n]";
}

struct FileCloser
{
    // unique_ptr calls its deleter just for a non-null pointer, so a failed fopen never leads to
    // fclose(nullptr).
    void operator()(FILE* file) const { std::fclose(file); }
};

} // namespace

// Nests the object, enum and color types inside typeLibrary and leaves the other sections at the
// top level. The commas between sections are added here, so a new section needs one as well.
std::string DeviceAgent::manifestString1() const
{
    return "{\n" + supportedEventTypeIds() + ",\n" + supportedTypes() + ",\n"
        + "\"typeLibrary\": {\n" + objectTypes() + ",\n" + enumTypes() + ",\n" + colorTypes()
        + "\n},\n"
        + "\"capabilities\": \"disableStreamSelection\"\n}\n";
}

// Parses the text purely as a check and drops the result. A syntax slip in one of the builders
// shows up in the debug output, while the returned text is the same either way.
std::string DeviceAgent::manifestString() const
{
    std::string text = manifestString1();
    try
    {
        const auto parsed = nlohmann::json::parse(text);
        (void) parsed;
    }
    catch (const std::exception& e)
    {
        // The VMS gets the text anyway; the copy on disk is for whoever reads the debug output.
        dprintf("******DeviceAgent manifest parsing error*** %s", e.what());
        // The text is passed as an argument and not as the format, so a per-cent sign in it would
        // be printed as it is.
        dprintf("%s\n", text.c_str());
        // The relative name puts the file in the process's current directory, and "wb" replaces an
        // earlier copy. If it cannot be opened, the dump is skipped and the manifest is still
        // returned.
        const std::unique_ptr<FILE, FileCloser> file(std::fopen("DeviceAgent_manifest.json", "wb"));
        if (file)
            std::fwrite(text.data(), 1, text.size(), file.get());
    }
    return text;
}

} // namespace nx::vms_server_plugins::analytics::stub
