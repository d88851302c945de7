/*
 * Checks that the generator picks one of its registered factories with a single rand() draw and
 * passes on what that factory returns. The draw modulo the number of factories is the index in
 * order of registration, and the chosen factory may then make draws of its own. Most tests replay
 * a seed to predict the choices; the last one calls the generator from several threads and relies
 * on counts instead, since the interleaving is not fixed.
 */
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "objects/bicycle.h"
#include "objects/object_test_support.h"
#include "objects/random_object_generator.h"
#include "objects/vehicles.h"

namespace nx::vms_server_plugins::analytics::stub {
namespace {

using test::AssertionCapture;
using test::drawsAfterSeed;
using test::nextDrawIs;

TEST(RandomObjectGenerator, WithoutFactoriesGivesNothingAndDrawsNothing)
{
    const RandomObjectGenerator generator;
    const unsigned seed = 8;
    std::srand(seed);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(generator.generate(), nullptr);
    // Zero draws consumed: with no factories there is nothing to choose, so the sequence must
    // still be at its start.
    EXPECT_TRUE(nextDrawIs(seed, 0));
}

TEST(RandomObjectGenerator, EmptyCallableIsReportedAndLeftOut)
{
    RandomObjectGenerator generator;
    // Must exist before addFactory is called, so that the assertion text goes into the string and
    // can be searched.
    AssertionCapture capture;
    generator.addFactory(RandomObjectGenerator::Factory());
    EXPECT_NE(capture.text().find("ASSERTION FAILED"), std::string::npos);
    // Still null because the empty callable was not stored; calling an empty std::function would
    // throw std::bad_function_call.
    EXPECT_EQ(generator.generate(), nullptr);
}

TEST(RandomObjectGenerator, CallsTheFactoryAtTheDrawModuloTheirNumber)
{
    // Factories that make nothing draw nothing, so every draw is the generator's choice.
    RandomObjectGenerator generator;
    std::vector<int> calls;
    for (int index = 0; index < 3; ++index)
    {
        // index is captured by value so that each factory keeps its own number, while calls is
        // shared by reference.
        generator.addFactory(
            [&calls, index]() -> std::unique_ptr<AbstractObject>
            {
                calls.push_back(index);
                return nullptr;
            });
    }

    const auto d = drawsAfterSeed(31, 60);
    for (int i = 0; i < 60; ++i)
        generator.generate();
    ASSERT_EQ(calls.size(), 60U);
    std::vector<bool> used(3, false);
    for (size_t i = 0; i < calls.size(); ++i)
    {
        EXPECT_EQ(calls[i], d[i] % 3) << "call " << i;
        used[(size_t) calls[i]] = true;
    }
    EXPECT_EQ(used, std::vector<bool>(3, true));
}

TEST(RandomObjectGenerator, ReturnsTheObjectThatTheFactoryMade)
{
    RandomObjectGenerator generator;
    generator.addFactory([] { return std::make_unique<Car>(); });
    generator.addFactory([] { return std::make_unique<Truck>(); });
    generator.addFactory([] { return std::make_unique<Bicycle>(); });

    const char* const kTypes[] = {"nx.stub.car", "nx.stub.truck", "nx.stub.bicycle"};
    // Draws each constructor consumes, in the order of kTypes. A bicycle's nine are two attributes
    // and seven common fields.
    const int kDrawsPerObject[] = {10, 10, 9};
    const unsigned seed = 77;
    const auto d = drawsAfterSeed(seed, 400);
    size_t next = 0;
    for (int i = 0; i < 30; ++i)
    {
        const int expected = d[next] % 3;
        const auto object = generator.generate();
        ASSERT_NE(object, nullptr);
        EXPECT_EQ(object->typeId(), kTypes[expected]) << "object " << i;
        // Skips the choice and the object's own draws to reach the next choice. After a bicycle at
        // index 0, the next one is at 10.
        next += 1 + (size_t) kDrawsPerObject[expected];
    }
    EXPECT_TRUE(nextDrawIs(seed, (int) next)) << "the choice is the only extra draw";
}

TEST(RandomObjectGenerator, ServesConcurrentCallersOneAtATime)
{
    // The factories keep plain counters: only the generator's lock keeps them right.
    RandomObjectGenerator generator;
    int cars = 0;
    int bicycles = 0;
    generator.addFactory([&cars] { ++cars; return std::make_unique<Car>(); });
    generator.addFactory([&bicycles] { ++bicycles; return std::make_unique<Bicycle>(); });

    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never reallocates.
    std::vector<int> made(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&generator, &made, t]
            {
                for (int i = 0; i < kPerThread; ++i)
                {
                    // A null result is not counted, so it would show up as a total below
                    // kPerThread.
                    if (auto object = generator.generate())
                    {
                        object->update();
                        ++made[(size_t) t];
                    }
                }
            });
    }
    // Every thread must be joined before the plain counters are read below.
    for (auto& thread: threads)
        thread.join();

    int total = 0;
    for (const int count: made)
    {
        EXPECT_EQ(count, kPerThread);
        total += count;
    }
    // A lost increment in either factory counter would make this sum differ from the number of
    // objects received.
    EXPECT_EQ(cars + bicycles, total);
    EXPECT_GT(cars, 0);
    EXPECT_GT(bicycles, 0);
}

} // namespace
} // namespace nx::vms_server_plugins::analytics::stub
