// Compiled into each plug-in library: the exports that the VMS reads besides the entry point.

#include <nx/sdk/lib_context.h>
#include <nx/sdk/values.h>

extern "C" {

NX_PLUGIN_API nx::sdk::LibContext* nxLibContext()
{
    static nx::sdk::LibContext* const context =
        []()
        {
            // Never destroyed: the library's threads may outlive the process's exit handlers.
            auto* c = new nx::sdk::LibContext();
            c->setLiveObjectCounter([]() { return nx::sdk::detail::liveRefCountables().load(); });
            return c;
        }();
    return context;
}

NX_PLUGIN_API const char* nxSdkVersion()
{
    return "6.0.0 R7";
}

NX_PLUGIN_API void nxSetUnitTestOptions(const nx::sdk::IStringMap* options)
{
    nxLibContext()->setUnitTestOptions(nx::sdk::toStdMap(options));
}

}
