#include "settings_model.h"

namespace vms_host {

namespace {

using nlohmann::ordered_json;

// The deepest model in use nests a handful of levels; this bound only keeps a hostile manifest
// from exhausting the stack.
constexpr int kMaxDepth = 64;

void collect(const ordered_json& node, int depth, std::map<std::string, std::string>* defaults)
{
    if (!node.is_object() || depth > kMaxDepth)
        return;

    if (const auto name = node.find("name"); name != node.end() && name->is_string())
    {
        const auto value = node.find("defaultValue");
        (*defaults)[name->get<std::string>()] =
            value == node.end() ? std::string() : defaultValueText(*value);
    }

    for (const char* children: {"items", "sections"})
    {
        const auto list = node.find(children);
        if (list == node.end() || !list->is_array())
            continue;
        for (const auto& child: *list)
            collect(child, depth + 1, defaults);
    }
}

} // namespace

std::string defaultValueText(const ordered_json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return std::string();
    // Booleans print as true/false, numbers in decimal, objects and lists compactly.
    return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::map<std::string, std::string> settingsModelDefaults(const ordered_json& model)
{
    std::map<std::string, std::string> defaults;
    collect(model, 0, &defaults);
    return defaults;
}

} // namespace vms_host
