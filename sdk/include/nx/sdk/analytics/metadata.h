/*
 * Holds the reference-counted objects and events that a plug-in fills in through setters, and the
 * packets that carry them to the VMS. Attributes go into a metadata item, items go into a packet,
 * and the reader walks back down with count() and at(), then attributeCount() and attribute().
 * Each level keeps references to what it contains, so a part lives at least as long as its
 * container. Nothing here locks, so fill an object before another thread can read it.
 */
#pragma once

// Metadata objects that a plug-in fills and hands to the VMS.

#include <string>
#include <vector>

#include <nx/sdk/analytics/interfaces.h>
#include <nx/sdk/values.h>

namespace nx::sdk::analytics {

template<class Interface>
class MetadataBase: public RefCountable<Interface>
{
public:
    // The pointer refers to this object's own string: it is valid until the next setTypeId() or
    // the object's end.
    const char* typeId() const override { return m_typeId.c_str(); }
    float confidence() const override { return m_confidence; }
    Uuid trackId() const override { return m_trackId; }
    int attributeCount() const override { return (int) m_attributes.size(); }

    const IAttribute* attribute(int index) const override
    {
        // With two attributes, indexes 0 and 1 pass, while -1 and 2 give null.
        if (index < 0 || index >= (int) m_attributes.size())
            return nullptr;
        // The temporary Ptr adds a reference and releasePtr() hands it to the caller, who must
        // call releaseRef(); the item keeps its own.
        return shareToPtr<const IAttribute>(m_attributes[index].get()).releasePtr();
    }

    void setTypeId(std::string typeId) { m_typeId = std::move(typeId); }
    void setConfidence(float confidence) { m_confidence = confidence; }
    void setTrackId(const Uuid& trackId) { m_trackId = trackId; }

    void addAttribute(Ptr<Attribute> attribute)
    {
        // A null attribute is dropped here, so attribute() returns null only for an index out of
        // range.
        if (attribute)
            m_attributes.push_back(std::move(attribute));
    }

    // Copies the pointers, not the attributes: items given the same list share them, and a later
    // change to one shows in all.
    void addAttributes(const std::vector<Ptr<Attribute>>& attributes)
    {
        for (const auto& attribute: attributes)
            addAttribute(attribute);
    }

private:
    std::string m_typeId;
    float m_confidence = 1.0F;
    Uuid m_trackId;
    std::vector<Ptr<Attribute>> m_attributes;
};

class ObjectMetadata: public MetadataBase<IObjectMetadata>
{
public:
    Rect boundingBox() const override { return m_boundingBox; }
    void setBoundingBox(const Rect& box) { m_boundingBox = box; }

private:
    Rect m_boundingBox;
};

class EventMetadata: public MetadataBase<IEventMetadata>
{
public:
    const char* caption() const override { return m_caption.c_str(); }
    const char* description() const override { return m_description.c_str(); }
    bool isActive() const override { return m_isActive; }

    void setCaption(std::string caption) { m_caption = std::move(caption); }
    void setDescription(std::string description) { m_description = std::move(description); }
    void setIsActive(bool isActive) { m_isActive = isActive; }

private:
    std::string m_caption;
    std::string m_description;
    bool m_isActive = false;
};

template<class Interface, class ItemInterface, class Item>
class MetadataPacketBase: public RefCountable<Interface>
{
public:
    int64_t timestampUs() const override { return m_timestampUs; }
    int64_t durationUs() const override { return m_durationUs; }
    int count() const override { return (int) m_items.size(); }

    const ItemInterface* at(int index) const override
    {
        if (index < 0 || index >= (int) m_items.size())
            return nullptr;
        return shareToPtr<const ItemInterface>(m_items[index].get()).releasePtr();
    }

    void setTimestampUs(int64_t timestampUs) { m_timestampUs = timestampUs; }
    void setDurationUs(int64_t durationUs) { m_durationUs = durationUs; }

    // Adds the packet's own reference; the caller still has to release the one it holds.
    void addItem(Item* item) { m_items.push_back(shareToPtr(item)); }
    void addItem(Ptr<Item> item) { if (item) m_items.push_back(std::move(item)); }
    // Drops the items but keeps the timestamp and duration.
    void clear() { m_items.clear(); }

private:
    int64_t m_timestampUs = 0;
    int64_t m_durationUs = 0;
    std::vector<Ptr<Item>> m_items;
};

class ObjectMetadataPacket:
    public MetadataPacketBase<IObjectMetadataPacket, IObjectMetadata, ObjectMetadata>
{
};

class EventMetadataPacket:
    public MetadataPacketBase<IEventMetadataPacket, IEventMetadata, EventMetadata>
{
};

} // namespace nx::sdk::analytics
