#pragma once

// Random values of the synthetic objects. Every value comes from the process-wide rand(), which
// this code never seeds, so a caller that seeds it gets the same objects again.

#include <string>

#include "objects/vector2d.h"

namespace nx::vms_server_plugins::analytics::stub {

/**
 * Maps one value of rand() onto [min, max] in single precision; needs min < max. The largest
 * few values of rand() become 2^31 as floats and so give max itself.
 */
float randomFloatFrom(int randValue, float min, float max);

/**
 * A random float between min and max, from one rand() draw. When min < max does not hold, the
 * failure is reported through the non-fatal assertion, nothing is drawn and a quiet NaN is
 * returned.
 */
float randomFloat(float min, float max);

/** A random direction of about unit length; its y is drawn before its x. */
Vector2D randomTrajectory();

/** One of the twelve colour names, from one rand() draw. */
std::string randomColor();

} // namespace nx::vms_server_plugins::analytics::stub
