#pragma once

// How a communication thread picks the AI server of its next connection attempt.

#include <set>
#include <string>

namespace nx::vms_server_plugins::analytics::stub {

/**
 * The servers that the next pass may choose: the usable ones minus those left out after a
 * failure. When that leaves none, the exclusion set is cleared and every usable server is a
 * candidate again.
 */
std::set<int> candidateServers(const std::set<int>& usable, std::set<int>& exclusion);

/**
 * The slot index (0 to 3) that a "va.server.selected" value pins ("Server 1" to "Server 4": the
 * eighth character is the digit), or -1 for an automatic choice ("Auto", anything else).
 */
int pinnedServerIndex(const std::string& selection);

} // namespace nx::vms_server_plugins::analytics::stub
