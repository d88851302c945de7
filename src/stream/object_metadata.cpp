// Tracked objects, counters and status markers of a metadata document: the elements that become
// object metadata.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "common/type_ids.h"
#include "stream/metadata_frame.h"
#include "stream/value_mapping.h"

namespace metadata_conversion {

namespace stub = nx::vms_server_plugins::analytics::stub;
using nx::sdk::Attribute;
using nx::sdk::IAttribute;
using nx::sdk::makePtr;
using nx::sdk::analytics::ObjectMetadata;
using nx::sdk::analytics::Rect;

namespace {

constexpr int kObjectTrackKind = 0;
constexpr int kStatusTrackKind = 2;

/** Heights and areas this large are the server's "not measured". */
constexpr float kUnmeasured = 65535.0f;

/** A counter whose value stays gets a new track once this much packet time has passed. */
constexpr uint64_t kCounterRenewalUs = 30000000;

constexpr float kFrameSpaceScale = 1.0f / 65536.0f;

/** Width and height of the mark that shows a counter at its position. */
constexpr float kCounterMarkSize = 0.001f;

/** What a tracked object element says, with the defaults of what it leaves out. */
struct TrackedObject
{
    int64_t id = -1;
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;

    std::string className;
    std::string name = "Object";
    float areaSqm = -1.0f;
    float heightM = -1.0f;
    std::string colour;
    std::string topColour;
    std::string bottomColour;
    std::string qrText;

    bool urgent = false; //< Smoke or fire: reported from the first sighting.
    bool emptyQr = false; //< A QR code without text: never reported.
    bool pose = false;
};

/** Reads one meta item into the object; false when a failed read ends the whole element. */
bool readObjectMetaItem(const json& item, TrackedObject& object)
{
    const std::string* typeName = itemTypename(item);
    if (!typeName)
        return false;

    if (*typeName == "zyl.meta.data.classification.Confidence")
    {
        if (!readText(item, "class", object.className))
            return false;
        if (object.className == "smoke" || object.className == "fire")
            object.urgent = true;
    }
    else if (*typeName == "zyl.meta.data.classification.Name")
    {
        return readText(item, "value", object.name);
    }
    else if (*typeName == "zyl.meta.data.object.Area")
    {
        return readFloat(item, "value", object.areaSqm);
    }
    else if (*typeName == "zyl.meta.data.object.Height")
    {
        return readFloat(item, "value", object.heightM);
    }
    else if (*typeName == "zyl.meta.data.object.Speed")
    {
        return isNumber(item, "value"); //< Not shown, but read like the others.
    }
    // A failed read inside the colour and text items ends only that item.
    else if (*typeName == "zyl.meta.data.ColourSignature")
    {
        readColour(item, "colours", object.colour);
    }
    else if (*typeName == "zyl.meta.data.SegmentedColourSignature")
    {
        readSegmentedColours(item, object.bottomColour, object.topColour);
    }
    else if (*typeName == "zyl.meta.data.Pose")
    {
        object.pose = true;
    }
    else if (*typeName == "zyl.meta.data.Text")
    {
        if (isQrCategory(item) && readText(item, "value", object.qrText) && object.qrText.empty())
            object.emptyQr = true;
    }
    return true;
}

/** Reads the element in its fixed order; false when a failed read ended the reading early. */
bool readTrackedObject(const json& element, TrackedObject& object)
{
    const json* meta = findMember(element, "meta");
    if (!meta)
        return false;
    if (!readInteger<int64_t>(element, "id", object.id)
        || !readInt(element, "width", object.width)
        || !readInt(element, "height", object.height))
    {
        return false;
    }
    const json* outline = findMember(element, "outline");
    if (!outline || !outline->is_array() || outline->empty())
        return false;
    const json& firstPoint = outline->front();
    if (!readInt(firstPoint, "x", object.left) || !readInt(firstPoint, "y", object.top))
        return false;

    // An array's elements, an object's member values, null none, any other value is one item.
    for (const json& item: *meta)
    {
        if (!readObjectMetaItem(item, object))
            return false;
    }
    return true;
}

/**
 * The server's box, grown by 300 units to the left, 600 to the right, 300 up and 300 down, in
 * fractions of the frame and kept inside it. The sums are taken in 64 bits, so coordinates far
 * outside the frame space cannot overflow.
 */
Rect objectBox(const TrackedObject& object)
{
    float left = (float) ((int64_t) object.left - 300) * kFrameSpaceScale;
    float top = (float) ((int64_t) object.top - 300) * kFrameSpaceScale;
    float width = (float) ((int64_t) object.width + 900) * kFrameSpaceScale;
    float height = (float) ((int64_t) object.height + 600) * kFrameSpaceScale;

    if (left < 0)
        left = 0;
    else if (left > 1)
        left = 1;
    if (top < 0)
        top = 0;
    else if (top > 1)
        top = 1;
    if (left + width > 1)
        width = 1 - left;
    if (top + height > 1)
        height = 1 - top;
    // A server's negative size (far below the 900 and 600 units the box grows by) is no box.
    if (width < 0)
        width = 0;
    if (height < 0)
        height = 0;
    return Rect(left, top, width, height);
}

/** The largest left or top edge of a counter's mark that still ends inside the frame. */
float counterMarkLimit()
{
    // 1 - size in single precision rounds up; the mark must end inside the frame also when its
    // edges are added in double precision, as a reader of the VMS's metadata may.
    static const float limit = []
    {
        float edge = 1.0f - kCounterMarkSize;
        while ((double) edge + (double) kCounterMarkSize > 1.0)
            edge = std::nextafter(edge, 0.0f);
        return edge;
    }();
    return limit;
}

/** The counter's mark at its position; a position outside the frame is moved to its edge. */
Rect counterBox(int x, int y)
{
    const float limit = counterMarkLimit();
    const float left = std::clamp((float) x * kFrameSpaceScale, 0.0f, limit);
    const float top = std::clamp((float) y * kFrameSpaceScale, 0.0f, limit);
    return Rect(left, top, kCounterMarkSize, kCounterMarkSize);
}

void addTextAttribute(ObjectMetadata& item, std::string name, std::string value)
{
    item.addAttribute(makePtr<Attribute>(IAttribute::Type::string, std::move(name), std::move(value)));
}

std::string heightText(float heightM, bool metric)
{
    if (heightM >= kUnmeasured)
        return "---";
    char text[128];
    if (metric)
    {
        snprintf(text, sizeof(text), "%.1fm", heightM);
    }
    else
    {
        const int feet = (int) (heightM / 0.3048);
        const int inches = (int) ((heightM - feet * 0.3048) / 0.0254);
        snprintf(text, sizeof(text), "%d' %d\"", feet, inches);
    }
    return text;
}

std::string areaText(float areaSqm, bool metric)
{
    if (metric)
    {
        if (areaSqm >= kUnmeasured)
            return "---";
        char text[128];
        snprintf(text, sizeof(text), "%.1f sqm", areaSqm);
        return text;
    }
    if (areaSqm >= kUnmeasured)
        return "--- sqft";
    return std::to_string((int) (areaSqm / 0.092903)) + " sqft";
}

/** Marks a QR text of digits only, so that the VMS shows it as text and not as a number. */
std::string qrCodeText(const std::string& qrText)
{
    return is_number(qrText) ? qrText + "\xCD\x8F" : qrText; //< U+034F, combining grapheme joiner.
}

void addObjectAttributes(const Frame& frame, const TrackedObject& object, ObjectMetadata& item)
{
    const MetadataAgentAccess& agent = frame.agent;
    const bool metric = agent.metricUnits->load();

    if (object.heightM >= 0 && agent.showHeight->load())
        addTextAttribute(item, "height", heightText(object.heightM, metric));
    if (object.areaSqm >= 0 && agent.showArea->load())
        addTextAttribute(item, "area", areaText(object.areaSqm, metric));
    if (agent.showColor->load())
    {
        if (object.topColour.empty() && object.bottomColour.empty() && !object.colour.empty())
            addTextAttribute(item, "color", object.colour);
        if (!object.topColour.empty())
            addTextAttribute(item, "top color", object.topColour);
        if (!object.bottomColour.empty())
            addTextAttribute(item, "bottom color", object.bottomColour);
    }
    if (!object.qrText.empty())
        addTextAttribute(item, "QR code", qrCodeText(object.qrText));
}

/** The low 16 bits of a counter id: what of the id its track's kind word carries. */
uint16_t kindWordOf(int id)
{
    return (uint16_t) ((unsigned) id & 0xFFFFu);
}

/** The group of a counter id for its generation floor: low bits that its track id keeps. */
size_t generationGroup(int id)
{
    return (size_t) ((unsigned) id & (kCounterGenerationGroups - 1));
}

/** The next generation of the sequence, as the signed word that the track id carries. */
int drawGeneration(CounterKindSequence& sequence)
{
    return (int) sequence.next++; //< Wraps around 2^32 as the generations always did.
}

/**
 * A counter left the map: its kind word has one holder less, and once none is left, the group
 * of the kind word keeps a floor above every generation that the kind word had.
 */
void releaseKindWord(MetadataConversionState& state, int forgottenId)
{
    CounterKindSequenceMap& sequences = state.m_counter_sequences;
    const auto it = sequences.find(kindWordOf(forgottenId));
    if (it == sequences.end())
        return;
    if (--it->second.holders > 0)
        return;
    std::vector<uint32_t>& floors = state.m_counter_generation_floor;
    if (floors.empty())
        floors.assign(kCounterGenerationGroups, 0);
    uint32_t& floor = floors[generationGroup(forgottenId)];
    // Compared as the unsigned words that the track ids carry.
    if (it->second.next > floor)
        floor = it->second.next;
    sequences.erase(it);
}

/**
 * The counter's track record. A counter the map does not hold starts as a new one, with the next
 * generation of its kind word's sequence; a kind word that no counter held carries starts its
 * sequence at the floor of its group. When the new counter pushes the least recently seen one
 * out, that one gives up its kind word first. Until a counter has been forgotten every floor is
 * 0, so the generations are those of a map without a bound.
 */
CounterTrack& counterTrack(MetadataConversionState& state, int id)
{
    if (CounterTrack* known = state.m_counters.touch(id))
        return *known;

    CounterTrack& track = state.m_counters.insert(id, CounterTrack(),
        [&state](int forgottenId, const CounterTrack&) { releaseKindWord(state, forgottenId); });

    const std::vector<uint32_t>& floors = state.m_counter_generation_floor;
    const auto [sequence, isNew] = state.m_counter_sequences.try_emplace(kindWordOf(id));
    if (isNew && !floors.empty())
        sequence->second.next = floors[generationGroup(id)];
    ++sequence->second.holders;
    track.generation = drawGeneration(sequence->second);
    return track;
}

/** The counter's next generation, from the sequence of its kind word (held with the counter). */
int nextGeneration(MetadataConversionState& state, int id)
{
    return drawGeneration(state.m_counter_sequences.at(kindWordOf(id)));
}

} // namespace

void processTrackedObject(Frame& frame, const json& element)
{
    TrackedObject object;
    if (readTrackedObject(element, object) && !object.className.empty())
        object.name = object.className; //< The classifier's class wins over the name.

    std::string typeId = GetClassTypeId(object.name.c_str());
    if (object.pose && typeId == stub::kObjectType)
        typeId = stub::kPersonObjectType;

    // Bags, boats and unreadable QR codes are not worth showing; the id's run ends here.
    if (typeId == stub::kBagObjectType || typeId == stub::kBoatObjectType || object.emptyQr)
        return;

    const uint32_t objectId = (uint32_t) object.id;
    frame.seen.push_back(objectId);

    // An object shows from its second consecutive frame, so that one-frame flickers never do;
    // smoke and fire cannot wait. An id that the bound pushed out is seen for the first time again.
    FirstSeenMap& firstSeen = frame.state.m_first_seen;
    if (!firstSeen.touch(objectId))
    {
        firstSeen.insert(objectId, (uint64_t) frame.packetTimeUs, [](uint32_t, uint64_t) {});
        if (!object.urgent)
            return;
    }

    const auto item = makePtr<ObjectMetadata>();
    item->setTypeId(std::move(typeId));
    item->setTrackId(frame.trackId(kObjectTrackKind, (int) objectId));
    item->setBoundingBox(objectBox(object));
    addObjectAttributes(frame, object, *item);
    frame.objectPacket->addItem(item);
    frame.objectAdded = true;
}

void processCounter(Frame& frame, const json& element)
{
    int id = -1;
    int value = 0;
    int x = 0;
    int y = 0;
    std::string name;
    // Read in this order; the first failed read leaves the rest at their defaults.
    [&]
    {
        if (!readInt(element, "id", id) || !readInt(element, "value", value))
            return;
        const json* position = findMember(element, "position");
        if (!position || !readInt(*position, "x", x) || !readInt(*position, "y", y))
            return;
        readText(element, "name", name);
    }();

    if (id < 0)
        return;
    const MetadataAgentAccess& agent = frame.agent;
    {
        std::lock_guard<std::mutex> lock(*agent.countsMutex);
        const auto visible = agent.counterVisible->find(id);
        if (visible != agent.counterVisible->end() && !visible->second)
            return;
    }

    // One VMS track per generation: a new one when the value changes, and again once a value
    // has stood for more than 30 s, so that a long-lived track does not hide a stale counter.
    CounterTrack& track = counterTrack(frame.state, id);
    int& lastValue = track.lastValue;
    int& generation = track.generation;
    int64_t& lastChange = track.lastChangeUs;
    if (value == lastValue)
    {
        // Unsigned: packet time going backwards counts as a long time.
        if ((uint64_t) frame.packetTimeUs - (uint64_t) lastChange > kCounterRenewalUs)
        {
            generation = nextGeneration(frame.state, id);
            lastChange = frame.packetTimeUs;
        }
    }
    else
    {
        generation = nextGeneration(frame.state, id);
        lastChange = frame.packetTimeUs;
        // The configuration run continues a re-created counter from the last value seen here.
        std::lock_guard<std::mutex> lock(*agent.countsMutex);
        const auto index = agent.indexOfId->find(id);
        if (index != agent.indexOfId->end())
            (*agent.counterValues)[index->second] = value;
    }
    lastValue = value;

    const int kind = (int) (((unsigned) id << 16) | 1u);
    const auto item = makePtr<ObjectMetadata>();
    item->setTypeId(stub::kCounterObjectType);
    item->setTrackId(frame.trackId(kind, generation));
    addTextAttribute(*item, "counter", std::move(name));
    item->addAttribute(makePtr<Attribute>(IAttribute::Type::number, "value", std::to_string(value)));
    item->setBoundingBox(counterBox(x, y));
    frame.objectPacket->addItem(item);
    frame.objectAdded = true;
}

void addStatusMarker(Frame& frame, bool isLearning)
{
    // An episode is a run of consecutive frames with a marker; its markers share one track.
    MetadataConversionState& state = frame.state;
    if (!state.m_status_active)
        state.m_status_seq = (int) ((unsigned) state.m_status_seq + 1u);
    state.m_status_active = true;

    const auto item = makePtr<ObjectMetadata>();
    item->setTrackId(frame.trackId(kStatusTrackKind, state.m_status_seq));
    item->setBoundingBox(Rect(0.1f, 0.8f, 0.001f, 0.001f));
    if (isLearning)
        addTextAttribute(*item, "Learning", "Scene...");
    else
        addTextAttribute(*item, "Initializing", "Engine...");
    frame.objectPacket->addItem(item);
    frame.objectAdded = true;
    frame.markerAdded = true;
}

} // namespace metadata_conversion
