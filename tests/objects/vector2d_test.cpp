/*
 * Pins down the arithmetic of a two-component float vector, above all its approximate
 * normalization, which leaves vectors slightly shorter than 1. Normalized results are checked
 * against fixed numbers and then against bounds over a sweep of directions and lengths. The other
 * operations are compared with exact equality, which works because their inputs and results are
 * small binary fractions that float holds without rounding. The tests share no state and can run
 * in any order.
 */
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "objects/vector2d.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

struct NormalizeCase
{
    Vector2D input;
    Vector2D expected;
};

// The shortfall depends on the length: 5 and 10 both give a factor of 0.99845 (0.6 * 0.99845 =
// 0.59907), while 1 and 2 give 0.99831.
TEST(Vector2D, NormalizedGivesTheFastInverseLengthResult)
{
    // The fast inverse length is slightly short of 1; these are its exact values to 5 digits.
    const NormalizeCase cases[] = {
        {{3.0F, 4.0F}, {0.59907F, 0.79876F}},
        {{1.0F, 0.0F}, {0.99831F, 0.0F}},
        {{0.0F, -2.0F}, {0.0F, -0.99831F}},
        {{-6.0F, -8.0F}, {-0.59907F, -0.79876F}},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(testing::Message() << "(" << c.input.x << ", " << c.input.y << ")");
        const Vector2D result = c.input.normalized();
        // The tolerance is tight enough to reject a true normalization: 0.6 differs from 0.59907
        // by 0.00093, far more than 0.00001.
        EXPECT_NEAR(result.x, c.expected.x, 1e-5);
        EXPECT_NEAR(result.y, c.expected.y, 1e-5);
    }
}

TEST(Vector2D, ZeroVectorStaysExactlyZero)
{
    // A division by the zero length would give NaN, which compares unequal to everything and so
    // fails these checks.
    const Vector2D result = Vector2D(0.0F, 0.0F).normalized();
    EXPECT_EQ(result.x, 0.0F);
    EXPECT_EQ(result.y, 0.0F);

    Vector2D inPlace(0.0F, 0.0F);
    inPlace.normalize();
    EXPECT_EQ(inPlace.x, 0.0F);
    EXPECT_EQ(inPlace.y, 0.0F);
}

TEST(Vector2D, NormalizedLengthIsWithinTheNewtonStepError)
{
    // One Newton step leaves the length at most about 0.2 % short, whatever the direction and
    // the length of the input; without the step it would be off by several percent.
    for (int angleStep = 0; angleStep < 64; ++angleStep)
    {
        // 64 steps of pi/32 go once round the circle; the last is 63 * pi/32, so no direction
        // repeats.
        const float angle = (float) angleStep * (float) std::numbers::pi / 32.0F;
        for (const float length: {1e-3F, 0.37F, 1.0F, 1.5F, 42.0F, 1e3F})
        {
            const Vector2D v(length * std::cos(angle), length * std::sin(angle));
            const float magnitude = v.normalized().magnitude();
            EXPECT_GE(magnitude, 0.998F) << "angle " << angle << ", length " << length;
            // The small allowance above 1 is for float rounding in the products and in
            // magnitude().
            EXPECT_LE(magnitude, 1.0F + 1e-6F) << "angle " << angle << ", length " << length;
        }
    }
}

TEST(Vector2D, NormalizeChangesInPlaceAndNormalizedLeavesTheVector)
{
    const Vector2D original(3.0F, 4.0F);
    const Vector2D copy = original.normalized();
    EXPECT_EQ(original.x, 3.0F);
    EXPECT_EQ(original.y, 4.0F);

    Vector2D inPlace(3.0F, 4.0F);
    inPlace.normalize();
    // Exact equality requires both forms to round identically, not just to agree closely.
    EXPECT_EQ(inPlace.x, copy.x);
    EXPECT_EQ(inPlace.y, copy.y);
}

TEST(Vector2D, MagnitudeAndDotProduct)
{
    EXPECT_EQ(Vector2D(3.0F, 4.0F).magnitude(), 5.0F);
    EXPECT_EQ(Vector2D(-3.0F, -4.0F).magnitude(), 5.0F);
    EXPECT_EQ(Vector2D(0.0F, 0.0F).magnitude(), 0.0F);
    EXPECT_EQ(Vector2D(1.5F, -2.0F).dotProduct(Vector2D(4.0F, 0.5F)), 5.0F);
    EXPECT_EQ(Vector2D(1.0F, 0.0F).dotProduct(Vector2D(0.0F, 1.0F)), 0.0F);
}

TEST(Vector2D, ArithmeticIsComponentWise)
{
    const Vector2D a(1.5F, -2.0F);
    const Vector2D b(0.25F, 4.0F);

    const Vector2D sum = a + b;
    EXPECT_EQ(sum.x, 1.75F);
    EXPECT_EQ(sum.y, 2.0F);
    const Vector2D difference = a - b;
    EXPECT_EQ(difference.x, 1.25F);
    EXPECT_EQ(difference.y, -6.0F);
    const Vector2D product = a * 2.0F;
    EXPECT_EQ(product.x, 3.0F);
    EXPECT_EQ(product.y, -4.0F);
    const Vector2D quotient = a / 4.0F;
    EXPECT_EQ(quotient.x, 0.375F);
    EXPECT_EQ(quotient.y, -0.5F);

    // The operands of the non-compound operators are left alone.
    EXPECT_EQ(a.x, 1.5F);
    EXPECT_EQ(a.y, -2.0F);
}

TEST(Vector2D, CompoundOperatorsChangeAndReturnTheVectorItself)
{
    Vector2D v(1.0F, 2.0F);
    // Comparing addresses proves that the operator returns the vector itself; a returned copy
    // would have equal components but another address.
    EXPECT_EQ(&(v += Vector2D(0.5F, 0.5F)), &v);
    EXPECT_EQ(v.x, 1.5F);
    EXPECT_EQ(v.y, 2.5F);
    EXPECT_EQ(&(v -= Vector2D(1.0F, 0.5F)), &v);
    EXPECT_EQ(v.x, 0.5F);
    EXPECT_EQ(v.y, 2.0F);
    EXPECT_EQ(&(v *= 4.0F), &v);
    EXPECT_EQ(v.x, 2.0F);
    EXPECT_EQ(v.y, 8.0F);
    EXPECT_EQ(&(v /= 8.0F), &v);
    EXPECT_EQ(v.x, 0.25F);
    EXPECT_EQ(v.y, 1.0F);

    // Chained: both steps apply to the same vector.
    (v += Vector2D(0.75F, 1.0F)) *= 2.0F;
    // From (0.25, 1), the sum is (1, 2) and the doubling gives (2, 4); had += returned a copy, v
    // would have stayed at (1, 2).
    EXPECT_EQ(v.x, 2.0F);
    EXPECT_EQ(v.y, 4.0F);
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
