#pragma once

// Hands out new synthetic objects, each from one of its factories chosen at random.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "objects/abstract_object.h"

namespace nx::vms_server_plugins::analytics::stub {

class RandomObjectGenerator
{
public:
    using Factory = std::function<std::unique_ptr<AbstractObject>()>;

    RandomObjectGenerator() = default;

    /** Adds a factory; an empty callable is reported through the non-fatal assertion and left out. */
    void addFactory(Factory factory);

    /** A new object from a randomly chosen factory; null when there is no factory. */
    std::unique_ptr<AbstractObject> generate() const;

private:
    mutable std::mutex m_mutex;
    std::vector<Factory> m_factories;
};

} // namespace nx::vms_server_plugins::analytics::stub
