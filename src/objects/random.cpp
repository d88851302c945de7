/*
 * Turns rand() draws into the floats, directions and colour names of the synthetic objects.
 */
#include "objects/random.h"

#include <cstdlib>
#include <limits>
#include <vector>

#include <nx/kit/debug.h>

namespace nx::vms_server_plugins::analytics::stub {

float randomFloatFrom(int randValue, float min, float max)
{
    // For 0 to 1 the divisor is 2^31, so a draw of 2^30 gives 0.5; for -1 to 1 it is 2^30, and the
    // same draw gives 0.
    return min + (float) randValue / (2147483648.0F / (max - min));
}

float randomFloat(float min, float max)
{
    if (!NX_KIT_ASSERT(min < max))
        return std::numeric_limits<float>::quiet_NaN();
    return randomFloatFrom(std::rand(), min, max);
}

Vector2D randomTrajectory()
{
    // Named draws: the order of the two components must not depend on argument evaluation.
    const float y = randomFloat(-1.0F, 1.0F);
    const float x = randomFloat(-1.0F, 1.0F);
    return Vector2D(x, y).normalized();
}

std::string randomColor()
{
    static const std::vector<std::string> kColors = {
        "Red", "Orange", "Yellow", "Green", "Blue", "Indigo",
        "Violet", "Pink", "Purple", "White", "Black", "Grey",
    };
    // A draw of 14 leaves 2 and picks "Yellow".
    return kColors[(size_t) (std::rand() % (int) kColors.size())];
}

} // namespace nx::vms_server_plugins::analytics::stub
