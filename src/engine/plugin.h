#pragma once

#include <string>

#include <nx/sdk/analytics/helpers.h>

namespace nx::vms_server_plugins::analytics::stub {

/** The object that the VMS obtains from the library; it makes one engine per request. */
class Plugin: public nx::sdk::analytics::Plugin
{
public:
    ~Plugin() override;

protected:
    nx::sdk::Result<nx::sdk::analytics::IEngine*> doObtainEngine() override;
    std::string manifestString() const override;
};

} // namespace nx::vms_server_plugins::analytics::stub
