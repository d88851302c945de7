/*
 * Seeds rand() and checks which draw ends up in which field of a new object, then how the object
 * holds its attributes and id. drawsAfterSeed records the coming values and seeds again before it
 * returns, so the TestObject built next consumes the very values just recorded. That state is
 * shared by the whole process, so nothing else may draw between the recording and the
 * construction.
 */
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "objects/abstract_object.h"
#include "objects/object_test_support.h"
#include "objects/random.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using test::drawsAfterSeed;
using test::TestObject;

// One box in frame units, with the frame running from 0 to 1 on both axes. x and y give the corner
// nearest the origin, so x 0.7 with width 0.4 ends at 1.1 and is out.
struct BoundsCase
{
    const char* label;
    float x;
    float y;
    float width;
    float height;
    bool expected;
};

TEST(AbstractObject, InBoundsOnlyWhenTheWholeBoxIsInsideTheFrame)
{
    const BoundsCase cases[] = {
        // 0.6 + 0.4 is exactly 1 in single precision, and the far edge may touch the frame's.
        {"touching the far corner", 0.6F, 0.6F, 0.4F, 0.4F, true},
        {"whole frame", 0.0F, 0.0F, 1.0F, 1.0F, true},
        {"inside", 0.2F, 0.3F, 0.1F, 0.2F, true},
        {"over the right edge", 0.7F, 0.1F, 0.4F, 0.2F, false},
        {"over the bottom edge", 0.1F, 0.7F, 0.2F, 0.4F, false},
        {"left of the frame", -0.01F, 0.5F, 0.1F, 0.1F, false},
        {"above the frame", 0.5F, -0.01F, 0.1F, 0.1F, false},
    };
    TestObject object;
    for (const auto& c: cases)
    {
        object.place(c.x, c.y, c.width, c.height);
        EXPECT_EQ(object.inBounds(), c.expected) << c.label;
    }
}

TEST(AbstractObject, ConstructorDrawsPositionSizeSpeedAndDirectionInOrder)
{
    for (const unsigned seed: {3U, 777U, 65537U})
    {
        SCOPED_TRACE(seed);
        // Seven draws go to the constructor; the eighth is recorded only to show where the
        // sequence stands afterwards.
        const auto d = drawsAfterSeed(seed, 8);
        const TestObject object;

        EXPECT_EQ(object.position().y, randomFloatFrom(d[0], 0.0F, 1.0F));
        EXPECT_EQ(object.position().x, randomFloatFrom(d[1], 0.0F, 1.0F));
        EXPECT_EQ(object.size().height, randomFloatFrom(d[2], 0.1F, 0.4F));
        EXPECT_EQ(object.size().width, randomFloatFrom(d[3], 0.1F, 0.4F));
        EXPECT_EQ(object.m_speed, randomFloatFrom(d[4], 0.005F, 0.03F));
        // The sixth draw is y and the seventh is x. Looking them up by index keeps this
        // expectation independent of the unspecified order in which C++ evaluates arguments.
        const Vector2D direction =
            Vector2D(randomFloatFrom(d[6], -1.0F, 1.0F), randomFloatFrom(d[5], -1.0F, 1.0F))
                .normalized();
        EXPECT_EQ(object.m_direction.x, direction.x);
        EXPECT_EQ(object.m_direction.y, direction.y);
        EXPECT_EQ(std::rand(), d[7]) << "the constructor draws exactly seven values";
    }
}

TEST(AbstractObject, NewObjectsHaveValuesInTheirRanges)
{
    std::srand(2718);
    for (int i = 0; i < 500; ++i)
    {
        const TestObject object;
        // Both limits are inclusive, since the largest rand() values round up to the maximum
        // itself.
        ASSERT_GE(object.position().x, 0.0F);
        ASSERT_LE(object.position().x, 1.0F);
        ASSERT_GE(object.position().y, 0.0F);
        ASSERT_LE(object.position().y, 1.0F);
        ASSERT_GE(object.size().width, 0.1F);
        ASSERT_LE(object.size().width, 0.4F);
        ASSERT_GE(object.size().height, 0.1F);
        ASSERT_LE(object.size().height, 0.4F);
        ASSERT_GE(object.m_speed, 0.005F);
        ASSERT_LE(object.m_speed, 0.03F);
        ASSERT_NEAR(object.m_direction.magnitude(), 1.0F, 0.002F);
    }
}

TEST(AbstractObject, OwnsItsAttributesThroughTheirReferenceCounts)
{
    auto attribute = makeTextAttribute("Color", "Red");
    // The raw pointer holds no reference, so the count can be read through it without changing it.
    nx::sdk::Attribute* const raw = attribute.get();
    const auto keptByTest = attribute; //< Lets the test watch the count to the end.
    ASSERT_EQ(raw->refCount(), 2);

    AttributeList list;
    // Moving hands the existing reference to the list, so the count stays at 2: one for the list
    // and one for keptByTest.
    list.push_back(std::move(attribute));
    {
        const TestObject object(std::move(list));
        EXPECT_EQ(raw->refCount(), 2) << "taken over, not copied";
        {
            const AttributeList copy = object.attributes();
            ASSERT_EQ(copy.size(), 1U);
            EXPECT_EQ(copy[0].get(), raw);
            EXPECT_EQ(raw->refCount(), 3) << "each copied pointer holds its own reference";
        }
        EXPECT_EQ(raw->refCount(), 2);
    }
    EXPECT_EQ(raw->refCount(), 1) << "the object releases its attributes";
}

TEST(AbstractObject, TextAttributesHaveTypeStringAndFullConfidence)
{
    const auto attribute = makeTextAttribute("Wheel Size", "27.5");
    EXPECT_EQ(attribute->type(), nx::sdk::IAttribute::Type::string);
    // Pins the number behind the enumerator, which the comparison by name would not notice
    // changing.
    EXPECT_EQ((int) attribute->type(), 3);
    EXPECT_STREQ(attribute->name(), "Wheel Size");
    EXPECT_STREQ(attribute->value(), "27.5");
    EXPECT_EQ(attribute->confidence(), 1.0F);
}

TEST(AbstractObject, KeepsItsTypeIdAndGetsItsOwnRandomId)
{
    std::set<nx::sdk::Uuid> ids;
    for (int i = 0; i < 100; ++i)
    {
        const TestObject object({}, "nx.stub.test");
        EXPECT_EQ(object.typeId(), "nx.stub.test");
        EXPECT_FALSE(object.id().isNull());
        // Two reads must agree, which would fail if an id were made anew on every call.
        EXPECT_EQ(object.id(), object.id());
        ids.insert(object.id());
    }
    // The set drops duplicates, so 100 entries mean no two objects shared an id.
    EXPECT_EQ(ids.size(), 100U);
}

TEST(AbstractObject, RandomIdsDoNotDisturbTheDraws)
{
    // Two objects from the same seed differ only in their ids.
    std::srand(555);
    const TestObject first;
    // Seeding again replays the same draws. Ids taken from rand() would then be equal, so
    // different ids show that they come from another source.
    std::srand(555);
    const TestObject second;
    EXPECT_NE(first.id(), second.id());
    EXPECT_EQ(first.position().x, second.position().x);
    EXPECT_EQ(first.position().y, second.position().y);
    EXPECT_EQ(first.m_direction.x, second.m_direction.x);
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
