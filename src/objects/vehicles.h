#pragma once

// Cars and trucks: objects that move straight and carry a brand, a model of that brand and a
// colour.

#include <map>
#include <string>
#include <vector>

#include "objects/abstract_object.h"

namespace nx::vms_server_plugins::analytics::stub {

/** Brand name -> the names of that brand's models. */
using VehicleTable = std::map<std::string, std::vector<std::string>>;

/** The brands and models of cars: 7 brands with 2, 3, 3, 3, 4, 5 and 3 models. */
const VehicleTable& carTable();

/** The brands and models of trucks: 7 brands with 1, 2, 3, 1, 2, 2 and 2 models. */
const VehicleTable& truckTable();

/**
 * "Brand", "Model" and "Color", drawn in that order: a brand of the table, one of its models and
 * a colour. A table without brands, or a brand without models, is reported through the non-fatal
 * assertion and gives no attributes.
 */
AttributeList makeAttributes(const VehicleTable& table);

class Vehicle: public AbstractObject
{
public:
    using AbstractObject::AbstractObject;

    /** Moves one step along the direction; vehicles never turn. */
    void update() override;
};

class Car: public Vehicle
{
public:
    Car();
};

class Truck: public Vehicle
{
public:
    Truck();
};

} // namespace nx::vms_server_plugins::analytics::stub
