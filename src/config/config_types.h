#pragma once

// Types shared by the steps of a configuration run.

#include <functional>
#include <string>
#include <vector>

namespace nx::vms_server_plugins::analytics::stub {

/** The value of a settings key in the run's snapshot, or "" when the key is absent. */
using SettingGetter = std::function<std::string(std::string)>;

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
