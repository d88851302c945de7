// vms_host: loads the plug-in library as the VMS server does and drives it through the SDK
// interfaces along a scenario, writing what happens as JSON lines to the --out file.
//
//     vms_host --plugin PATH/TO/LIBRARY.so --scenario SCENARIO.json --out EVENTS.jsonl
//
// Exit status: 0 when every step ran, 3 when a waitFor step timed out, 2 for a bad command line
// or scenario, 1 when the library cannot be loaded.

#include <dlfcn.h>

#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <nx/sdk/lib_context.h>

#include <nx/sdk/analytics/interfaces.h>

#include "host.h"
#include "output.h"
#include "scenario.h"

namespace {

constexpr int kExitBadInput = 2;
constexpr int kExitNoLibrary = 1;

/** How long the host stays up after unloading the library. */
constexpr std::chrono::seconds kUnloadedStay{20};

constexpr const char* kUsage =
    "usage: vms_host --plugin PATH/TO/LIBRARY.so --scenario SCENARIO.json --out EVENTS.jsonl\n";

struct CommandLine
{
    std::string plugin;
    std::string scenario;
    std::string out;
};

/** Returns false, with the reason in *error, for a command line that is not the one above. */
bool parseCommandLine(int argc, char** argv, CommandLine* commandLine, std::string* error)
{
    const std::pair<const char*, std::string CommandLine::*> options[] = {
        {"--plugin", &CommandLine::plugin},
        {"--scenario", &CommandLine::scenario},
        {"--out", &CommandLine::out},
    };
    bool seen[3] = {false, false, false};
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        int found = -1;
        for (int k = 0; k < 3; ++k)
        {
            if (arg == options[k].first)
                found = k;
        }
        if (found < 0)
        {
            *error = "unknown argument \"" + arg + "\"";
            return false;
        }
        if (seen[found])
        {
            *error = arg + " is given twice";
            return false;
        }
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
        {
            *error = arg + " needs a value";
            return false;
        }
        seen[found] = true;
        commandLine->*options[found].second = argv[++i];
    }
    for (int k = 0; k < 3; ++k)
    {
        if (!seen[k])
        {
            *error = std::string(options[k].first) + " is missing";
            return false;
        }
    }
    return true;
}

bool readFile(const std::string& path, std::string* text)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad())
        return false;
    *text = content.str();
    return true;
}

/** The folder of the loaded library file: the plug-in's home directory; empty if unknown. */
std::string libraryFolder(void* symbol)
{
    Dl_info info{};
    if (dladdr(symbol, &info) == 0 || !info.dli_fname)
        return std::string();
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved))
        return std::string();
    std::string path = resolved;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

} // namespace

int main(int argc, char** argv)
{
    // The plug-in's threads may still report while the process ends, so the output outlives
    // main(); after the "end" line it writes nothing more.
    static vms_host::Output* const output =
        new vms_host::Output(vms_host::Output::Clock::now());

    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    {
        std::cout << kUsage;
        return 0;
    }

    CommandLine commandLine;
    std::string error;
    if (!parseCommandLine(argc, argv, &commandLine, &error))
    {
        std::cerr << "vms_host: " << error << "\n" << kUsage;
        return kExitBadInput;
    }

    std::string scenarioText;
    if (!readFile(commandLine.scenario, &scenarioText))
    {
        std::cerr << "vms_host: cannot read the scenario \"" << commandLine.scenario << "\": "
            << std::strerror(errno) << std::endl;
        return kExitBadInput;
    }
    vms_host::Scenario scenario;
    try
    {
        scenario = vms_host::readScenario(scenarioText);
    }
    catch (const vms_host::ScenarioError& e)
    {
        std::cerr << "vms_host: " << commandLine.scenario << ": " << e.what() << std::endl;
        return kExitBadInput;
    }

    if (!output->open(commandLine.out, &error))
    {
        std::cerr << "vms_host: --out: " << error << std::endl;
        return kExitBadInput;
    }
    // Per device, only what a step can wait for is counted: a long run meets many devices.
    output->countDevicesOnly(vms_host::waitedDeviceIds(scenario.steps));

    void* library = dlopen(commandLine.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
    {
        const char* message = dlerror();
        std::cerr << "vms_host: cannot load the plug-in library: "
            << (message ? message : commandLine.plugin.c_str()) << std::endl;
        return kExitNoLibrary;
    }
    dlerror();
    void* symbol = dlsym(library, "createNxPlugin");
    if (!symbol)
    {
        const char* message = dlerror();
        std::cerr << "vms_host: the plug-in library has no createNxPlugin: "
            << (message ? message : commandLine.plugin.c_str()) << std::endl;
        return kExitNoLibrary;
    }
    const auto createPlugin = reinterpret_cast<NxCreatePluginFunc>(symbol);

    int status = 0;
    try
    {
        vms_host::Host host(*output, libraryFolder(symbol));
        using LibContextFunc = nx::sdk::LibContext* (*)();
        if (const auto libContext = reinterpret_cast<LibContextFunc>(dlsym(library, "nxLibContext")))
            host.setLiveObjectCounter([libContext]() { return libContext()->liveObjectCount(); });
        if (!host.start(createPlugin))
            return kExitNoLibrary;
        for (const auto& step: scenario.steps)
            host.runStep(step);
        status = host.finish();
    }
    catch (const std::exception& e)
    {
        // Each step is guarded; only the plug-in's creation can get here.
        std::cerr << "vms_host: creating the plug-in failed: " << e.what() << std::endl;
        status = kExitNoLibrary;
    }
    if (scenario.unload)
    {
        // As a VMS server does when it stops: everything has been released, the library goes.
        // Its threads must not run after this; the host stays up long enough for one that does
        // to crash it.
        vms_host::Line line = vms_host::Output::line("unloaded");
        if (dlclose(library) != 0)
        {
            const char* message = dlerror();
            std::cerr << "vms_host: dlclose failed: " << (message ? message : "") << std::endl;
            line["error"] = message ? message : "";
        }
        output->write(std::move(line));
        std::this_thread::sleep_for(kUnloadedStay);
    }
    output->close();
    return status;
}
