#pragma once

// A stand-in for the device agent's side of the metadata conversion: display flags, counter maps
// under their mutex, a track-id maker laid out like the agent's, and a push that keeps every
// packet for the test to look at.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <nx/sdk/analytics/metadata.h>

#include "stream/metadata_converter.h"

namespace metadata_test {

using nlohmann::json;
using nx::sdk::Ptr;
using nx::sdk::analytics::EventMetadataPacket;
using nx::sdk::analytics::IEventMetadata;
using nx::sdk::analytics::IObjectMetadata;
using nx::sdk::analytics::ObjectMetadataPacket;

constexpr int32_t kStamp = 0x0A0B0C0D;
constexpr int32_t kInstance = 7;

/** 2023-01-01 00:00:00 UTC. */
constexpr int64_t kBaseTimeUs = 1672531200LL * 1000000;

inline int32_t readWord(const uint8_t* bytes)
{
    int32_t word;
    memcpy(&word, bytes, 4);
    return word;
}

/** Kind (without its marker bit) and id of a track id made by FakeAgent. */
struct Track
{
    int kind = -1;
    int id = 0;
    auto operator<=>(const Track&) const = default;
};

inline Track trackOf(const nx::sdk::Uuid& uuid)
{
    EXPECT_EQ(readWord(uuid.data()), kStamp);
    EXPECT_EQ(readWord(uuid.data() + 4), kInstance);
    const int32_t kind = readWord(uuid.data() + 8);
    EXPECT_EQ(kind & 0x100, 0x100) << "marker bit of the kind";
    return Track{kind & ~0x100, readWord(uuid.data() + 12)};
}

inline std::ostream& operator<<(std::ostream& os, const Track& t)
{
    return os << "(" << t.kind << ", " << t.id << ")";
}

/** What one document produced. */
struct FrameOutput
{
    Ptr<ObjectMetadataPacket> objects; //< Null when none was pushed.
    Ptr<EventMetadataPacket> events;
    int pushes = 0;

    int objectCount() const { return objects ? objects->count() : 0; }
    int eventCount() const { return events ? events->count() : 0; }

    const IObjectMetadata* object(int i) const
    {
        // The packet keeps the item alive; drop the reference that at() hands out.
        const IObjectMetadata* item = objects->at(i);
        item->releaseRef();
        return item;
    }

    const IEventMetadata* event(int i) const
    {
        const IEventMetadata* item = events->at(i);
        item->releaseRef();
        return item;
    }
};

/** The value of the first attribute of that name; nothing when there is none. */
template<class Item>
std::optional<std::string> attribute(const Item* item, const std::string& name)
{
    for (int i = 0; i < item->attributeCount(); ++i)
    {
        const nx::sdk::IAttribute* a = item->attribute(i);
        std::optional<std::string> value;
        if (a->name() == name)
            value = a->value();
        a->releaseRef();
        if (value)
            return value;
    }
    return std::nullopt;
}

/** Names of all attributes, in order. */
template<class Item>
std::vector<std::string> attributeNames(const Item* item)
{
    std::vector<std::string> names;
    for (int i = 0; i < item->attributeCount(); ++i)
    {
        const nx::sdk::IAttribute* a = item->attribute(i);
        names.push_back(a->name());
        a->releaseRef();
    }
    return names;
}

class FakeAgent
{
public:
    std::atomic<bool> showHeight{true};
    std::atomic<bool> showArea{true};
    std::atomic<bool> showColor{true};
    std::atomic<bool> metricUnits{true};

    std::mutex countsMutex;
    std::map<int, bool> counterVisible;
    std::map<int, int> indexOfId;
    std::map<int, int> counterValues;

    MetadataConversionState state;
    /** Packets pushed over the agent's life. */
    int totalPushes = 0;

    FakeAgent()
    {
        m_access.makeTrackId =
            [](unsigned char* uuid, int kind, int id)
            {
                const int32_t words[4] = {kStamp, kInstance, kind | 0x100, id};
                memcpy(uuid, words, sizeof(words));
            };
        m_access.showHeight = &showHeight;
        m_access.showArea = &showArea;
        m_access.showColor = &showColor;
        m_access.metricUnits = &metricUnits;
        m_access.countsMutex = &countsMutex;
        m_access.counterVisible = &counterVisible;
        m_access.indexOfId = &indexOfId;
        m_access.counterValues = &counterValues;
        m_access.pushMetadataPacket =
            [this](nx::sdk::analytics::IMetadataPacket* packet)
            {
                // The mutex must not be held across a push.
                EXPECT_TRUE(countsMutex.try_lock());
                countsMutex.unlock();
                ++m_current.pushes;
                ++totalPushes;
                if (auto* objects = dynamic_cast<ObjectMetadataPacket*>(packet))
                {
                    EXPECT_FALSE(m_current.objects) << "one object packet per frame";
                    m_current.objects = Ptr<ObjectMetadataPacket>(objects);
                }
                else if (auto* events = dynamic_cast<EventMetadataPacket*>(packet))
                {
                    EXPECT_FALSE(m_current.events) << "one event packet per frame";
                    m_current.events = Ptr<EventMetadataPacket>(events);
                }
                else
                {
                    ADD_FAILURE() << "unexpected packet kind";
                    packet->releaseRef();
                }
            };
    }

    /** Converts one document text. */
    FrameOutput convertText(const std::string& text, int64_t tsUs = 0)
    {
        m_current = FrameOutput();
        convertMetadataDocument(text.c_str(), tsUs, state, m_access);
        return std::move(m_current);
    }

    FrameOutput convert(const json& document, int64_t tsUs = 0)
    {
        return convertText(document.dump(), tsUs);
    }

    const MetadataAgentAccess& access() const { return m_access; }

private:
    MetadataAgentAccess m_access;
    FrameOutput m_current;
};

/** The ISO 8601 text of kBaseTimeUs plus whole seconds. */
inline std::string timestampAt(int seconds)
{
    const int h = seconds / 3600;
    const int m = seconds / 60 % 60;
    const int s = seconds % 60;
    char text[64];
    snprintf(text, sizeof(text), "2023-01-01T%02d:%02d:%02dZ", h, m, s);
    return text;
}

/** A metadata document of these elements, at kBaseTimeUs plus whole seconds. */
inline json document(json elements, int seconds = 0)
{
    return json{{"timestamp", timestampAt(seconds)}, {"objects", std::move(elements)}};
}

} // namespace metadata_test
