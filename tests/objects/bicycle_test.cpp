/*
 * Replays rand() to check a bicycle's two random attributes and its limited number of random
 * turns. Construction uses nine draws, two for the attributes and seven for the common object
 * fields. After that, update() spends one draw on deciding whether to turn and two more on the new
 * direction if it does, until the turns run out and it stops drawing. The tests follow this by
 * keeping their own index into the recorded draws, so an added, dropped or reordered draw shifts
 * every later expectation.
 */
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objects/bicycle.h"
#include "objects/object_test_support.h"
#include "objects/random.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using test::drawsAfterSeed;
using test::nextDrawIs;

// Makes inherited members public, so that the tests can read the turning state and force the
// chance.
class BicycleProbe: public Bicycle
{
public:
    using Bicycle::m_direction;
    using Bicycle::m_position;
    using Bicycle::m_speed;
    using Bicycle::m_turnChance;
    using Bicycle::m_turned;
    using Bicycle::m_turnsLeft;
};

// The order matters in both lists, because the draw modulo the list's size is the index. A first
// draw of 6 gives 6 % 4 = 2, which is "Fixie".
const std::vector<std::string> kExpectedTypes = {"Mountain Bike", "Road Bike", "Fixie", "BMX"};
const std::vector<std::string> kExpectedWheelSizes = {"20", "24", "26", "27.5", "29"};

// Takes y before x to match the order of the draws, while Vector2D takes x first.
Vector2D trajectoryFrom(int yDraw, int xDraw)
{
    return Vector2D(randomFloatFrom(xDraw, -1.0F, 1.0F), randomFloatFrom(yDraw, -1.0F, 1.0F))
        .normalized();
}

TEST(Bicycle, StartsWithSevenToOneChanceAndFourTurnsLeft)
{
    const BicycleProbe bicycle;
    EXPECT_EQ(bicycle.typeId(), "nx.stub.bicycle");
    EXPECT_EQ(bicycle.m_turnChance, 7);
    // Four left still allows five turns, because a turn is possible while the counter is zero or
    // more; it ends at -1.
    EXPECT_EQ(bicycle.m_turnsLeft, 4);
    EXPECT_FALSE(bicycle.m_turned);
}

TEST(Bicycle, TypeAndWheelSizeAreDrawnBeforeTheObjectDraws)
{
    for (const unsigned seed: {17U, 2024U, 99991U})
    {
        SCOPED_TRACE(seed);
        // Two attribute draws, seven object draws, and a tenth to prove that nothing more was
        // consumed.
        const auto d = drawsAfterSeed(seed, 10);
        const BicycleProbe bicycle;
        const AttributeList attributes = bicycle.attributes();
        ASSERT_EQ(attributes.size(), 2U);
        EXPECT_STREQ(attributes[0]->name(), "Type");
        EXPECT_EQ(std::string(attributes[0]->value()), kExpectedTypes[(size_t) (d[0] % 4)]);
        EXPECT_STREQ(attributes[1]->name(), "Wheel Size");
        EXPECT_EQ(std::string(attributes[1]->value()), kExpectedWheelSizes[(size_t) (d[1] % 5)]);
        for (const auto& attribute: attributes)
        {
            EXPECT_EQ(attribute->type(), nx::sdk::IAttribute::Type::string);
            EXPECT_EQ(attribute->confidence(), 1.0F);
        }

        EXPECT_EQ(bicycle.position().y, randomFloatFrom(d[2], 0.0F, 1.0F));
        EXPECT_EQ(bicycle.position().x, randomFloatFrom(d[3], 0.0F, 1.0F));
        // d[4] and d[5] go to height and width, which are not compared here, so the speed is at
        // d[6].
        EXPECT_EQ(bicycle.m_speed, randomFloatFrom(d[6], 0.005F, 0.03F));
        const Vector2D direction = trajectoryFrom(d[7], d[8]);
        EXPECT_EQ(bicycle.m_direction.x, direction.x);
        EXPECT_EQ(bicycle.m_direction.y, direction.y);
        EXPECT_EQ(std::rand(), d[9]);
    }
}

TEST(Bicycle, EveryTypeAndWheelSizeComesUp)
{
    std::srand(606);
    std::set<std::string> types;
    std::set<std::string> sizes;
    for (int i = 0; i < 300; ++i)
    {
        const Bicycle bicycle;
        const auto attributes = bicycle.attributes();
        ASSERT_EQ(attributes.size(), 2U);
        types.insert(attributes[0]->value());
        sizes.insert(attributes[1]->value());
    }
    // Comparing whole sets catches a value that never comes up as well as one that is not in the
    // list.
    EXPECT_EQ(types, std::set<std::string>(kExpectedTypes.begin(), kExpectedTypes.end()));
    EXPECT_EQ(sizes,
        std::set<std::string>(kExpectedWheelSizes.begin(), kExpectedWheelSizes.end()));
}

TEST(Bicycle, TurnsFiveTimesAtMostAndThenKeepsItsDirection)
{
    BicycleProbe bicycle;
    bicycle.m_turnChance = 1; //< Every draw is a turn while turns are left.

    const unsigned seed = 123;
    // Five turns of three draws make fifteen. Recording after the construction leaves rand() at
    // the start of this sequence, so the constructor's draws don't count.
    const auto d = drawsAfterSeed(seed, 15);
    Vector2D expectedPosition = bicycle.position();
    for (int turn = 0; turn < 5; ++turn)
    {
        SCOPED_TRACE(turn);
        bicycle.update();
        EXPECT_TRUE(bicycle.m_turned);
        // Runs through 3, 2, 1, 0 and -1 over the five turns.
        EXPECT_EQ(bicycle.m_turnsLeft, 3 - turn);
        // Each turn draws its decision first, then the new direction's y and x.
        const Vector2D direction = trajectoryFrom(d[3 * turn + 1], d[3 * turn + 2]);
        EXPECT_EQ(bicycle.m_direction.x, direction.x);
        EXPECT_EQ(bicycle.m_direction.y, direction.y);
        // The step already goes along the new direction.
        expectedPosition += direction * bicycle.m_speed;
        EXPECT_EQ(bicycle.position().x, expectedPosition.x);
        EXPECT_EQ(bicycle.position().y, expectedPosition.y);
    }
    EXPECT_EQ(bicycle.m_turnsLeft, -1);

    const Vector2D finalDirection = bicycle.m_direction;
    for (int step = 0; step < 50; ++step)
    {
        bicycle.update();
        ASSERT_FALSE(bicycle.m_turned) << "step " << step;
        ASSERT_EQ(bicycle.m_turnsLeft, -1);
        ASSERT_EQ(bicycle.m_direction.x, finalDirection.x);
        ASSERT_EQ(bicycle.m_direction.y, finalDirection.y);
        // The expected position is accumulated step by step, as the object's own is. Multiplying
        // the step by the number of updates could round differently and break the exact
        // comparison.
        expectedPosition += finalDirection * bicycle.m_speed;
        ASSERT_EQ(bicycle.position().x, expectedPosition.x);
        ASSERT_EQ(bicycle.position().y, expectedPosition.y);
    }
    EXPECT_TRUE(nextDrawIs(seed, 15)) << "no draw once the turns are used up";
}

TEST(Bicycle, TurnsOnlyWhenTheDrawIsAMultipleOfTheChance)
{
    const unsigned seed = 4711;
    std::srand(seed);
    BicycleProbe bicycle;
    // At most 100 decisions and five turns of two draws each are read, 110 in all, so 400 values
    // are ample.
    const auto replay = drawsAfterSeed(seed, 400); //< Re-seeds after the construction's draws.

    size_t next = 0;
    int turnsLeft = 4;
    int turns = 0;
    for (int step = 0; step < 100; ++step)
    {
        SCOPED_TRACE(step);
        // Kept to show that a step without a turn leaves the direction untouched.
        const Vector2D before = bicycle.m_direction;
        bicycle.update();
        bool expectTurn = false;
        // The index advances only while turns are left, because update() makes no draw after that.
        if (turnsLeft >= 0)
            expectTurn = replay[next++] % 7 == 0;
        ASSERT_EQ(bicycle.m_turned, expectTurn);
        if (expectTurn)
        {
            // next already points past the decision draw, so it finds y here and x one further on.
            const Vector2D direction = trajectoryFrom(replay[next], replay[next + 1]);
            next += 2;
            --turnsLeft;
            ++turns;
            ASSERT_EQ(bicycle.m_direction.x, direction.x);
            ASSERT_EQ(bicycle.m_direction.y, direction.y);
        }
        else
        {
            ASSERT_EQ(bicycle.m_direction.x, before.x);
            ASSERT_EQ(bicycle.m_direction.y, before.y);
        }
        ASSERT_EQ(bicycle.m_turnsLeft, turnsLeft);
    }
    EXPECT_EQ(turns, 5) << "100 steps at one in seven use up all the turns with this seed";
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
