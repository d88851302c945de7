// Tamper, rule and stop events of a metadata document: the elements that become event metadata,
// and the end-of-frame step that stops the events a frame no longer reports.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "common/debug_print.h"
#include "common/type_ids.h"
#include "stream/metadata_frame.h"
#include "stream/value_mapping.h"

namespace metadata_conversion {

namespace stub = nx::vms_server_plugins::analytics::stub;
using nx::sdk::makePtr;
using nx::sdk::analytics::EventMetadata;

namespace {

constexpr int kEventTrackKind = 3;

const std::string kEventCaption = "Orvo Ai Event";
const std::string kDescriptionPrefix = "Orvo Ai Event ";

/** Prefix of the rule names that the configuration run gives combined area and line rules. */
constexpr char kLogicalRuleMarker[] = "@@LLR|";

/** What a rule event element says, with the defaults of what it leaves out. */
struct RuleEvent
{
    int id = -1;
    std::string type;
    std::string ruleName;
    bool final = false;
    bool duplicate = false;

    std::string zoneType;
    int count = 0;
    bool hasCount = false;

    // Shared by all object sub-items of the event.
    std::string className;
    std::string fallbackClass;
    std::string qrText;
    std::string colour;
    std::string topColour;
    std::string bottomColour;
    std::string extras; //< Only grows.
};

std::string accessoryCaption(const std::string& accessory)
{
    if (accessory == "high_vis_vest")
        return "High vis vest";
    if (accessory == "hard_hat")
        return "Hard hat";
    return accessory;
}

/** Reads an "Accessory" meta item; false when a failed read ends the sub-item. */
bool readAccessory(const json& item, RuleEvent& event)
{
    std::string accessory;
    std::string state;
    // Each is empty when absent; present, it must be a text.
    if (findMember(item, "class") && !readText(item, "class", accessory))
        return false;
    if (findMember(item, "state") && !readText(item, "state", state))
        return false;
    if (!accessory.empty() && !state.empty())
        event.extras += "<br> " + accessoryCaption(accessory) + ": " + state;
    return true;
}

/** Reads one meta item of an object sub-item; false when a failed read ends the sub-item. */
bool readEventMetaItem(const json& item, RuleEvent& event)
{
    const std::string* typeName = itemTypename(item);
    if (!typeName)
        return false;

    if (*typeName == "zyl.meta.data.classification.Name")
        return readText(item, "value", event.className);
    if (*typeName == "zyl.meta.data.classification.Confidence")
        return readText(item, "class", event.fallbackClass);
    if (*typeName == "zyl.meta.data.Text")
    {
        if (!isQrCategory(item))
            return true;
        if (!readText(item, "value", event.qrText))
            return false;
        event.extras += "<br> QR code: " + event.qrText;
        return true;
    }
    if (*typeName == "zyl.meta.data.object.Accessory")
        return readAccessory(item, event);
    // A failed read inside the colour items ends only that item.
    if (*typeName == "zyl.meta.data.ColourSignature")
        readColour(item, "colours", event.colour);
    else if (*typeName == "zyl.meta.data.SegmentedColourSignature")
        readSegmentedColours(item, event.bottomColour, event.topColour);
    return true;
}

/** The meta items of an object sub-item; a failed read passes over the rest of them only. */
void readObjectSubItem(const json& subItem, RuleEvent& event)
{
    const json* meta = findMember(subItem, "meta");
    if (!meta)
        return;
    if (!meta->is_array() && !meta->is_object() && !meta->is_null())
        return; //< A text, number or boolean has no meta items.
    for (const json& item: *meta)
    {
        if (!readEventMetaItem(item, event))
            return;
    }
}

/** Reads one sub-item of the event; false when a failed read ends the whole element. */
bool readEventSubItem(const json& subItem, RuleEvent& event)
{
    const std::string* typeName = itemTypename(subItem);
    if (!typeName)
        return false;

    if (*typeName == "zyl.rules.Rule")
    {
        std::string name;
        return readText(subItem, "name", name); //< Read, but the element's "name" is the rule's.
    }
    if (*typeName == "zyl.meta.data.Zone")
        return readText(subItem, "type", event.zoneType);
    if (*typeName == "zyl.meta.data.count.Value")
    {
        if (!findMember(subItem, "value"))
            return true;
        if (!readInt(subItem, "value", event.count))
            return false;
        event.hasCount = true;
        return true;
    }
    if (*typeName == "zyl.meta.data.Object")
        readObjectSubItem(subItem, event);
    return true;
}

/** Reads the element in its fixed order; false when a failed read ended the reading early. */
bool readRuleEvent(const json& element, RuleEvent& event)
{
    if (!readInt(element, "id", event.id)
        || !readText(element, "type", event.type)
        || !readText(element, "name", event.ruleName))
    {
        return false;
    }
    const json* subItems = findMember(element, "objects");
    if (!subItems)
        return false;
    if (findMember(element, "final") && !readBool(element, "final", event.final))
        return false;
    if (findMember(element, "duplicate") && !readBool(element, "duplicate", event.duplicate))
        return false;

    // An array's elements, an object's member values, null none, any other value is one item.
    for (const json& subItem: *subItems)
    {
        if (!readEventSubItem(subItem, event))
            return false;
    }
    return true;
}

/** The colours and the class fallback, once every sub-item has been read. */
void completeRuleEvent(RuleEvent& event)
{
    if (!event.topColour.empty())
        event.extras += "<br> Top color: " + event.topColour;
    if (!event.bottomColour.empty())
        event.extras += "<br> Bottom color: " + event.bottomColour;
    if (event.topColour.empty() && event.bottomColour.empty() && !event.colour.empty())
        event.extras += "<br> Color: " + event.colour;
    if (event.className.empty())
        event.className = event.fallbackClass;
}

/**
 * Splits a combined rule name: the marker, a '|', a word of 1 to 15 characters without '|', a
 * '|', and the rest up to a line end (at most 127 characters), which is the real rule name. The
 * name counts up to its first NUL. False, with nothing changed, when it does not have that form.
 */
bool splitLogicalRuleName(const std::string& ruleName, std::string& word, std::string& rest)
{
    static constexpr size_t kMarkerLength = sizeof(kLogicalRuleMarker) - 1;
    static constexpr size_t kMaxWordLength = 15;
    static constexpr size_t kMaxRestLength = 127;

    const char* const text = ruleName.c_str();
    const size_t length = strlen(text);
    if (length < kMarkerLength || memcmp(text, kLogicalRuleMarker, kMarkerLength) != 0)
        return false;

    size_t pos = kMarkerLength;
    const size_t wordStart = pos;
    while (pos < length && text[pos] != '|' && pos - wordStart < kMaxWordLength)
        ++pos;
    const size_t wordLength = pos - wordStart;
    if (wordLength == 0 || pos >= length || text[pos] != '|')
        return false; //< Empty, too long, or not followed by a '|'.
    ++pos;

    const size_t restStart = pos;
    while (pos < length && text[pos] != '\n' && pos - restStart < kMaxRestLength)
        ++pos;
    if (pos == restStart)
        return false;

    word.assign(text + wordStart, wordLength);
    rest.assign(text + restStart, pos - restStart);
    return true;
}

bool isStopEventType(const std::string& typeId)
{
    return typeId == stub::kObjectInTheAreaEventType
        || typeId == stub::kDwellEventType
        || typeId == stub::kStoppedEventType
        || typeId == stub::kRemovedEventType
        || typeId == stub::kLogicalEventType
        || typeId == stub::kAbsenceEventType
        || typeId == stub::kFallEventType
        || typeId == stub::kAggressiveEventType
        || typeId == stub::kQRcodeEventType
        || typeId == stub::kHandsUpEventType
        || typeId == stub::kAbandedEventType;
}

/**
 * A JSON value as dump(2) writes it (two blanks of indentation per level), but only up to
 * `limit` characters: the log line shows no more, so nothing more is built. The
 * walk ends as soon as the text is full, so its cost is that of the text, whatever the value
 * holds. Every level writes its bracket, a line break and two blanks more of indentation than the
 * one above before it descends, so 4094 characters are used up some 63 levels down: the
 * recursion stays that shallow however deep the value is nested.
 */
class BoundedJsonText
{
public:
    explicit BoundedJsonText(size_t limit): m_limit(limit) { m_text.reserve(limit); }

    std::string take(const json& value) &&
    {
        write(value, 0);
        return std::move(m_text);
    }

private:
    static constexpr size_t kIndentStep = 2;

    bool full() const { return m_text.size() >= m_limit; }
    size_t room() const { return m_limit - m_text.size(); }

    void put(std::string_view text) { m_text.append(text.substr(0, room())); }
    void indent(size_t width) { m_text.append(std::min(width, room()), ' '); }

    /**
     * A text quoted and escaped, as far as it can show. Only its head is escaped: each byte
     * becomes at least one character of the escaped form, except the at most three bytes of a
     * UTF-8 sequence left open where the head is cut (which become a replacement character at
     * its end), so four bytes more than the room left settle every character that shows.
     */
    void putText(const std::string& text)
    {
        static constexpr size_t kOpenSequenceBytes = 4;
        const size_t head = std::min(text.size(), room() + kOpenSequenceBytes);
        const json headValue(head == text.size() ? text : text.substr(0, head));
        put(headValue.dump(-1, ' ', false, json::error_handler_t::replace));
    }

    void write(const json& value, size_t indentation)
    {
        if (full())
            return;
        const size_t inner = indentation + kIndentStep;
        switch (value.type())
        {
            case json::value_t::object:
            {
                const auto& members = value.get_ref<const json::object_t&>();
                if (members.empty())
                {
                    put("{}");
                    return;
                }
                put("{\n");
                bool first = true;
                for (const auto& [key, member]: members)
                {
                    if (full())
                        return;
                    if (!first)
                        put(",\n");
                    first = false;
                    indent(inner);
                    putText(key);
                    put(": ");
                    write(member, inner);
                }
                put("\n");
                indent(indentation);
                put("}");
                return;
            }
            case json::value_t::array:
            {
                const auto& elements = value.get_ref<const json::array_t&>();
                if (elements.empty())
                {
                    put("[]");
                    return;
                }
                put("[\n");
                bool first = true;
                for (const json& element: elements)
                {
                    if (full())
                        return;
                    if (!first)
                        put(",\n");
                    first = false;
                    indent(inner);
                    write(element, inner);
                }
                put("\n");
                indent(indentation);
                put("]");
                return;
            }
            case json::value_t::string:
                putText(value.get_ref<const std::string&>());
                return;
            default:
                // A number, a boolean or null (the parser makes nothing else): a few characters,
                // written as dump writes them.
                put(value.dump());
                return;
        }
    }

    const size_t m_limit;
    std::string m_text;
};

/** What the log line of an unknown event type says before the element. */
#define UNKNOWN_EVENT_LINE_HEAD "--unknown eventtype:%s rule_name:%s \nobj:"

/**
 * The log line of an event type that the mapping does not know, with the element as indented
 * JSON. The debug print keeps the first kMaxDebugPrintLength characters of the line, so of the
 * element, which comes last, only what is left after the head is built.
 */
void logUnknownEvent(const std::string& type, const std::string& ruleName, const json& element)
{
    const int head = snprintf(nullptr, 0, UNKNOWN_EVENT_LINE_HEAD, type.c_str(), ruleName.c_str());
    const size_t shown = head >= 0 && (size_t) head < stub::kMaxDebugPrintLength
        ? stub::kMaxDebugPrintLength - (size_t) head : 0;
    stub::dprintf(UNKNOWN_EVENT_LINE_HEAD "%s\n", type.c_str(), ruleName.c_str(),
        BoundedJsonText(shown).take(element).c_str());
}

#undef UNKNOWN_EVENT_LINE_HEAD

} // namespace

void processTamper(Frame& frame)
{
    // Not recorded: every frame with a tamper element reports one more instant event.
    const auto item = makePtr<EventMetadata>();
    item->setTypeId(stub::kTamperEventType);
    item->setCaption(kEventCaption);
    item->setDescription("Orvo Ai Event Tamper");
    item->setIsActive(true);
    frame.eventPacket->addItem(item);
    frame.eventAdded = true;
}

void processRuleEvent(Frame& frame, const json& element)
{
    RuleEvent event;
    if (readRuleEvent(element, event))
        completeRuleEvent(event);

    // The server repeats a final report as a duplicate; such a repeat reports nothing.
    if (event.type.empty() || (event.final && event.duplicate))
        return;

    const bool isArea = event.zoneType == "polygon";
    std::string typeId = GetEventTypeId(event.type.c_str(), isArea);
    std::string ruleName = event.ruleName;

    if (typeId == stub::kLogicalEventType && ruleName.rfind(kLogicalRuleMarker, 0) == 0)
    {
        std::string word;
        std::string rest;
        if (splitLogicalRuleName(ruleName, word, rest))
        {
            typeId = GetEventTypeId(word.c_str(), isArea);
            ruleName = std::move(rest);
        }
    }

    // A presence that carries a QR text is a QR event, and stays one while it is reported.
    ActiveEventMap& active = frame.state.m_active_events;
    const auto previous = active.find(event.id);
    if ((!event.qrText.empty() && event.type == "presence")
        || (previous != active.end() && previous->second.first == stub::kQRcodeEventType))
    {
        typeId = stub::kQRcodeEventType;
    }

    if (typeId == stub::kUnknownEventType)
    {
        logUnknownEvent(event.type, ruleName, element);
        return;
    }

    std::string description = kDescriptionPrefix + ruleName;
    if (event.hasCount && typeId == stub::kGenericCounterEventType)
    {
        description += " value:" + std::to_string(event.count);
    }
    else
    {
        if (!event.className.empty())
            description += "<br> " + event.className;
        description += event.extras;
    }

    const auto item = makePtr<EventMetadata>();
    item->setTypeId(typeId);
    item->setCaption(kEventCaption);
    item->setDescription(std::move(description));
    item->setIsActive(true);
    item->setTrackId(frame.trackId(kEventTrackKind, event.id));
    frame.eventPacket->addItem(item);
    frame.eventAdded = true;

    if (previous != active.end())
        active.erase(previous);
    // Beyond the bound a frame's further events are reported but not followed: they end without
    // a stop event, and a QR event among them does not stay one.
    ActiveEventMap& record = frame.eventRecord;
    const auto recorded = record.find(event.id);
    if (recorded != record.end())
        recorded->second = {std::move(typeId), std::move(ruleName)};
    else if (record.size() < frame.state.m_max_active_events)
        record.emplace(event.id, std::make_pair(std::move(typeId), std::move(ruleName)));
}

void finishEvents(Frame& frame)
{
    // Every document is a complete picture: what the previous frame reported and this one does
    // not has ended.
    for (const auto& [id, record]: frame.state.m_active_events)
    {
        const auto& [typeId, ruleName] = record;
        if (!isStopEventType(typeId))
            continue;
        const auto item = makePtr<EventMetadata>();
        item->setTypeId(typeId);
        item->setCaption(kEventCaption);
        item->setDescription(kDescriptionPrefix + ruleName);
        item->setIsActive(false);
        frame.eventPacket->addItem(item);
        frame.eventAdded = true;
    }
    frame.state.m_active_events = std::move(frame.eventRecord);
    frame.eventRecord.clear();
}

} // namespace metadata_conversion
