// Compiled into each plug-in library: the exports that the VMS reads besides the entry point.

#include <nx/sdk/lib_context.h>
#include <nx/sdk/values.h>

extern "C" {

NX_PLUGIN_API nx::sdk::LibContext* nxLibContext()
{
    // Freed with the library: only the VMS asks for it, and the library's own threads have
    // ended before its unloading frees anything.
    static nx::sdk::LibContext context =
        []()
        {
            nx::sdk::LibContext c;
            c.setLiveObjectCounter([]() { return nx::sdk::detail::liveRefCountables().load(); });
            return c;
        }();
    return &context;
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
