#pragma once

// Bicycles: objects that now and then turn onto a new random direction, a few times in their
// life, and carry a bicycle type and a wheel size.

#include "objects/abstract_object.h"

namespace nx::vms_server_plugins::analytics::stub {

class Bicycle: public AbstractObject
{
public:
    /** Draws "Type" and then "Wheel Size" before the draws of every object. */
    Bicycle();

    /**
     * While turns are left, turns onto a new random direction on about one call in
     * m_turnChance; then moves one step along the direction.
     */
    void update() override;

protected:
    int m_turnChance = 7;
    int m_turnsLeft = 4; //< Counts down to -1, so a bicycle turns at most five times.
    bool m_turned = false; //< Whether the last update() changed the direction.
};

} // namespace nx::vms_server_plugins::analytics::stub
