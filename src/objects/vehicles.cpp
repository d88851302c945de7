/*
 * Holds the brand and model tables and makes cars and trucks from them. Each constructor passes
 * its own table to makeAttributes(), whose draws are finished before the base constructor draws
 * position, size, speed and direction.
 */
#include "objects/vehicles.h"

#include <cstdlib>
#include <iterator>

#include <nx/kit/debug.h>

#include "objects/random.h"

namespace nx::vms_server_plugins::analytics::stub {

const VehicleTable& carTable()
{
    static const VehicleTable kCars = {
        {"Aldova", {"Vento", "Sola"}},
        {"Brenmark", {"Citadin", "Tourer", "Estate"}},
        {"Corvane", {"C3", "C5", "C7"}},
        {"Dunmere", {"Harbour", "Ridge", "Meadow"}},
        {"Estaro", {"Nova", "Lumo", "Aria", "Vela"}},
        {"Falkrest", {"F1", "F2", "F3", "F4 Sport", "F5 Grand"}},
        {"Gallion", {"Spark", "Drift", "Crest"}},
    };
    return kCars;
}

const VehicleTable& truckTable()
{
    static const VehicleTable kTrucks = {
        {"Hadrow", {"H40"}},
        {"Ironbay", {"Longhaul", "Citydrop"}},
        {"Juntar", {"J10", "J20", "J30"}},
        {"Korvik", {"Titan"}},
        {"Lodestar", {"Tipper", "Tanker"}},
        {"Marrick", {"M-Cargo", "M-Flat"}},
        {"Northam", {"Pathfinder", "Roadmaster"}},
    };
    return kTrucks;
}

AttributeList makeAttributes(const VehicleTable& table)
{
    // rand() % 0 would be undefined; a broken table gives no attributes instead.
    if (!NX_KIT_ASSERT(!table.empty()))
        return {};

    // The map iterates in key order, so the pick follows the sorted brand names, not the order in
    // which the table is written. Among the cars, a draw of 9 leaves 2 and gives "Corvane"; a
    // model draw of 4 then leaves 1 and gives "C5".
    auto brand = table.begin();
    std::advance(brand, std::rand() % (int) table.size());
    const std::vector<std::string>& models = brand->second;
    // Checked before the model draw, which would otherwise divide by zero; the brand draw is
    // already spent.
    if (!NX_KIT_ASSERT(!models.empty(), "brand " + brand->first))
        return {};

    const std::string& model = models[(size_t) (std::rand() % (int) models.size())];
    const std::string color = randomColor();

    AttributeList attributes;
    attributes.push_back(makeTextAttribute("Brand", brand->first));
    attributes.push_back(makeTextAttribute("Model", model));
    attributes.push_back(makeTextAttribute("Color", color));
    return attributes;
}

void Vehicle::update()
{
    // Nothing here stops at the frame's edge; inBounds() tells when the box has crossed it.
    m_position += m_direction * m_speed;
}

Car::Car(): Vehicle(kDemoCarObjectType, makeAttributes(carTable()))
{
}

Truck::Truck(): Vehicle(kDemoTruckObjectType, makeAttributes(truckTable()))
{
}

} // namespace nx::vms_server_plugins::analytics::stub
