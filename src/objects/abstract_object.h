#pragma once

// The base of the synthetic demonstration objects: a typed box with attributes that sits at a
// random place in the frame and moves along a random direction, one step per update().

#include <string>
#include <vector>

#include <nx/sdk/ref_countable.h>
#include <nx/sdk/uuid.h>
#include <nx/sdk/values.h>

#include "objects/vector2d.h"

namespace nx::vms_server_plugins::analytics::stub {

// Object types of the synthetic objects; they are not among the plug-in's "jov.videoa.*" types.
inline constexpr char kDemoCarObjectType[] = "nx.stub.car";
inline constexpr char kDemoTruckObjectType[] = "nx.stub.truck";
inline constexpr char kDemoBicycleObjectType[] = "nx.stub.bicycle";

using AttributeList = std::vector<nx::sdk::Ptr<nx::sdk::Attribute>>;

/** A text attribute with full confidence, as every synthetic object carries. */
nx::sdk::Ptr<nx::sdk::Attribute> makeTextAttribute(std::string name, std::string value);

class AbstractObject
{
public:
    /**
     * Takes over the attributes and draws, in this order: the position's y and x, the size's
     * height and width, the speed and the direction.
     */
    AbstractObject(const std::string& typeId, AttributeList attributes);

    virtual ~AbstractObject() = default;

    /** Moves the object by one step. */
    virtual void update() = 0;

    Vector2D position() const { return m_position; }
    Size size() const { return m_size; }
    nx::sdk::Uuid id() const { return m_id; }
    std::string typeId() const { return m_typeId; }

    /** A copy of the list; each pointer in it holds its own reference. */
    AttributeList attributes() const { return m_attributes; }

    /** Whether the object's box lies wholly inside the frame. */
    bool inBounds() const;

protected:
    std::string m_typeId;
    AttributeList m_attributes;
    nx::sdk::Uuid m_id;
    Vector2D m_position; //< The corner with the smallest coordinates.
    Size m_size;
    float m_speed = 0.0F; //< Distance moved per update().
    Vector2D m_direction; //< About unit length.
};

} // namespace nx::vms_server_plugins::analytics::stub
