/*
 * Narrows the AI server slots to those worth trying and reads a pinned slot from a setting's text;
 * the caller owns the exclusion set, which may be emptied here.
 */
#include "device_agent/server_choice.h"

namespace nx::vms_server_plugins::analytics::stub {

std::set<int> candidateServers(const std::set<int>& usable, std::set<int>& exclusion)
{
    std::set<int> candidates;
    for (const int index: usable)
    {
        if (!exclusion.count(index))
            candidates.insert(index);
    }
    if (candidates.empty())
    {
        // Every usable server failed once: start over with all of them.
        exclusion.clear();
        candidates = usable;
    }
    return candidates;
}

int pinnedServerIndex(const std::string& selection)
{
    // Position 7 exists only from eight characters on; "Server 3" has '3' there and gives 2.
    if (selection.size() < 8)
        return -1;
    const char digit = selection[7];
    if (digit < '1' || digit > '4')
        return -1;
    return digit - '1';
}

} // namespace nx::vms_server_plugins::analytics::stub
