/*
 * Implements string containers that hand out text by index or key as C pointers, and small objects
 * that carry settings results, attributes and diagnostic events. A lookup that finds nothing gives
 * null. The pointers lead into the container's own strings, so they last only while the item stays
 * unchanged.
 */
#include <nx/sdk/values.h>

#include <iterator>

namespace nx::sdk {

const char* StringList::at(int index) const
{
    if (index < 0 || index >= (int) m_items.size())
        return nullptr;
    return m_items[index].c_str();
}

// Both index lookups go through here, which keeps the bounds check in one place; std::next walks
// from the first item, so the cost grows with the index.
const std::pair<const std::string, std::string>* StringMap::itemAt(int index) const
{
    if (index < 0 || index >= (int) m_items.size())
        return nullptr;
    return &*std::next(m_items.begin(), index);
}

const char* StringMap::key(int index) const
{
    const auto* item = itemAt(index);
    return item ? item->first.c_str() : nullptr;
}

const char* StringMap::value(int index) const
{
    const auto* item = itemAt(index);
    return item ? item->second.c_str() : nullptr;
}

const char* StringMap::value(const char* key) const
{
    // Searching with a null C string would be undefined, so it counts as not found.
    if (!key)
        return nullptr;
    const auto it = m_items.find(key);
    return it == m_items.end() ? nullptr : it->second.c_str();
}

std::map<std::string, std::string> toStdMap(const IStringMap* map)
{
    std::map<std::string, std::string> result;
    if (!map)
        return result;
    const int count = map->count();
    for (int i = 0; i < count; ++i)
    {
        const char* key = map->key(i);
        const char* value = map->value(i);
        // An item without a key is dropped, one without a value is kept, and a repeated key keeps
        // its last value.
        if (key)
            result[key] = value ? value : "";
    }
    return result;
}

void SettingsResponse::setValue(const std::string& name, const std::string& value)
{
    m_values[name] = value;
}

void SettingsResponse::setError(const std::string& name, const std::string& message)
{
    m_errors[name] = message;
}

IStringMap* SettingsResponse::values() const
{
    // Each call allocates a new map and keeps no pointer to it, so releasing it falls to the
    // caller.
    return new StringMap(m_values);
}

IStringMap* SettingsResponse::errors() const
{
    return new StringMap(m_errors);
}

Attribute::Attribute(Type type, std::string name, std::string value, float confidence):
    m_type(type), m_name(std::move(name)), m_value(std::move(value)), m_confidence(confidence)
{
}

PluginDiagnosticEvent::PluginDiagnosticEvent(
    Level level, std::string caption, std::string description)
    :
    m_level(level), m_caption(std::move(caption)), m_description(std::move(description))
{
}

} // namespace nx::sdk
