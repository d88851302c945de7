#pragma once

// The address of an AI server as the VMS user types it on the engine settings page, and the
// forms the plug-in makes of it for its two roads: the stream connection and REST.

#include <string>

namespace nx::vms_server_plugins::analytics::stub {

/**
 * The REST base of a server: "http://", the address and ":" with the web port. An IPv6 address
 * goes in brackets whether it was typed with them or not ("::1" and "[::1]" both give
 * "http://[::1]:8080"); a user-information part ("user:password@") stays in front of the host,
 * where libcurl takes it.
 */
std::string restBaseUrl(const std::string& address, int webPort);

/**
 * The host that the stream connection resolves: the address as typed, without the brackets of
 * an IPv6 address ("[::1]" gives "::1"), which the resolver does not take.
 */
std::string streamHost(const std::string& address);

} // namespace nx::vms_server_plugins::analytics::stub
