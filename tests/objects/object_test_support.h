#pragma once

// Helpers shared by the tests of the synthetic objects: replaying rand() from a seed and
// catching the non-fatal assertion reports.

#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nx/kit/debug.h>

#include "objects/abstract_object.h"

namespace nx::vms_server_plugins::analytics::stub::test {

/** The first `count` values of rand() after srand(seed); leaves rand() seeded with `seed`. */
inline std::vector<int> drawsAfterSeed(unsigned seed, int count)
{
    std::srand(seed);
    std::vector<int> draws;
    for (int i = 0; i < count; ++i)
        draws.push_back(std::rand());
    std::srand(seed);
    return draws;
}

/** Whether the next value of rand() is the one that follows `consumed` draws after srand(seed). */
inline bool nextDrawIs(unsigned seed, int consumed)
{
    const int next = std::rand();
    return next == drawsAfterSeed(seed, consumed + 1).back();
}

/** Sends the debug stream into a string for the lifetime of the object. */
class AssertionCapture
{
public:
    AssertionCapture() { nx::kit::debug::setStream(&m_text); }
    ~AssertionCapture() { nx::kit::debug::setStream(nullptr); }

    std::string text() const { return m_text.str(); }

private:
    std::ostringstream m_text;
};

inline const std::vector<std::string>& expectedColors()
{
    static const std::vector<std::string> kExpected = {
        "Red", "Orange", "Yellow", "Green", "Blue", "Indigo",
        "Violet", "Pink", "Purple", "White", "Black", "Grey",
    };
    return kExpected;
}

/** An object with the common draws only, whose fields a test may read and set. */
class TestObject: public AbstractObject
{
public:
    explicit TestObject(AttributeList attributes = {}, const std::string& typeId = "test.object"):
        AbstractObject(typeId, std::move(attributes))
    {
    }

    void update() override { ++updates; }

    void place(float x, float y, float width, float height)
    {
        m_position = Vector2D(x, y);
        m_size = Size(width, height);
    }

    using AbstractObject::m_direction;
    using AbstractObject::m_speed;

    int updates = 0;
};

} // namespace nx::vms_server_plugins::analytics::stub::test
