/*
 * Does the arithmetic on positions and directions. The binary operators copy the left operand and
 * apply the matching compound operator to the copy, so each formula stands in one place.
 */
#include "objects/vector2d.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace nx::vms_server_plugins::analytics::stub {

namespace {

/** Approximates 1 / sqrt(value): a bit-pattern first guess, refined by one Newton step. */
float fastInverseSquareRoot(float value)
{
    const uint32_t bits = std::bit_cast<uint32_t>(value);
    // Halving the bit pattern roughly halves the exponent, and the subtraction negates it. For 4
    // the guess is about 0.483, and the Newton step below lifts it to about 0.499, close to the
    // exact 0.5.
    float r = std::bit_cast<float>(uint32_t{0x5F3759DF} - (bits >> 1));
    r = (1.5F - ((value * 0.5F) * r) * r) * r;
    return r;
}

} // namespace

Vector2D& Vector2D::operator+=(const Vector2D& other)
{
    x += other.x;
    y += other.y;
    return *this;
}

Vector2D& Vector2D::operator-=(const Vector2D& other)
{
    x -= other.x;
    y -= other.y;
    return *this;
}

Vector2D& Vector2D::operator*=(float factor)
{
    x *= factor;
    y *= factor;
    return *this;
}

Vector2D& Vector2D::operator/=(float divisor)
{
    x /= divisor;
    y /= divisor;
    return *this;
}

Vector2D Vector2D::operator+(const Vector2D& other) const
{
    Vector2D result = *this;
    return result += other;
}

Vector2D Vector2D::operator-(const Vector2D& other) const
{
    Vector2D result = *this;
    return result -= other;
}

Vector2D Vector2D::operator*(float factor) const
{
    Vector2D result = *this;
    return result *= factor;
}

Vector2D Vector2D::operator/(float divisor) const
{
    Vector2D result = *this;
    return result /= divisor;
}

float Vector2D::magnitude() const
{
    return std::sqrt(x * x + y * y);
}

void Vector2D::normalize()
{
    // For a zero vector the approximation is large but finite, so the products below are 0; an
    // exact 1 / sqrt(0) would be infinite and turn them into NaN.
    const float r = fastInverseSquareRoot(x * x + y * y);
    x *= r;
    y *= r;
}

Vector2D Vector2D::normalized() const
{
    Vector2D result = *this;
    result.normalize();
    return result;
}

float Vector2D::dotProduct(const Vector2D& other) const
{
    return x * other.x + y * other.y;
}

} // namespace nx::vms_server_plugins::analytics::stub
