/*
 * Pins down how single rand() values become floats, directions and colours. randomFloatFrom is
 * tested first against fixed numbers, and then serves as the reference for the functions that draw
 * for themselves. Those are compared with values recorded from the same seed, which also shows how
 * many draws they consume and in which order.
 */
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "objects/object_test_support.h"
#include "objects/random.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using test::AssertionCapture;
using test::drawsAfterSeed;
using test::nextDrawIs;

// A raw rand() value with the range it is mapped onto and the exact float that must result.
struct MappingCase
{
    int randValue;
    float min;
    float max;
    float expected;
};

TEST(RandomFloat, MapsOneRandValueOntoTheRange)
{
    // The value is scaled by 2^31 and stretched over the range: 1073741824 is half of that, giving
    // 0.5 on [0, 1] and -1 + 0.5 * 2 = 0 on [-1, 1].
    const MappingCase cases[] = {
        {1073741824, 0.0F, 1.0F, 0.5F},
        {1073741824, -1.0F, 1.0F, 0.0F},
        {0, 0.1F, 0.4F, 0.1F},
        {0, -1.0F, 1.0F, -1.0F},
        {536870912, 0.0F, 1.0F, 0.25F},
        // The largest values of rand() become 2^31 as floats and reach max itself.
        {RAND_MAX, 0.0F, 1.0F, 1.0F},
        {RAND_MAX, -1.0F, 1.0F, 1.0F},
        // Single precision all the way: a computation in double rounds these one step off.
        {29999974, 0.1F, 0.4F, 0x1.aac42p-4F},
        {59999947, 0.005F, 0.03F, 0x1.7574dp-8F},
        {179999839, -1.0F, 1.0F, -0x1.aa2b5cp-1F},
    };
    for (const auto& c: cases)
    {
        EXPECT_EQ(randomFloatFrom(c.randValue, c.min, c.max), c.expected)
            << c.randValue << " onto [" << c.min << ", " << c.max << "]";
    }
}

TEST(RandomFloat, StaysWithinItsBounds)
{
    struct Range { float min; float max; };
    const Range ranges[] = {{0.0F, 1.0F}, {0.1F, 0.4F}, {0.005F, 0.03F}, {-1.0F, 1.0F}};
    std::srand(20240611);
    for (const auto& range: ranges)
    {
        // Each extreme starts at the opposite end, so the first value replaces both.
        float lowest = range.max;
        float highest = range.min;
        for (int i = 0; i < 5000; ++i)
        {
            const float value = randomFloat(range.min, range.max);
            ASSERT_GE(value, range.min);
            ASSERT_LE(value, range.max);
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
        }
        // The draws spread over the range instead of sticking to one end.
        const float span = range.max - range.min;
        // With 5000 draws, missing the lowest or highest hundredth of a range altogether is
        // practically impossible.
        EXPECT_LT(lowest, range.min + 0.01F * span);
        EXPECT_GT(highest, range.max - 0.01F * span);
    }
}

TEST(RandomFloat, UsesExactlyOneDraw)
{
    const unsigned seed = 7;
    const auto draws = drawsAfterSeed(seed, 2);
    EXPECT_EQ(randomFloat(0.1F, 0.4F), randomFloatFrom(draws[0], 0.1F, 0.4F));
    EXPECT_EQ(std::rand(), draws[1]);
}

TEST(RandomFloat, EmptyOrReversedRangeReportsAndGivesNaNWithoutDrawing)
{
    struct Range { float min; float max; };
    // Besides the empty and the reversed range, NaN at either end must be refused: any comparison
    // with NaN is false, so min < max fails.
    const Range ranges[] = {
        {1.0F, 1.0F},
        {2.0F, 1.0F},
        {std::nanf(""), 1.0F},
        {0.0F, std::nanf("")},
    };
    for (const auto& range: ranges)
    {
        SCOPED_TRACE(testing::Message() << "[" << range.min << ", " << range.max << "]");
        const unsigned seed = 99;
        std::srand(seed);
        // Created anew for each range, so a report from an earlier one cannot satisfy the search
        // below.
        AssertionCapture capture;
        EXPECT_TRUE(std::isnan(randomFloat(range.min, range.max)));
        EXPECT_NE(capture.text().find("min < max"), std::string::npos) << capture.text();
        // nextDrawIs consumes a value itself and seeds again, so it has to come after the call
        // under test.
        EXPECT_TRUE(nextDrawIs(seed, 0)) << "a failed call must not use up a draw";
    }
}

TEST(RandomTrajectory, DrawsYThenXAndNormalizes)
{
    for (const unsigned seed: {1U, 2U, 12345U})
    {
        SCOPED_TRACE(seed);
        const auto draws = drawsAfterSeed(seed, 3);
        // The first draw is y and the second x, the reverse of the constructor's parameters;
        // swapping them would mirror the direction across the diagonal.
        const Vector2D expected =
            Vector2D(randomFloatFrom(draws[1], -1, 1), randomFloatFrom(draws[0], -1, 1))
                .normalized();
        const Vector2D direction = randomTrajectory();
        EXPECT_EQ(direction.x, expected.x);
        EXPECT_EQ(direction.y, expected.y);
        EXPECT_EQ(std::rand(), draws[2]);
    }
}

TEST(RandomTrajectory, IsAboutUnitLengthAndPointsEveryWay)
{
    std::srand(4242);
    bool quadrants[2][2] = {};
    for (int i = 0; i < 1000; ++i)
    {
        const Vector2D direction = randomTrajectory();
        ASSERT_NEAR(direction.magnitude(), 1.0F, 0.002F);
        // Each comparison gives 0 or 1 as an index, so a direction of (-0.6, 0.8) marks
        // quadrants[0][1].
        quadrants[direction.x >= 0][direction.y >= 0] = true;
    }
    EXPECT_TRUE(quadrants[0][0] && quadrants[0][1] && quadrants[1][0] && quadrants[1][1]);
}

TEST(RandomColor, PicksTheColourAtTheDrawModuloTwelve)
{
    const auto& colors = test::expectedColors();
    const auto draws = drawsAfterSeed(31337, 600);
    std::set<std::string> seen;
    // The recorded draws and the live sequence advance together, one value per colour. A draw of
    // 25 gives 25 % 12 = 1, which is "Orange".
    for (const int draw: draws)
    {
        const std::string color = randomColor();
        ASSERT_EQ(color, colors[(size_t) (draw % 12)]);
        seen.insert(color);
    }
    // Each colour seen was already matched against the list, so equal sizes mean that all twelve
    // came up.
    EXPECT_EQ(seen.size(), colors.size());
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
