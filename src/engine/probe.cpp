// The engine's answer to the VMS's request for its plug-in-side settings: every usable AI server
// is probed over REST at once, and the settings page shows what each one reports.

#include <array>
#include <future>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/debug_print.h"
#include "common/peer_json.h"
#include "common/rest_client.h"
#include "common/server_address.h"
#include "common/thread_name.h"
#include "engine/engine.h"
#include "engine/probe.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

// Both limits are in milliseconds and go with each request. The settings request returns only
// after the probes have ended, so these values govern how long an unresponsive server delays it.
constexpr int kProbeConnectTimeoutMs = 1000;
constexpr int kProbeTotalTimeoutMs = 2000;

/** The "user_data" entries to look at for the plug-in's record, in order. */
std::vector<nlohmann::json> userDataCandidates(const nlohmann::json& document)
{
    std::vector<nlohmann::json> candidates;
    const auto it = document.find("user_data");
    if (it == document.end() || it->is_null())
        return candidates;
    if (it->is_array() || it->is_object())
    {
        for (const auto& value: *it) //< An object's members come in name order.
            candidates.push_back(value);
    }
    else
    {
        // A single value, such as one bare text, is its own only candidate.
        candidates.push_back(*it);
    }
    return candidates;
}

// Shared by the four probe tasks and indexed by slot from 0. Addresses and ports are filled in
// before the tasks start, so the tasks read them without the lock. A slot that is skipped or does
// not answer keeps an empty result and a channel count of 0.
struct ProbeState
{
    std::array<std::string, 4> addresses;
    std::array<int, 4> webPorts{};
    std::array<std::string, 4> results;
    std::array<int, 4> channels{};
    nx::sdk::Ptr<nx::sdk::SettingsResponse> response;
};

} // namespace

namespace {

struct DocumentTooLong
{
};

/** The library's text output into a string that stops at a size: past it, the writing ends. */
class BoundedText: public nlohmann::detail::output_adapter_protocol<char>
{
public:
    BoundedText(std::string& text, std::size_t maxBytes): m_text(text), m_maxBytes(maxBytes) {}

    void write_character(char c) override { write_characters(&c, 1); }
    void write_characters(const char* s, std::size_t length) override
    {
        if (length > m_maxBytes - m_text.size())
            throw DocumentTooLong();
        m_text.append(s, length);
    }

private:
    std::string& m_text;
    const std::size_t m_maxBytes;
};

} // namespace

std::optional<std::string> compactApiDocument(const nlohmann::json& document)
{
    // What document.dump(-1, ' ', false, replace) writes, written where it can stop early.
    std::string text;
    try
    {
        nlohmann::detail::serializer<nlohmann::json> writer(
            std::make_shared<BoundedText>(text, kProbeMaxDocumentBytes), ' ',
            nlohmann::json::error_handler_t::replace);
        writer.dump(document, /*pretty_print*/ false, /*ensure_ascii*/ false, /*indent_step*/ 0);
    }
    catch (const DocumentTooLong&)
    {
        return std::nullopt;
    }
    return text;
}

// For example, {"channels": {"1": {}, "2": {}}} gives 2, {"channels": []} gives 0 and {"channels":
// 5} gives 1.
int channelCount(const nlohmann::json& document)
{
    if (!document.is_object())
        return 0;
    const auto it = document.find("channels");
    if (it == document.end() || it->is_null())
        return 0;
    if (it->is_object() || it->is_array())
        return (int) it->size();
    return 1;
}

std::optional<std::string> packageVersion(
    const nlohmann::json& document, BudgetReservation* reservation)
{
    if (!document.is_object())
        return std::nullopt;
    try
    {
        for (const auto& candidate: userDataCandidates(document))
        {
            if (!candidate.is_string())
                return std::nullopt;
            // A text inside the peer's document is the peer's JSON too.
            // Each entry is counted with the document until the probe lets both go.
            const auto entry =
                parsePeerJson(candidate.get_ref<const std::string&>(), reservation);
            if (!entry.is_object() || !entry.contains("plugin_server"))
                continue;
            // The first entry with the plug-in's record decides.
            const auto& pluginServer = entry["plugin_server"];
            if (!pluginServer.is_object())
                return std::nullopt;
            const auto version = pluginServer.find("package_version");
            if (version == pluginServer.end() || !version->is_string())
                return std::nullopt;
            return version->get<std::string>();
        }
    }
    catch (const nlohmann::json::exception&)
    {
        // An entry that is not JSON ends the search.
    }
    catch (const PeerBudgetSpent&)
    {
        // So does one that finds no room in the server's budget by the probe's deadline.
    }
    return std::nullopt;
}

void Engine::getPluginSideSettings(
    nx::sdk::Result<const nx::sdk::ISettingsResponse*>* outResult) const
{
    auto& self = const_cast<Engine&>(*this); //< The pool's mutex is taken by a const request.

    std::string firstAddress;
    {
        const std::lock_guard<std::mutex> lock(self.m_engine_mutex);
        firstAddress = m_server_addr[0];
    }
    dprintf("Engine::getPluginSideSettings thread:%x addr:%s\n", 0,
        urlForLog(firstAddress.c_str()).c_str());

    ProbeState state;
    state.response = nx::sdk::makePtr<nx::sdk::SettingsResponse>();
    {
        const std::lock_guard<std::mutex> lock(self.m_engine_mutex);
        for (int i = 0; i < 4; ++i)
        {
            state.addresses[i] = m_server_addr[i];
            state.webPorts[i] = m_web_port[i];
        }
    }

    const std::string credentials = m_rest_credentials;
    const auto probe =
        [&self, &state, &credentials](int k) noexcept
        {
            setCurrentThreadName(kProbeThreadName);
            try
            {
                if (!isUsableAddress(state.addresses[k]))
                    return; //< A slot without a usable address is never contacted.
                const std::string base = restBaseUrl(state.addresses[k], state.webPorts[k]);
                const std::string shownBase = urlForLog(base.c_str());

                // What the settings page shows of the server, read while the document is held
                // (counted against the slot's budget, waiting at most until the probe's own
                // deadline) and then let go.
                std::string compact;
                bool isObject = false;
                int channels = 0;
                std::optional<std::string> version;
                {
                    BudgetReservation reservation(self.peerBudget(k));
                    nlohmann::json document;
                    if (!GetZYLApiJson(document, base.c_str(), credentials.c_str(),
                        kProbeConnectTimeoutMs, kProbeTotalTimeoutMs, &reservation))
                    {
                        dprintf("failed to get api json url:%s \n", shownBase.c_str());
                        return;
                    }
                    if (std::optional<std::string> text = compactApiDocument(document))
                    {
                        compact = std::move(*text);
                    }
                    else
                    {
                        dprintf("api json of %s is longer than %zu bytes in compact form, "
                            "the settings page shows none of it\n", shownBase.c_str(),
                            kProbeMaxDocumentBytes);
                    }
                    isObject = document.is_object();
                    if (isObject)
                    {
                        channels = channelCount(document);
                        version = packageVersion(document, &reservation);
                    }
                }

                {
                    const std::lock_guard<std::mutex> lock(self.m_engine_mutex);
                    state.results[k] = std::move(compact);
                }

                if (!isObject)
                    return;
                state.channels[k] = channels;
                if (!version)
                    return;
                const std::string key = str_fmt("Server%d.PackageVersion", k + 1);
                const std::lock_guard<std::mutex> lock(self.m_engine_mutex);
                state.response->setValue(key, *version);
                dprintf("set package_version as:%s for %s at %s\n", version->c_str(),
                    shownBase.c_str(), key.c_str());
            }
            catch (...)
            {
                // What the task had stored stays; the rest of the document is of no use.
            }
        };

    std::array<std::future<void>, 4> tasks;
    for (int k = 0; k < 4; ++k)
        tasks[k] = std::async(probe, k);
    for (auto& task: tasks)
        task.wait();

    {
        const std::lock_guard<std::mutex> lock(self.m_engine_mutex);
        for (int n = 1; n <= 4; ++n)
        {
            state.response->setValue(
                str_fmt("Server%d.AssignedChannels", n), std::to_string(m_server_usage[n - 1]));
            state.response->setValue(str_fmt("Server%d.ServerState", n),
                nlohmann::json{{"channels", state.channels[n - 1]}}.dump());
        }
    }
    for (int n = 1; n <= 4; ++n)
        state.response->setValue(fmt::format("Engine.ServeApiResult{}", n), state.results[n - 1]);

    *outResult = state.response.releasePtr();
}

} // namespace nx::vms_server_plugins::analytics::stub
