/*
 * Checks cars and trucks through one shared list of kinds, so that both go through the same tests
 * of tables, attributes and random draws. Vehicles are built from the std::rand sequence, and the
 * tests seed it to predict which values an object receives and how many draws it uses up. The
 * order of seeding, construction and checking therefore matters: an extra draw in between shifts
 * each later value. Movement is checked separately, through a subclass that opens up the inherited
 * motion fields.
 */
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "objects/object_test_support.h"
#include "objects/random.h"
#include "objects/vehicles.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using test::AssertionCapture;
using test::drawsAfterSeed;
using test::nextDrawIs;

// The using-declarations make inherited members public without adding state or behaviour, so a
// probe moves exactly as its base does. They compile only while Base can access these members, so
// they must not become private further up.
template<class Base>
class Probe: public Base
{
public:
    using Base::m_direction;
    using Base::m_position;
    using Base::m_speed;
};

struct VehicleKind
{
    const char* name;
    // Returns the base type, which keeps the shared tests to the interface that both kinds have.
    std::function<std::unique_ptr<AbstractObject>()> make;
    std::function<const VehicleTable&()> table;
    std::string typeId;
    // Adding, removing or reordering brands means updating these counts too.
    std::vector<size_t> modelCounts; //< In the table's iteration order.
};

const std::vector<VehicleKind>& vehicleKinds()
{
    // Built once on the first call and kept until the program ends, so the returned reference
    // stays valid.
    static const std::vector<VehicleKind> kKinds = {
        {"car", [] { return std::make_unique<Car>(); }, carTable, "nx.stub.car",
            {2, 3, 3, 3, 4, 5, 3}},
        {"truck", [] { return std::make_unique<Truck>(); }, truckTable, "nx.stub.truck",
            {1, 2, 3, 1, 2, 2, 2}},
    };
    return kKinds;
}

std::string nameOf(const nx::sdk::Ptr<nx::sdk::Attribute>& attribute)
{
    // Converting to std::string makes EXPECT_EQ compare the text; two C strings would be compared
    // by address.
    return attribute->name();
}

TEST(Vehicles, TablesHaveSevenBrandsWithTheirModelCounts)
{
    for (const auto& kind: vehicleKinds())
    {
        SCOPED_TRACE(kind.name);
        std::vector<size_t> counts;
        for (const auto& [brand, models]: kind.table())
        {
            EXPECT_FALSE(brand.empty());
            counts.push_back(models.size());
            // A set drops duplicates, so its size matches the list's only when each model is
            // unique.
            EXPECT_EQ(std::set<std::string>(models.begin(), models.end()).size(), models.size())
                << brand << " lists a model twice";
        }
        // Comparing whole vectors also checks the number of brands, seven for each kind.
        EXPECT_EQ(counts, kind.modelCounts);
    }
}

TEST(Vehicles, HaveBrandModelOfThatBrandAndColour)
{
    const auto& colors = test::expectedColors();
    // The fixed seed makes the coverage check after the loop repeatable. Trucks continue the
    // sequence where the cars left it.
    std::srand(8080);
    for (const auto& kind: vehicleKinds())
    {
        SCOPED_TRACE(kind.name);
        std::set<std::string> brands;
        for (int i = 0; i < 300; ++i)
        {
            const auto object = kind.make();
            EXPECT_EQ(object->typeId(), kind.typeId);
            const AttributeList attributes = object->attributes();
            // This has to stop the test on failure, because the elements are indexed right after
            // it.
            ASSERT_EQ(attributes.size(), 3U);
            EXPECT_EQ(nameOf(attributes[0]), "Brand");
            EXPECT_EQ(nameOf(attributes[1]), "Model");
            EXPECT_EQ(nameOf(attributes[2]), "Color");
            for (const auto& attribute: attributes)
            {
                EXPECT_EQ(attribute->type(), nx::sdk::IAttribute::Type::string);
                EXPECT_EQ(attribute->confidence(), 1.0F);
            }

            const std::string brand = attributes[0]->value();
            // The iterator is compared with end() from a second table() call, which is valid only
            // because both calls refer to the same table object.
            const auto found = kind.table().find(brand);
            ASSERT_NE(found, kind.table().end()) << "unknown brand " << brand;
            const std::string model = attributes[1]->value();
            EXPECT_NE(std::find(found->second.begin(), found->second.end(), model),
                found->second.end()) << model << " is not a model of " << brand;
            const std::string color = attributes[2]->value();
            EXPECT_NE(std::find(colors.begin(), colors.end(), color), colors.end()) << color;
            brands.insert(brand);
        }
        EXPECT_EQ(brands.size(), kind.table().size()) << "every brand is drawn now and then";
    }
}

TEST(Vehicles, AttributeDrawsComeBeforeTheObjectDraws)
{
    const auto& colors = test::expectedColors();
    for (const auto& kind: vehicleKinds())
    {
        for (const unsigned seed: {11U, 4096U})
        {
            SCOPED_TRACE(testing::Message() << kind.name << ", seed " << seed);
            // Draws 0 to 2 choose the attributes, 3 to 6 set position and size, 7 to 9 are used by
            // the object but not compared, and 10 must still be unused. No srand follows, so the
            // helper has to leave the generator freshly seeded.
            const auto d = drawsAfterSeed(seed, 11);
            const auto object = kind.make();

            auto brand = kind.table().begin();
            // With seven brands, a draw of 16 selects index 16 % 7 = 2 in iteration order.
            std::advance(brand, d[0] % (int) kind.table().size());
            const auto attributes = object->attributes();
            ASSERT_EQ(attributes.size(), 3U);
            EXPECT_EQ(std::string(attributes[0]->value()), brand->first);
            EXPECT_EQ(std::string(attributes[1]->value()),
                brand->second[(size_t) (d[1] % (int) brand->second.size())]);
            EXPECT_EQ(std::string(attributes[2]->value()), colors[(size_t) (d[2] % 12)]);

            // The order is part of the check: y is drawn before x, and height before width.
            // Swapping two draws in the constructor would fail here even though the ranges are
            // equal.
            EXPECT_EQ(object->position().y, randomFloatFrom(d[3], 0.0F, 1.0F));
            EXPECT_EQ(object->position().x, randomFloatFrom(d[4], 0.0F, 1.0F));
            EXPECT_EQ(object->size().height, randomFloatFrom(d[5], 0.1F, 0.4F));
            EXPECT_EQ(object->size().width, randomFloatFrom(d[6], 0.1F, 0.4F));
            EXPECT_EQ(std::rand(), d[10]) << "three attribute draws and seven object draws";
        }
    }
}

TEST(Vehicles, BrokenTableIsReportedAndGivesNoAttributes)
{
    // The draw count shows where the attempt stops: an empty table fails before any draw, while a
    // brand without models is found only after one draw has picked it.
    struct Case { const char* label; VehicleTable table; int draws; };
    const Case cases[] = {
        {"no brands", {}, 0},
        {"brand without models", {{"Lonely", {}}}, 1},
    };
    for (const auto& c: cases)
    {
        SCOPED_TRACE(c.label);
        const unsigned seed = 5;
        std::srand(seed);
        // Must exist before makeAttributes runs, so that the assertion's text is captured.
        AssertionCapture capture;
        EXPECT_TRUE(makeAttributes(c.table).empty());
        EXPECT_NE(capture.text().find("ASSERTION FAILED"), std::string::npos);
        EXPECT_TRUE(nextDrawIs(seed, c.draws));
    }
}

TEST(Vehicles, MoveStraightBySpeedAlongDirectionWithoutDrawing)
{
    std::srand(1001);
    Probe<Car> car;
    Probe<Truck> truck;

    // Generic because the two probes are different types. A failed ASSERT leaves only this lambda,
    // so the truck is still checked after a car fails.
    const auto check = [](auto& vehicle)
    {
        const Vector2D direction = vehicle.m_direction;
        Vector2D expected = vehicle.position();
        const unsigned seed = 1002;
        // Seeding again after construction makes the later draw check count the updates alone.
        std::srand(seed);
        for (int step = 0; step < 20; ++step)
        {
            vehicle.update();
            // Adds step by step instead of multiplying by the step count, because exact equality
            // needs the same sequence of float roundings as update().
            expected += direction * vehicle.m_speed;
            ASSERT_EQ(vehicle.position().x, expected.x) << "step " << step;
            ASSERT_EQ(vehicle.position().y, expected.y) << "step " << step;
        }
        EXPECT_EQ(vehicle.m_direction.x, direction.x);
        EXPECT_EQ(vehicle.m_direction.y, direction.y);
        EXPECT_TRUE(nextDrawIs(seed, 0)) << "a vehicle's step draws nothing";
    };
    check(car);
    check(truck);
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
