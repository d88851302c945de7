#include "objects/random_object_generator.h"

#include <cstdlib>
#include <utility>

#include <nx/kit/debug.h>

namespace nx::vms_server_plugins::analytics::stub {

void RandomObjectGenerator::addFactory(Factory factory)
{
    // An empty callable would throw from generate() long after the mistake was made.
    if (!NX_KIT_ASSERT((bool) factory))
        return;
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_factories.push_back(std::move(factory));
}

std::unique_ptr<AbstractObject> RandomObjectGenerator::generate() const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    if (m_factories.empty())
        return nullptr;
    return m_factories[(size_t) (std::rand() % (int) m_factories.size())]();
}

} // namespace nx::vms_server_plugins::analytics::stub
