#pragma once

// The working state of one metadata document while it is converted, and the guarded field reads
// that the element handlers share. Internal to the metadata conversion.
//
// A field read "fails" when the key is absent or its value has the wrong JSON type; the handlers
// then stop reading their element (or meta item) and go on with what they have. The reads never
// throw, so the common case costs no exception.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <nx/sdk/analytics/metadata.h>
#include <nx/sdk/uuid.h>

#include "stream/metadata_converter.h"

namespace metadata_conversion {

using nlohmann::json;

/** One document's packets, flags and records; made for the document and dropped after it. */
struct Frame
{
    Frame(MetadataConversionState& state, const MetadataAgentAccess& agent, int64_t packetTimeUs);

    MetadataConversionState& state;
    const MetadataAgentAccess& agent;
    const int64_t packetTimeUs;

    nx::sdk::Ptr<nx::sdk::analytics::ObjectMetadataPacket> objectPacket;
    nx::sdk::Ptr<nx::sdk::analytics::EventMetadataPacket> eventPacket;

    /** Ids of the tracked objects that this frame kept (duplicates allowed). */
    std::vector<uint32_t> seen;
    /** The events that this frame reported. */
    ActiveEventMap eventRecord;

    bool objectAdded = false;
    bool eventAdded = false;
    bool markerAdded = false;

    /** The agent's track id of (kind, id). */
    nx::sdk::Uuid trackId(int kind, int id) const;
};

// Element handlers, one per kind of element, in document order.
void processTrackedObject(Frame& frame, const json& element);
void processCounter(Frame& frame, const json& element);
/** "Learning" when isLearning, else "Initializing". */
void addStatusMarker(Frame& frame, bool isLearning);
void processTamper(Frame& frame);
void processRuleEvent(Frame& frame, const json& element);
/** End of frame: stop events for what the frame no longer reports; the record takes over. */
void finishEvents(Frame& frame);

//-------------------------------------------------------------------------------------------------
// Guarded reads.

/**
 * The member `key` of an object; null when `value` is no object or has no such member. The key
 * is a view, so the look-up compares without measuring the key again at every step.
 */
inline const json* findMember(const json& value, std::string_view key)
{
    if (!value.is_object())
        return nullptr;
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

/** A floating-point value truncated toward zero into [min, max] of Int. */
template<typename Int>
Int truncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= (double) std::numeric_limits<Int>::min())
        return std::numeric_limits<Int>::min();
    // max() of a 64-bit type is not exact as a double; compare against 2^(digits) instead.
    if (value >= std::ldexp(1.0, std::numeric_limits<Int>::digits))
        return std::numeric_limits<Int>::max();
    return (Int) value;
}

/**
 * A JSON number as an integer of type Int: another integer kind is taken modulo 2^bits, a
 * fraction is truncated toward zero (and saturated at Int's range). A boolean is no number.
 */
template<typename Int>
bool readInteger(const json& value, Int& out)
{
    switch (value.type())
    {
        case json::value_t::number_integer:
            out = (Int) value.get_ref<const json::number_integer_t&>();
            return true;
        case json::value_t::number_unsigned:
            out = (Int) value.get_ref<const json::number_unsigned_t&>();
            return true;
        case json::value_t::number_float:
            out = truncateToInt<Int>(value.get_ref<const json::number_float_t&>());
            return true;
        default:
            return false;
    }
}

template<typename Int>
bool readInteger(const json& object, std::string_view key, Int& out)
{
    const json* value = findMember(object, key);
    return value && readInteger(*value, out);
}

inline bool readInt(const json& object, std::string_view key, int& out)
{
    return readInteger<int>(object, key, out);
}

/** A JSON number in single precision; beyond float's range it becomes an infinity. */
inline bool readFloat(const json& object, std::string_view key, float& out)
{
    const json* value = findMember(object, key);
    if (!value || !value->is_number())
        return false;
    const double d = value->get<double>();
    if (d > (double) std::numeric_limits<float>::max())
        out = std::numeric_limits<float>::infinity();
    else if (d < -(double) std::numeric_limits<float>::max())
        out = -std::numeric_limits<float>::infinity();
    else
        out = (float) d;
    return true;
}

inline bool isNumber(const json& object, std::string_view key)
{
    const json* value = findMember(object, key);
    return value && value->is_number();
}

inline bool readText(const json& object, std::string_view key, std::string& out)
{
    const json* value = findMember(object, key);
    if (!value || !value->is_string())
        return false;
    out = value->get_ref<const std::string&>();
    return true;
}

inline bool readBool(const json& object, std::string_view key, bool& out)
{
    const json* value = findMember(object, key);
    if (!value || !value->is_boolean())
        return false;
    out = value->get<bool>();
    return true;
}

/** The "typename" text of a meta item or sub-item; null when it is absent or not a text. */
inline const std::string* itemTypename(const json& item)
{
    const json* value = findMember(item, "typename");
    if (!value || !value->is_string())
        return nullptr;
    return &value->get_ref<const std::string&>();
}

/** The category of a text item names a QR code. */
inline bool isQrCategory(const json& item)
{
    const json* category = findMember(item, "category");
    return category && category->is_string()
        && (*category == "qr_code" || *category == "qr");
}

/** getColorName of object[key]; false (and `out` unchanged) when the read fails. */
bool readColour(const json& object, std::string_view key, std::string& out);

/**
 * The colours of a segmented colour signature: "legs" into `bottom`, then "torso" into `top`.
 * Stops at the first failed read; what was taken before it stays.
 */
void readSegmentedColours(const json& item, std::string& bottom, std::string& top);

} // namespace metadata_conversion
