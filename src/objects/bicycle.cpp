/*
 * Builds the two random attributes of a bicycle and moves it step by step. The attributes are an
 * argument to the base constructor, so their draws come before those for position and motion.
 */
#include "objects/bicycle.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "objects/random.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

AttributeList makeBicycleAttributes()
{
    static const std::vector<std::string> kBikeTypes = {
        "Mountain Bike", "Road Bike", "Fixie", "BMX"};
    static const std::vector<std::string> kWheelSizes = {"20", "24", "26", "27.5", "29"};

    // Named draws: the type comes before the wheel size.
    const std::string& type = kBikeTypes[(size_t) (std::rand() % (int) kBikeTypes.size())];
    const std::string& wheelSize =
        kWheelSizes[(size_t) (std::rand() % (int) kWheelSizes.size())];

    AttributeList attributes;
    attributes.push_back(makeTextAttribute("Type", type));
    attributes.push_back(makeTextAttribute("Wheel Size", wheelSize));
    return attributes;
}

} // namespace

Bicycle::Bicycle(): AbstractObject(kDemoBicycleObjectType, makeBicycleAttributes())
{
}

void Bicycle::update()
{
    // No draw at all once the turns are used up.
    if (m_turnsLeft >= 0 && std::rand() % m_turnChance == 0)
    {
        --m_turnsLeft;
        m_turned = true;
        // A turn costs two more draws on top of the one in the test, so the rand() sequence
        // advances unevenly between steps.
        m_direction = randomTrajectory();
    }
    else
    {
        m_turned = false;
    }
    // A new direction already applies to this step.
    m_position += m_direction * m_speed;
}

} // namespace nx::vms_server_plugins::analytics::stub
