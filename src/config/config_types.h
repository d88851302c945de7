#pragma once

// Types shared by the steps of a configuration run.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace nx::vms_server_plugins::analytics::stub {

class PeerBudget;

/** The value of a settings key in the run's snapshot, or "" when the key is absent. */
using SettingGetter = std::function<std::string(std::string)>;

/**
 * Asked by a configuration run right before each request that writes to the server (every
 * DELETE, POST and PUT). A run whose camera no longer holds the channel, or is being released,
 * sends nothing more: the first "no" is kept, so the run ends with the request in flight and a
 * long list of deletions stops at once. The check itself is asked no more after it said "no".
 * A guard made without a check lets every request go (callers outside a run).
 */
class RunGuard
{
public:
    RunGuard() = default;
    explicit RunGuard(std::function<bool()> mayGoOn, std::shared_ptr<PeerBudget> budget = nullptr):
        m_mayGoOn(std::move(mayGoOn)), m_budget(std::move(budget))
    {
    }

    /** The budget of the run's server, against which the answers of its requests are counted. */
    const std::shared_ptr<PeerBudget>& budget() const { return m_budget; }

    /** Whether the next request may be sent; false for good once the check has failed. */
    bool mayWrite() const
    {
        if (!m_stopped && m_mayGoOn && !m_mayGoOn())
            m_stopped = true;
        return !m_stopped;
    }

    /** The check has failed: the run sends nothing more. */
    bool stopped() const { return m_stopped; }

private:
    std::function<bool()> m_mayGoOn;
    mutable bool m_stopped = false; //< one run's thread alone asks its guard
    std::shared_ptr<PeerBudget> m_budget;
};

/** What the agent remembers of one observable that a run created, found unchanged or updated. */
struct ObservableRecord
{
    /** The observable's "typename" as sent, for example "zyl.observable.Presence". */
    std::string typename_;
    /** Server ids of the observables that it reads, as in the body before it was sent. */
    std::vector<int> dependents;
    /** The server's observable id. */
    int id = -1;

    bool operator==(const ObservableRecord& other) const = default;
};

} // namespace nx::vms_server_plugins::analytics::stub
