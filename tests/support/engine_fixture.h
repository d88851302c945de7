/*
 * Lets a test drive a real plug-in and engine and inspect the diagnostics they report.
 * Constructing the fixture wires up the plug-in, its utility provider, the engine and a recording
 * handler, in that order; a test then applies settings, such as a map from slots(), and waits on
 * the handler. The handler's list is guarded by a mutex, so events may be recorded on one thread
 * while the test reads or waits on another.
 */
#pragma once

// Creates the plug-in's engines in the test process through the SDK interfaces, as the VMS does,
// and collects what they report.

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nx/sdk/analytics/interfaces.h>
#include <nx/sdk/values.h>

#include "engine/engine.h"
#include "engine/plugin.h"

namespace test_support {

struct Diagnostic
{
    int level;
    std::string caption;
    std::string description;
};

class RecordingEngineHandler: public nx::sdk::RefCountable<nx::sdk::analytics::IEngineHandler>
{
public:
    void handlePluginDiagnosticEvent(const nx::sdk::IPluginDiagnosticEvent* event) override
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Caption and description are copied into strings, so a record stays valid after the event
        // is gone.
        m_events.push_back({(int) event->level(), event->caption(), event->description()});
        m_cv.notify_all();
    }

    std::vector<Diagnostic> events() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy made under the lock, so the caller can iterate while more events arrive.
        return m_events;
    }

    /** Waits (bounded) until at least count events arrived; returns whether they did. */
    bool waitForEvents(size_t count, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The count covers all events since the handler was created: after two events, waiting for
        // 2 returns at once, and waiting for one more takes 3.
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
            [&]() { return m_events.size() >= count; });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Diagnostic> m_events;
};

class TestUtilityProvider: public nx::sdk::RefCountable<nx::sdk::IUtilityProvider>
{
public:
    // Each call hands the caller a new object whose reference the caller must release.
    nx::sdk::IString* homeDir() const override { return new nx::sdk::String("/tmp"); }
    nx::sdk::IString* serverSdkVersion() const override { return new nx::sdk::String("6.0.0 R7"); }
};

/** One plug-in and its engine, created and released through the interfaces. */
class EngineFixture
{
public:
    using Engine = nx::vms_server_plugins::analytics::stub::Engine;

    EngineFixture()
    {
        m_plugin = nx::sdk::Ptr<nx::sdk::analytics::IPlugin>(
            new nx::vms_server_plugins::analytics::stub::Plugin());
        m_plugin->setUtilityProvider(nx::sdk::makePtr<TestUtilityProvider>().get());
        auto result = m_plugin->createEngine();
        m_engine = nx::sdk::Ptr<nx::sdk::analytics::IEngine>(result.value());
        m_handler = nx::sdk::makePtr<RecordingEngineHandler>();
        m_engine->setHandler(m_handler.get());
    }

    // The cast is unchecked and relies on the plug-in creating exactly this engine type.
    Engine* engine() const { return static_cast<Engine*>(m_engine.get()); }
    nx::sdk::analytics::IEngine* iengine() const { return m_engine.get(); }
    RecordingEngineHandler& handler() const { return *m_handler; }

    void setSettings(const std::map<std::string, std::string>& values)
    {
        const auto map = nx::sdk::makePtr<nx::sdk::StringMap>(values);
        const auto result = m_engine->setSettings(map.get());
        // A successful result may carry an object owned by the caller, so its reference is dropped
        // here; a null value needs no release.
        if (result.isOk() && result.value())
            result.value()->releaseRef();
    }

    /** Four slots, with the given addresses; ports 3030. */
    static std::map<std::string, std::string> slots(
        const std::vector<std::string>& addresses, bool showErrors = true)
    {
        std::map<std::string, std::string> values;
        for (int i = 0; i < 4; ++i)
        {
            const std::string n = std::to_string(i + 1);
            values["Server" + n + ".Address"] = i < (int) addresses.size() ? addresses[i] : "0.0.0.0";
            values["Server" + n + ".Port"] = "3030";
        }
        values["Engine.Showerrormessage"] = showErrors ? "true" : "false";
        return values;
    }

    void release()
    {
        // The engine goes before the plug-in that created it. The handler is kept, so its events
        // stay readable, but engine() and iengine() return null and setSettings() must not be
        // called.
        m_engine.reset();
        m_plugin.reset();
    }

private:
    nx::sdk::Ptr<nx::sdk::analytics::IPlugin> m_plugin;
    nx::sdk::Ptr<nx::sdk::analytics::IEngine> m_engine;
    nx::sdk::Ptr<RecordingEngineHandler> m_handler;
};

} // namespace test_support
