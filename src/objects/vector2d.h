#pragma once

// Positions, directions and sizes of the synthetic objects, in the frame's normalised space
// (0 to 1 on both axes). All arithmetic is single precision.

namespace nx::vms_server_plugins::analytics::stub {

struct Vector2D
{
    float x = 0.0F;
    float y = 0.0F;

    Vector2D() = default;
    Vector2D(float x, float y): x(x), y(y) {}

    Vector2D& operator+=(const Vector2D& other);
    Vector2D& operator-=(const Vector2D& other);
    Vector2D& operator*=(float factor);
    Vector2D& operator/=(float divisor);

    Vector2D operator+(const Vector2D& other) const;
    Vector2D operator-(const Vector2D& other) const;
    Vector2D operator*(float factor) const;
    Vector2D operator/(float divisor) const;

    float magnitude() const;

    /**
     * Scales the vector in place to about unit length, using the fast inverse square root with
     * one Newton step: the length is off by up to about 0.2 %, and a zero vector stays zero.
     */
    void normalize();

    /** The same as normalize(), as a new vector; this one is left unchanged. */
    Vector2D normalized() const;

    float dotProduct(const Vector2D& other) const;
};

struct Size
{
    float width = 0.0F;
    float height = 0.0F;

    Size() = default;
    Size(float width, float height): width(width), height(height) {}
};

} // namespace nx::vms_server_plugins::analytics::stub
