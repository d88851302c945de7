/*
 * Gives each synthetic object its random starting state and tests whether its box fits the frame.
 * Position and size are drawn independently, so a new object may already reach past the right or
 * bottom edge.
 */
#include "objects/abstract_object.h"

#include <utility>

#include "objects/random.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

Vector2D randomPosition()
{
    // Separate statements fix the draw order, which function arguments would leave unspecified.
    const float y = randomFloat(0.0F, 1.0F);
    const float x = randomFloat(0.0F, 1.0F);
    return Vector2D(x, y);
}

Size randomSize()
{
    const float height = randomFloat(0.1F, 0.4F);
    const float width = randomFloat(0.1F, 0.4F);
    return Size(width, height);
}

} // namespace

nx::sdk::Ptr<nx::sdk::Attribute> makeTextAttribute(std::string name, std::string value)
{
    return nx::sdk::makePtr<nx::sdk::Attribute>(
        nx::sdk::IAttribute::Type::string, std::move(name), std::move(value), 1.0F);
}

// The member initialisers run in declaration order, which is the order of the draws.
AbstractObject::AbstractObject(const std::string& typeId, AttributeList attributes):
    m_typeId(typeId),
    m_attributes(std::move(attributes)),
    m_id(nx::sdk::UuidHelper::randomUuid()),
    m_position(randomPosition()),
    m_size(randomSize()),
    m_speed(randomFloat(0.005F, 0.03F)),
    m_direction(randomTrajectory())
{
}

bool AbstractObject::inBounds() const
{
    // Edges count as inside: x 0.75 with width 0.25 ends at exactly 1 and passes.
    return m_position.x >= 0.0F
        && m_position.y >= 0.0F
        && m_position.x + m_size.width <= 1.0F
        && m_position.y + m_size.height <= 1.0F;
}

} // namespace nx::vms_server_plugins::analytics::stub
