#include "hostile.h"

#include <algorithm>
#include <stdexcept>

namespace ai_server_sim {

namespace {

// Two bytes per level, the whole document inside one frame body.
constexpr int64_t kMaxDocumentDepth = kMaxFrameBody / 2 - 64;

std::string timestampMember(int64_t timestampUs)
{
    return "\"timestamp\":\"" + isoTimestampUs(timestampUs) + "\"";
}

// A missing or null member gives the fallback, which is not range-checked. Any other value must be
// readable by intMember and lie within both bounds, which are inclusive.
int64_t numberIn(const json& j, const char* key, int64_t fallback, int64_t minValue,
    int64_t maxValue)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return fallback;
    const auto v = intMember(j, key);
    if (!v || *v < minValue || *v > maxValue)
    {
        throw std::invalid_argument(std::string("\"") + key + "\" must be a number from "
            + std::to_string(minValue) + " to " + std::to_string(maxValue));
    }
    return *v;
}

} // namespace

std::string tinyValueIn(const json& j)
{
    const auto it = j.find("value");
    if (it == j.end() || it->is_null())
        return "{}";
    if (!it->is_string() || it->get<std::string>().empty() || it->get<std::string>().size() > 16
        || !json::accept(it->get<std::string>()))
    {
        throw std::invalid_argument("\"value\" must be the JSON text of one value, at most 16 bytes");
    }
    return it->get<std::string>();
}

std::string nestedArrays(int64_t depth)
{
    // A negative depth counts as 0; cast directly to size_t it would become a huge length. Depth 3
    // gives "[[[]]]", depth 0 an empty text, which is not a JSON value.
    const size_t n = static_cast<size_t>(std::max<int64_t>(depth, 0));
    std::string text(n, '[');
    text.append(n, ']');
    return text;
}

// The object itself uses up one level, so depth 3 gives {"nested":[[]]}.
std::string nestedObject(int64_t depth)
{
    if (depth <= 1)
        return "{}";
    return "{\"nested\":" + nestedArrays(depth - 1) + "}";
}

std::string tinyValuesDocument(
    const std::string& head, const std::string& value, int64_t bytes, const std::string& tail)
{
    std::string text = head + "[" + value;
    const size_t limit = static_cast<size_t>(std::max<int64_t>(bytes, 0));
    text.reserve(std::max(limit, text.size() + tail.size() + 1));
    while (text.size() + 1 + value.size() + 1 + tail.size() <= limit)
    {
        text += ',';
        text += value;
    }
    text += ']';
    text += tail;
    return text;
}

json HostileMetadata::toJson() const
{
    switch (kind)
    {
        case Kind::nestedDocument:
            return json{{"kind", "nestedDocument"}, {"depth", depth}};
        case Kind::counterFlood:
            return json{{"kind", "counterFlood"}, {"bytes", bytes}, {"dropFrame", dropFrame}};
        case Kind::wideUnknownEvent:
            return json{{"kind", "wideUnknownEvent"}, {"depth", depth}, {"bytes", bytes},
                {"eventType", eventType}};
        case Kind::tinyValues:
            return json{{"kind", "tinyValues"}, {"bytes", bytes}, {"value", value},
                {"values", values}, {"lead", lead}};
        case Kind::longString:
            return json{{"kind", "longString"}, {"bytes", bytes}};
    }
    return json();
}

HostileMetadata HostileMetadata::fromJson(const json& j)
{
    if (!j.is_object())
        throw std::invalid_argument("a hostile document is a JSON object");
    const auto kind = j.find("kind");
    if (kind == j.end() || !kind->is_string())
        throw std::invalid_argument("a hostile document needs a \"kind\"");
    HostileMetadata h;
    const std::string k = kind->get<std::string>();
    if (k == "nestedDocument")
    {
        h.kind = Kind::nestedDocument;
        h.depth = numberIn(j, "depth", 100000, 2, kMaxDocumentDepth);
    }
    else if (k == "counterFlood")
    {
        h.kind = Kind::counterFlood;
        // The smallest useful frame holds one counter element.
        h.bytes = numberIn(j, "bytes", kHostileFrameBytes, 256, kMaxFrameBody);
        if (const auto d = j.find("dropFrame"); d != j.end() && !d->is_null())
        {
            if (!d->is_boolean())
                throw std::invalid_argument("\"dropFrame\" must be a boolean");
            h.dropFrame = d->get<bool>();
        }
    }
    else if (k == "wideUnknownEvent")
    {
        h.kind = Kind::wideUnknownEvent;
        h.depth = numberIn(j, "depth", 78, 1, 100000);
        h.bytes = numberIn(j, "bytes", kHostileFrameBytes, 1024, kMaxFrameBody);
        if (const auto t = j.find("eventType"); t != j.end() && !t->is_null())
        {
            if (!t->is_string() || t->get<std::string>().empty())
                throw std::invalid_argument("\"eventType\" must be a non-empty text");
            h.eventType = t->get<std::string>();
        }
        // The wide array needs room for its brackets and at least one element.
        if (2 * h.depth + h.eventType.size() + 256 > static_cast<size_t>(h.bytes))
            throw std::invalid_argument("\"bytes\" leaves no room for an array that deep");
    }
    else if (k == "tinyValues")
    {
        h.kind = Kind::tinyValues;
        h.bytes = numberIn(j, "bytes", kHostileFrameBytes, 256, kMaxFrameBody);
        h.value = tinyValueIn(j);
        h.values = numberIn(j, "values", 0, 0, kMaxHostileFrameValues);
        if (h.values > 0 && h.values < 6)
            throw std::invalid_argument("\"values\" must be at least 6");
        if (const auto l = j.find("lead"); l != j.end() && !l->is_null())
        {
            if (!l->is_string() || l->get<std::string>().size() > 4096)
                throw std::invalid_argument("\"lead\" must be a JSON text of at most 4096 bytes");
            h.lead = l->get<std::string>();
        }
        if (h.values > 0)
        {
            // "{"objects":[" and ","timestamp":"...Z"}" take some 60 bytes.
            const int64_t needed = 64 + (h.values - 5) * (int64_t) (h.value.size() + 1);
            if (needed > kMaxFrameBody)
                throw std::invalid_argument("\"values\" of that value do not fit in a frame");
        }
    }
    else if (k == "longString")
    {
        h.kind = Kind::longString;
        h.bytes = numberIn(j, "bytes", kHostileFrameBytes, 256, kMaxFrameBody);
    }
    else
    {
        throw std::invalid_argument("unknown hostile document \"" + k
            + "\" (nestedDocument, counterFlood, wideUnknownEvent, tinyValues, longString)");
    }
    return h;
}

std::string hostileMetadataDocument(
    const HostileMetadata& document, int64_t timestampUs, int64_t* nextCounterId)
{
    const std::string tail = "]," + timestampMember(timestampUs) + "}";
    if (document.kind == HostileMetadata::Kind::tinyValues && document.values > 0)
    {
        // The document, "objects" and its array, "timestamp" and its text: 5 values besides.
        std::string text = "{\"objects\":["
            + (document.lead.empty() ? document.value : document.lead);
        text.reserve(static_cast<size_t>((document.values - 5) * (document.value.size() + 1) + 64));
        for (int64_t i = 1; i < document.values - 5; ++i)
        {
            text += ',';
            text += document.value;
        }
        return text + "]," + timestampMember(timestampUs) + "}";
    }
    if (document.kind == HostileMetadata::Kind::tinyValues)
    {
        return tinyValuesDocument("{\"objects\":", document.value, document.bytes,
            "," + timestampMember(timestampUs) + "}");
    }
    if (document.kind == HostileMetadata::Kind::longString)
    {
        const std::string head = "{\"objects\":[],\"text\":\"";
        const std::string end = "\"," + timestampMember(timestampUs) + "}";
        const size_t fill = static_cast<size_t>(
            std::max<int64_t>(document.bytes - (int64_t) (head.size() + end.size()), 1));
        return head + std::string(fill, 'x') + end;
    }
    std::string text = "{\"objects\":[";
    switch (document.kind)
    {
        case HostileMetadata::Kind::nestedDocument:
            // The document and its "objects" are two of the levels.
            text += nestedArrays(document.depth - 2);
            break;

        case HostileMetadata::Kind::counterFlood:
        {
            const std::string last = document.dropFrame ? ",{\"typename\":false}" : "";
            const size_t limit = static_cast<size_t>(document.bytes) - tail.size() - last.size();
            bool first = true;
            for (;;)
            {
                const std::string element = std::string(first ? "" : ",") + "{\"id\":"
                    + std::to_string(*nextCounterId)
                    + ",\"typename\":\"zyl.meta.data.count.Value\",\"value\":1}";
                if (text.size() + element.size() > limit)
                    break;
                text += element;
                ++*nextCounterId;
                first = false;
            }
            if (document.dropFrame)
                text += first ? last.substr(1) : last;
            break;
        }

        case HostileMetadata::Kind::tinyValues:
        case HostileMetadata::Kind::longString:
            break; //< made above

        case HostileMetadata::Kind::wideUnknownEvent:
        {
            const std::string head = "{\"id\":1,\"name\":\"Wide rule\",\"objects\":[],\"type\":"
                + dumpJson(json(document.eventType)) + ",\"typename\":\"zyl.meta.data.Event\",\"wide\":";
            text += head;
            text.append(static_cast<size_t>(document.depth), '[');
            // What is left for the innermost array's "0,0,...,0" once every bracket is placed.
            const int64_t fixed = static_cast<int64_t>(text.size() + document.depth + 1 + tail.size());
            const int64_t room = std::max<int64_t>(document.bytes - fixed, 1);
            const int64_t zeros = (room + 1) / 2;
            text.reserve(static_cast<size_t>(document.bytes));
            text += '0';
            for (int64_t i = 1; i < zeros; ++i)
                text += ",0";
            text.append(static_cast<size_t>(document.depth), ']');
            text += '}';
            break;
        }
    }
    text += tail;
    return text;
}

// The depth must be at least 1, since nestedArrays(0) would leave "err_msg" without a value.
std::string nestedRefusal(
    const std::optional<int64_t>& errCode, const std::optional<std::string>& msg, int64_t depth)
{
    json reply{{"command", "zylopen2"}, {"result", false}};
    if (errCode)
        reply["err_code"] = *errCode;
    if (msg)
        reply["msg"] = *msg;
    // Only the flat members go through json; the nested one is spliced in as text after them.
    // "command" and "result" are always present, so the leading comma is valid.
    std::string text = dumpJson(reply);
    text.pop_back(); //< the closing brace
    text += ",\"err_msg\":" + nestedArrays(depth) + "}";
    return text;
}

} // namespace ai_server_sim
