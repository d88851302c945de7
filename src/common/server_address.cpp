#include "common/server_address.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

bool isBracketed(const std::string& host)
{
    return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

} // namespace

std::string restBaseUrl(const std::string& address, int webPort)
{
    // A password may hold '@' itself: the host begins after the last one.
    const size_t at = address.rfind('@');
    const size_t hostBegin = at == std::string::npos ? 0 : at + 1;
    const std::string userInfo = address.substr(0, hostBegin);
    std::string host = address.substr(hostBegin);
    // Only an IPv6 address holds a colon: a port is never part of the address.
    if (host.find(':') != std::string::npos && !isBracketed(host))
        host = "[" + host + "]";
    return "http://" + userInfo + host + ":" + std::to_string(webPort);
}

std::string streamHost(const std::string& address)
{
    if (isBracketed(address))
        return address.substr(1, address.size() - 2);
    return address;
}

} // namespace nx::vms_server_plugins::analytics::stub
