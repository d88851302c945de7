#include "stream/metadata_converter.h"

#include <algorithm>
#include <cstring>

#include "common/debug_print.h"
#include "common/peer_json.h"
#include "stream/metadata_frame.h"
#include "stream/value_mapping.h"

using nx::vms_server_plugins::analytics::stub::dprintf;

namespace metadata_conversion {

namespace {

constexpr int64_t kObjectPacketDurationUs = 400000;
constexpr int64_t kEventPacketDurationUs = 200000;

/** This file's name without its folders, for the parse-error line. */
const char* sourceFileName()
{
    const char* slash = strrchr(__FILE__, '/');
    return slash ? slash + 1 : __FILE__;
}

/** Typenames of the engine status elements; "unknown" stands for an element without one. */
bool isEngineStatus(const std::string& typeName)
{
    return typeName == "zyl.meta.data.tracking.engine.Status"
        || typeName == "zyl.meta.data.algorithm.Status"
        || typeName == "unknown";
}

/** The text of a value that must be one; anything else is a type error that drops the frame. */
const std::string& requireText(const json& value)
{
    if (!value.is_string())
    {
        throw json::type_error::create(
            302, std::string("type must be string, but is ") + value.type_name(), &value);
    }
    return value.get_ref<const std::string&>();
}

/** An engine status says that the engine is still initialising. */
bool isInitialising(const json& element)
{
    const json* state = findMember(element, "state");
    // JSON equality: any kind of number with the value 0 matches, a boolean does not.
    return state && (*state == 0 || *state == "Initialising");
}

void dispatchElement(Frame& frame, const json& element)
{
    static const std::string kUnknown = "unknown";
    const json* typeNameValue = findMember(element, "typename");
    // A "typename" that is not a text is a type error that drops the whole frame.
    const std::string& typeName = typeNameValue ? requireText(*typeNameValue) : kUnknown;

    if (typeName == "zyl.meta.data.Object")
        processTrackedObject(frame, element);
    else if (typeName == "zyl.meta.data.count.Value")
        processCounter(frame, element);
    else if (typeName == "zyl.meta.data.Learning")
        addStatusMarker(frame, /*isLearning*/ true);
    else if (isEngineStatus(typeName))
    {
        if (isInitialising(element))
            addStatusMarker(frame, /*isLearning*/ false);
    }
    else if (typeName == "zyl.meta.data.Tampered")
        processTamper(frame);
    else if (typeName == "zyl.meta.data.Event")
        processRuleEvent(frame, element);
    // Anything else ("zyl.meta.data.Zone" among them) describes nothing we report.
}

/** Forgets the object ids that this frame did not keep: their next sighting starts over. */
void forgetUnseenObjects(Frame& frame)
{
    std::vector<uint32_t>& seen = frame.seen;
    std::sort(seen.begin(), seen.end());
    frame.state.m_first_seen.eraseIf(
        [&seen](uint32_t id, uint64_t) { return !std::binary_search(seen.begin(), seen.end(), id); });
}

void convertDocument(const json& document, int64_t tsUs, MetadataConversionState& state,
    const MetadataAgentAccess& agent)
{
    if (!document.is_object())
        return;
    const auto timestamp = document.find("timestamp");
    const auto objects = document.find("objects");
    if (timestamp == document.end() || objects == document.end())
        return;

    // Read as text also when the caller gives the time: a timestamp of another type drops the
    // frame either way.
    const std::string& timestampText = requireText(*timestamp);
    const int64_t packetTimeUs = tsUs != 0 ? tsUs : ISO8601toUs(timestampText);

    Frame frame(state, agent, packetTimeUs);

    // An object's member values in key order, null none, any other single value is one element.
    for (const json& element: *objects)
        dispatchElement(frame, element);

    forgetUnseenObjects(frame);
    finishEvents(frame);

    if (frame.objectAdded)
        agent.pushMetadataPacket(frame.objectPacket.releasePtr());
    if (frame.eventAdded)
        agent.pushMetadataPacket(frame.eventPacket.releasePtr());

    if (!frame.markerAdded)
        state.m_status_active = false;
}

} // namespace

Frame::Frame(MetadataConversionState& state, const MetadataAgentAccess& agent, int64_t packetTimeUs):
    state(state),
    agent(agent),
    packetTimeUs(packetTimeUs),
    objectPacket(nx::sdk::makePtr<nx::sdk::analytics::ObjectMetadataPacket>()),
    eventPacket(nx::sdk::makePtr<nx::sdk::analytics::EventMetadataPacket>())
{
    objectPacket->setTimestampUs(packetTimeUs);
    objectPacket->setDurationUs(kObjectPacketDurationUs);
    eventPacket->setTimestampUs(packetTimeUs);
    eventPacket->setDurationUs(kEventPacketDurationUs);
}

nx::sdk::Uuid Frame::trackId(int kind, int id) const
{
    nx::sdk::Uuid uuid; //< Zeroed.
    agent.makeTrackId(uuid.data(), kind, id);
    return uuid;
}

bool readColour(const json& object, std::string_view key, std::string& out)
{
    const json* colours = findMember(object, key);
    if (!colours)
        return false;
    try
    {
        out = getColorName(*colours);
        return true;
    }
    catch (const json::exception&)
    {
        return false; //< A signature of the wrong shape contributes no colour.
    }
}

void readSegmentedColours(const json& item, std::string& bottom, std::string& top)
{
    const json* segments = findMember(item, "segments");
    if (!segments)
        return;
    const json* legs = findMember(*segments, "legs");
    if (!legs || !readColour(*legs, "colours", bottom))
        return;
    const json* torso = findMember(*segments, "torso");
    if (torso)
        readColour(*torso, "colours", top);
}

} // namespace metadata_conversion

void convertMetadataDocument(const char* text, int64_t tsUs,
    MetadataConversionState& state, const MetadataAgentAccess& agent,
    nx::vms_server_plugins::analytics::stub::BudgetReservation* reservation)
{
    using nlohmann::json;
    if (!text)
        text = ""; //< read as the empty text: not JSON
    json document;
    try
    {
        document = nx::vms_server_plugins::analytics::stub::parsePeerFrameJson(
            text, text + std::strlen(text), reservation);
    }
    catch (const json::exception& e)
    {
        dprintf("json::exception %s:%d %s\n", metadata_conversion::sourceFileName(), __LINE__,
            e.what());
        return;
    }
    metadata_conversion::convertDocument(document, tsUs, state, agent);
}
