/*
 * Turns what the plug-in hands over into JSON lines, and builds the small objects that the host
 * hands to it. A handler call runs on whichever plug-in thread makes it: it first writes a line
 * for the packet or event, then drops the references queued in the matching HandlerReleases, each
 * part inside guarded(). The line builders read an SDK object through its interface and copy
 * everything into a Line, so nothing in the output points back into the plug-in. The queue is the
 * state shared between threads here, and its mutex is held just long enough to append or to swap
 * the list out.
 */
#include "host_objects.h"

#include <pthread.h>

#include <exception>
#include <iostream>

#include <nx/sdk/uuid.h>
#include <nx/sdk/values.h>

namespace vms_host {

using namespace nx::sdk;
using namespace nx::sdk::analytics;

namespace {

// What the plug-in is told through the utility provider: a fixed string, not read from the SDK
// that the host is built with.
constexpr const char* kServerSdkVersion = "6.0.0 R7";

// Building a std::string from a null pointer is undefined behaviour, so plug-in texts that may be
// null go through here first.
std::string text(const char* value)
{
    return value ? std::string(value) : std::string();
}

Line attributesLine(const IMetadata& item)
{
    // Starting from array() makes an item without attributes give [] rather than null.
    Line attributes = Line::array();
    const int count = item.attributeCount();
    for (int i = 0; i < count; ++i)
    {
        const Ptr<const IAttribute> attribute(item.attribute(i));
        if (!attribute)
            continue;
        Line entry;
        entry["name"] = text(attribute->name());
        entry["value"] = text(attribute->value());
        entry["type"] = attributeTypeName(attribute->type());
        entry["confidence"] = (double) attribute->confidence();
        attributes.push_back(std::move(entry));
    }
    return attributes;
}

// What a handler does must never throw into the plug-in's thread.
template<class Func>
void guarded(const char* what, Func func) noexcept
{
    // An exception ends func midway and control returns normally, so the caller goes on to its
    // next guarded() part. The function is noexcept: anything thrown from the catch blocks
    // themselves would terminate the process.
    try
    {
        func();
    }
    catch (const std::exception& e)
    {
        std::cerr << "vms_host: " << what << ": " << e.what() << std::endl;
    }
    catch (...)
    {
        std::cerr << "vms_host: " << what << ": unknown exception" << std::endl;
    }
}

} // namespace

//-------------------------------------------------------------------------------------------------

UtilityProvider::UtilityProvider(std::string homeDir): m_homeDir(std::move(homeDir))
{
}

// Each call makes a new String and keeps no pointer to it, so the reference belongs to the caller,
// who must release it.
IString* UtilityProvider::homeDir() const
{
    return new String(m_homeDir);
}

IString* UtilityProvider::serverSdkVersion() const
{
    return new String(kServerSdkVersion);
}

CompressedVideoPacket::CompressedVideoPacket(
    int64_t frameIndex, int64_t timestampUs, const FramesRequest& request)
    :
    m_timestampUs(timestampUs),
    m_codec(request.codec),
    m_data((size_t) request.size),
    m_flags(frameIndex == 0 ? ICompressedMediaPacket::keyFrame : ICompressedMediaPacket::none),
    m_width(request.width),
    m_height(request.height)
{
    // Frame 300 gives first = 44: byte 0 is 44, byte 211 is 255 and byte 212 wraps to 0.
    // Consecutive frames therefore differ in every byte, and the content repeats after 256 frames.
    const auto first = (unsigned) (frameIndex % 256);
    for (size_t j = 0; j < m_data.size(); ++j)
        m_data[j] = (char) (uint8_t) ((first + j) % 256);
}

MetadataTypes::MetadataTypes(
    std::vector<std::string> eventTypeIds, std::vector<std::string> objectTypeIds)
    :
    m_eventTypeIds(std::move(eventTypeIds)), m_objectTypeIds(std::move(objectTypeIds))
{
}

// Builds a new list per call, owned by the caller; the member is const, so repeated calls give the
// same ids.
const IStringList* MetadataTypes::eventTypeIds() const
{
    return new StringList(m_eventTypeIds);
}

const IStringList* MetadataTypes::objectTypeIds() const
{
    return new StringList(m_objectTypeIds);
}

// One non-empty list is enough for false: event types without object types still count as a need.
bool MetadataTypes::isEmpty() const
{
    return m_eventTypeIds.empty() && m_objectTypeIds.empty();
}

//-------------------------------------------------------------------------------------------------

void HandlerReleases::add(Ptr<IRefCountable> object, Line released)
{
    // The host may add while a plug-in thread is dropping. An object added after that thread's
    // swap waits for the handler's next call, or for dropAll().
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_pending.emplace_back(std::move(object), std::move(released));
}

void HandlerReleases::dropInCall(
    Output& output, const char* handler, int engine, const std::string* deviceId)
{
    // The list is taken out under the lock, but the references are dropped after it. Ending an
    // object may make the plug-in call this same handler again, and that nested call locks the
    // same mutex, which is not recursive; it then finds an empty list and returns.
    std::vector<std::pair<Ptr<IRefCountable>, Line>> pending;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        pending.swap(m_pending);
    }
    for (auto& [object, released]: pending)
    {
        object.reset(); //< may be the last reference: the plug-in ends the object on this thread
        // Zero-filled, so a failed name lookup leaves an empty string. The line is written after
        // the reset, so its presence in the output shows that the release has returned.
        char name[64] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        Line line = Output::line("releasedInHandler");
        line["handler"] = handler;
        line["engine"] = engine;
        line["deviceId"] = deviceId ? Line(*deviceId) : Line(nullptr);
        line["released"] = std::move(released);
        line["thread"] = name;
        output.write(std::move(line));
    }
}

void HandlerReleases::dropAll()
{
    std::vector<std::pair<Ptr<IRefCountable>, Line>> pending;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        pending.swap(m_pending);
    }
    // Outside the lock for the same reason as in dropInCall(): a destructor in the plug-in may
    // call back into the handler.
    pending.clear();
}

void EngineHandler::handlePluginDiagnosticEvent(const IPluginDiagnosticEvent* event)
{
    if (!event)
        return;
    guarded("engine diagnostic event",
        [&]() { m_output.write(diagnosticLine(*event, m_engine, nullptr)); });
    // A separate guarded() call, so that a failure to write the line does not keep the references
    // from being dropped.
    guarded("release in the engine's diagnostic handler",
        [&]() { m_diagnosticReleases.dropInCall(m_output, "engineDiagnostic", m_engine, nullptr); });
}

void DeviceAgentHandler::handleMetadata(const IMetadataPacket* packet)
{
    if (!packet)
        return;
    guarded("metadata packet",
        [&]()
        {
            // Objects are tried first, so a packet offering both interfaces is written once, as
            // objects. The returns leave just the lambda; the release below runs for every
            // non-null packet, even an unrecognised one.
            if (const auto objects = queryInterfacePtr<const IObjectMetadataPacket>(packet))
            {
                m_output.write(objectPacketLine(*objects, m_deviceId));
                return;
            }
            if (const auto events = queryInterfacePtr<const IEventMetadataPacket>(packet))
            {
                m_output.write(eventPacketLine(*events, m_deviceId));
                return;
            }
            std::cerr << "vms_host: device " << m_deviceId
                << ": a metadata packet that is neither objects nor events was dropped"
                << std::endl;
        });
    // m_deviceId is passed by pointer and read after each drop, so this handler must outlive the
    // agent that may end here; the reference in the host's ArmedHandler sees to that.
    guarded("release in the metadata handler",
        [&]() { m_metadataReleases.dropInCall(m_output, "agentMetadata", m_engine, &m_deviceId); });
}

void DeviceAgentHandler::handlePluginDiagnosticEvent(const IPluginDiagnosticEvent* event)
{
    if (!event)
        return;
    guarded("device agent diagnostic event",
        [&]() { m_output.write(diagnosticLine(*event, m_engine, &m_deviceId)); });
    guarded("release in the agent's diagnostic handler",
        [&]()
        {
            m_diagnosticReleases.dropInCall(m_output, "agentDiagnostic", m_engine, &m_deviceId);
        });
}

//-------------------------------------------------------------------------------------------------

const char* attributeTypeName(IAttribute::Type type)
{
    switch (type)
    {
        case IAttribute::Type::undefined: return "undefined";
        case IAttribute::Type::number: return "number";
        case IAttribute::Type::boolean: return "boolean";
        case IAttribute::Type::string: return "string";
    }
    // Reached when the plug-in returns a number outside the enum; it reads the same as a real
    // undefined type.
    return "undefined";
}

const char* diagnosticLevelName(IPluginDiagnosticEvent::Level level)
{
    switch (level)
    {
        case IPluginDiagnosticEvent::Level::info: return "info";
        case IPluginDiagnosticEvent::Level::warning: return "warning";
        case IPluginDiagnosticEvent::Level::error: return "error";
    }
    // Unlike an attribute type, a level outside the enum gets a name that no valid level has.
    return "unknown";
}

Line objectPacketLine(const IObjectMetadataPacket& packet, const std::string& deviceId)
{
    Line line = Output::line("objectPacket");
    line["deviceId"] = deviceId;
    line["timestampUs"] = packet.timestampUs();
    line["durationUs"] = packet.durationUs();
    Line items = Line::array();
    const int count = packet.count();
    for (int i = 0; i < count; ++i)
    {
        const Ptr<const IObjectMetadata> item(packet.at(i));
        // Null items are left out, so positions may shift: with a null at index 1 of three, the
        // item at index 2 is written second.
        if (!item)
            continue;
        const Rect box = item->boundingBox();
        Line entry;
        entry["typeId"] = text(item->typeId());
        entry["trackId"] = UuidHelper::toHex(item->trackId());
        // As doubles, the floats print with all the digits that tell them apart.
        entry["box"] = {(double) box.x, (double) box.y, (double) box.width, (double) box.height};
        entry["attributes"] = attributesLine(*item);
        items.push_back(std::move(entry));
    }
    line["items"] = std::move(items);
    return line;
}

Line eventPacketLine(const IEventMetadataPacket& packet, const std::string& deviceId)
{
    Line line = Output::line("eventPacket");
    line["deviceId"] = deviceId;
    line["timestampUs"] = packet.timestampUs();
    line["durationUs"] = packet.durationUs();
    Line items = Line::array();
    const int count = packet.count();
    for (int i = 0; i < count; ++i)
    {
        const Ptr<const IEventMetadata> item(packet.at(i));
        if (!item)
            continue;
        Line entry;
        entry["typeId"] = text(item->typeId());
        entry["caption"] = text(item->caption());
        entry["description"] = text(item->description());
        entry["isActive"] = item->isActive();
        entry["trackId"] = UuidHelper::toHex(item->trackId());
        items.push_back(std::move(entry));
    }
    line["items"] = std::move(items);
    return line;
}

Line diagnosticLine(const IPluginDiagnosticEvent& event, int engine, const std::string* deviceId)
{
    Line line = Output::line("diagnostic");
    line["engine"] = engine;
    // The key is written in both cases, so a reader can tell an engine's event by its null instead
    // of by a missing field.
    if (deviceId)
        line["deviceId"] = *deviceId;
    else
        line["deviceId"] = nullptr;
    line["level"] = diagnosticLevelName(event.level());
    line["caption"] = text(event.caption());
    line["description"] = text(event.description());
    return line;
}

} // namespace vms_host
