#pragma once

// What a plug-in library exports besides its own entry point.

#include <map>
#include <string>

#include <nx/sdk/interfaces.h>

#define NX_PLUGIN_API __attribute__((visibility("default")))

namespace nx::sdk {

/** Per-library state that the VMS may inspect. */
class LibContext
{
public:
    /**
     * Reference-counted objects of the library that are still alive: zero once everything the
     * VMS released has been destroyed, including by the library's own threads. The counter is
     * the library's own function, so a host that asks gets the library's count, not its own.
     */
    int liveObjectCount() const { return m_liveObjectCount ? m_liveObjectCount() : 0; }
    void setLiveObjectCounter(int (*counter)()) { m_liveObjectCount = counter; }

    const char* name() const { return m_name; }
    void setName(const char* name) { m_name = name ? name : ""; }

    /** A copy of the options that a unit-test host passed in. */
    const std::map<std::string, std::string>& unitTestOptions() const { return m_unitTestOptions; }
    void setUnitTestOptions(std::map<std::string, std::string> options)
    {
        m_unitTestOptions = std::move(options);
    }

private:
    const char* m_name = "";
    int (*m_liveObjectCount)() = nullptr;
    std::map<std::string, std::string> m_unitTestOptions;
};

} // namespace nx::sdk

extern "C" {

NX_PLUGIN_API nx::sdk::LibContext* nxLibContext();
NX_PLUGIN_API const char* nxSdkVersion();
NX_PLUGIN_API void nxSetUnitTestOptions(const nx::sdk::IStringMap* options);

}
