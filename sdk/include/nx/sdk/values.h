/*
 * Keeps data in standard strings and containers and exposes it through the interfaces as plain C
 * pointers and counts. The returned text belongs to the object, so a caller must hold a reference
 * while reading it and fetch the pointer again after a setter has run. Each object starts with one
 * reference, owned by the code that creates it. The containers have no lock, so fill an object
 * before sharing it between threads.
 */
#pragma once

// Ready-made implementations of the general interfaces, for both sides.

#include <map>
#include <string>
#include <vector>

#include <nx/sdk/interfaces.h>

namespace nx::sdk {

class String: public RefCountable<IString>
{
public:
    String() = default;
    explicit String(std::string value): m_value(std::move(value)) {}
    const char* str() const override { return m_value.c_str(); }

private:
    std::string m_value;
};

class StringList: public RefCountable<IStringList>
{
public:
    StringList() = default;
    explicit StringList(std::vector<std::string> items): m_items(std::move(items)) {}

    // Growing the vector may move the stored strings, so a pointer into an item taken earlier may
    // no longer be valid.
    void addItem(std::string item) { m_items.push_back(std::move(item)); }
    int count() const override { return (int) m_items.size(); }
    const char* at(int index) const override;

private:
    std::vector<std::string> m_items;
};

class StringMap: public RefCountable<IStringMap>
{
public:
    StringMap() = default;
    explicit StringMap(std::map<std::string, std::string> items): m_items(std::move(items)) {}

    // An existing key is overwritten: setting "a" to "1" and then to "2" leaves one item with the
    // value "2". Items are kept in key order, not in the order they were added.
    void setItem(const std::string& key, const std::string& value) { m_items[key] = value; }
    void clear() { m_items.clear(); }
    const std::map<std::string, std::string>& items() const { return m_items; }

    int count() const override { return (int) m_items.size(); }
    const char* key(int index) const override;
    const char* value(int index) const override;
    const char* value(const char* key) const override;

private:
    const std::pair<const std::string, std::string>* itemAt(int index) const;

    std::map<std::string, std::string> m_items;
};

/** Copies any string map into a std::map. */
std::map<std::string, std::string> toStdMap(const IStringMap* map);

class SettingsResponse: public RefCountable<ISettingsResponse>
{
public:
    void setValue(const std::string& name, const std::string& value);
    void setError(const std::string& name, const std::string& message);

    IStringMap* values() const override;
    IStringMap* errors() const override;

private:
    std::map<std::string, std::string> m_values;
    std::map<std::string, std::string> m_errors;
};

class Attribute: public RefCountable<IAttribute>
{
public:
    Attribute(Type type, std::string name, std::string value, float confidence = 1.0F);

    Type type() const override { return m_type; }
    const char* name() const override { return m_name.c_str(); }
    const char* value() const override { return m_value.c_str(); }
    float confidence() const override { return m_confidence; }

    // Changes only the tag; the value stays the same text and is neither converted nor checked.
    void setType(Type type) { m_type = type; }
    void setName(std::string name) { m_name = std::move(name); }
    void setValue(std::string value) { m_value = std::move(value); }
    void setConfidence(float confidence) { m_confidence = confidence; }

private:
    Type m_type;
    std::string m_name;
    std::string m_value;
    float m_confidence;
};

// Has no setters, so the texts stay fixed from construction until the last reference is released.
class PluginDiagnosticEvent: public RefCountable<IPluginDiagnosticEvent>
{
public:
    PluginDiagnosticEvent(Level level, std::string caption, std::string description);

    Level level() const override { return m_level; }
    const char* caption() const override { return m_caption.c_str(); }
    const char* description() const override { return m_description.c_str(); }

private:
    Level m_level;
    std::string m_caption;
    std::string m_description;
};

} // namespace nx::sdk
