#include "config/server_state.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/debug_print.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

using nlohmann::json;

/**
 * The member of an object, or null when the value is no object or lacks it. A reference into the
 * document, not a copy: the collections of a large "/api.json" are most of it.
 */
const json& memberOf(const json& value, const char* key)
{
    static const json kNone;
    if (!value.is_object())
        return kNone;
    const auto it = value.find(key);
    return it == value.end() ? kNone : *it;
}

/** The channel's settings document in "/api.json", or null when the server lists none. */
json channelDocumentOf(const json& api, int channel)
{
    const json& channels = memberOf(api, "channels");
    if (channels.is_object())
        return memberOf(channels, std::to_string(channel).c_str());
    if (channels.is_array() && channel >= 0 && (size_t) channel < channels.size())
        return channels[(size_t) channel];
    return nullptr;
}

/** A collection key as a server id, read like std::stoi; nothing for a key without leading digits. */
std::optional<int> keyToId(const std::string& key)
{
    try
    {
        return std::stoi(key);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

/** How many items the server's collection holds: null has none, a single value counts as one. */
std::size_t itemCount(const json& collection)
{
    if (collection.is_object() || collection.is_array())
        return collection.size();
    if (collection.is_null())
        return 0;
    return 1;
}

/**
 * An observable id in one of the input members. Only a JSON number is an id (a float is
 * truncated); anything else, and a number outside the range of an int, is a JSON error, so that a
 * foreign value never turns into a dependency on some unrelated observable.
 */
int readId(const json& value)
{
    // Unsigned comes first because is_number_integer is true for unsigned values too, and a value
    // above the int64 range would wrap when read as signed.
    if (value.is_number_unsigned())
    {
        const auto id = value.get<std::uint64_t>();
        if (id > static_cast<std::uint64_t>(INT_MAX))
            throw json::out_of_range::create(406, "observable id out of range", &value);
        return static_cast<int>(id);
    }
    if (value.is_number_integer())
    {
        const auto id = value.get<std::int64_t>();
        if (id > INT_MAX || id < INT_MIN)
            throw json::out_of_range::create(406, "observable id out of range", &value);
        return static_cast<int>(id);
    }
    if (value.is_number_float())
    {
        const double id = std::trunc(value.get<double>());
        // Truncation comes before the range test, so 2147483647.5 passes as 2147483647. The
        // condition is a negated "in range" so that NaN, which fails both comparisons, is refused
        // as well.
        if (!(id >= static_cast<double>(INT_MIN) && id <= static_cast<double>(INT_MAX)))
            throw json::out_of_range::create(406, "observable id out of range", &value);
        return static_cast<int>(id);
    }
    throw json::type_error::create(
        302, std::string("type must be number, but is ") + value.type_name(), &value);
}

} // namespace

ChannelServerState GetChannelServerState(const json& api, int channel)
{
    ChannelServerState state;
    const json& allObservables = memberOf(api, "observables");
    state.zones = GetChannelJson(memberOf(api, "zones"), channel);
    state.observables = GetChannelJson(allObservables, channel);
    GetRDependantsWOChannelJson(state.observables, allObservables);
    state.document = channelDocumentOf(api, channel);
    return state;
}

// The items keep their keys; for an array these are the positions as text, so a result with items
// is an object either way. Without a match the result is null, which the comparisons count as zero
// items.
json GetChannelJson(const json& collection, int channel)
{
    json result; //< null until the first item of the channel
    for (const auto& item: collection.items())
    {
        try
        {
            const json& value = item.value();
            if (!value.is_object())
                continue;
            const auto member = value.find("channel");
            if (member == value.end())
                continue;
            // JSON equality: 3 and 3.0 are the same channel, the text "3" is not.
            if (*member == json(channel))
                result[item.key()] = value;
        }
        catch (const json::exception&)
        {
            // A broken item is simply not part of the channel.
        }
    }
    return result;
}

// GetChannelJson drops an observable that has no "channel" member. This puts back those that read
// one of the channel's own: if 7 is in the channel, an observable without a channel whose
// "increment_inputs" holds 7 is added under its own key.
void GetRDependantsWOChannelJson(json& channelObservables, const json& allObservables)
{
    std::set<int> channelIds;
    for (const auto& item: channelObservables.items())
    {
        if (const auto id = keyToId(item.key()))
            channelIds.insert(*id);
    }
    if (channelIds.empty())
        return;

    // Collected first and added afterwards, so the set of the channel's own ids stays fixed and
    // the readers found are not looked at again (one level only).
    std::vector<std::pair<std::string, json>> readers;
    for (const auto& item: allObservables.items())
    {
        try
        {
            const json& value = item.value();
            if (value.is_object() && value.contains("channel"))
                continue;
            const std::vector<int> dependents = GetDependents(value);
            const bool readsChannel = std::any_of(dependents.begin(), dependents.end(),
                [&channelIds](int id) { return channelIds.count(id) != 0; });
            if (readsChannel)
                readers.emplace_back(item.key(), value);
        }
        catch (const json::exception&)
        {
        }
    }
    for (auto& [key, value]: readers)
    {
        try
        {
            channelObservables[key] = std::move(value);
        }
        catch (const json::exception&)
        {
        }
    }
}

// Compares ids only, not what the zones contain. With distinct remembered ids, equal counts and
// each id found leave no room for an extra zone on the server.
bool IsSameZones(const std::map<int, int>& zoneIds, const json& channelZones)
{
    if (itemCount(channelZones) != zoneIds.size())
    {
        dprintf("IsSameZones different length\n");
        return false;
    }
    for (const auto& [index, id]: zoneIds)
    {
        if (!channelZones.is_object() || !channelZones.contains(std::to_string(id)))
        {
            dprintf("IsSameZones same length different content\n");
            return false;
        }
    }
    dprintf("IsSameZones same \n");
    return true;
}

// Compares id, type and inputs; other members are not looked at. The inputs come from the members
// that GetDependents reads, not from the item's "dependents" member, so a record must list exactly
// those ids.
bool IsSameObservables(
    const std::map<int, ObservableRecord>& observableIds, const json& channelObservables)
{
    const std::size_t count = itemCount(channelObservables);
    if (count != observableIds.size())
    {
        dprintf("IsSameObservables different length json:%d obids:%d\n",
            static_cast<int>(count), static_cast<int>(observableIds.size()));
        return false;
    }
    for (const auto& [index, record]: observableIds)
    {
        const std::string key = std::to_string(record.id);
        if (!channelObservables.is_object() || !channelObservables.contains(key))
        {
            dprintf("Some obserables are deleted including:%d\n", record.id);
            return false;
        }
        const json& item = channelObservables.at(key);

        std::string typeName;
        try
        {
            typeName = item.at("typename").get<std::string>();
        }
        catch (const json::exception& e)
        {
            dprintf("IsSameObservables exception:%s\n", e.what());
            return false;
        }
        if (typeName != record.typename_)
        {
            dprintf("IsSameObservables same length different type\n");
            return false;
        }

        const std::vector<int> dependents = GetDependents(item);
        // GetDependents lists an id once: an And with 7 on both inputs gives one id, so a record
        // that holds 7 twice differs already in size.
        if (dependents.size() != record.dependents.size())
        {
            dprintf("IsSameObservables same length different depends.size %zd %zd\n",
                dependents.size(), record.dependents.size());
            return false;
        }
        const auto inServer =
            [&dependents](int id)
            {
                // binary_search relies on the ascending order that GetDependents returns; a
                // record's list has no such promise, hence the linear find below.
                return std::binary_search(dependents.begin(), dependents.end(), id);
            };
        const std::vector<int>& recorded = record.dependents;
        const auto inRecord =
            [&recorded](int id)
            {
                return std::find(recorded.begin(), recorded.end(), id) != recorded.end();
            };
        // Both ways: a record that lists one id twice must not pass for a server item that reads
        // that id and another one.
        if (!std::all_of(record.dependents.begin(), record.dependents.end(), inServer)
            || !std::all_of(dependents.begin(), dependents.end(), inRecord))
        {
            dprintf("IsSameObservables same length different depends\n");
            return false;
        }
    }
    dprintf("IsSameObservables same \n");
    return true;
}

// A one-way test: members that only current has are ignored. Wanted {"a": 1} matches current {"a":
// 1, "b": 2}, but not the other way round. Null or an empty object wants nothing and matches
// whatever current is.
bool IsSameJson(const json& current, const json& wanted)
{
    try
    {
        if (wanted.is_null())
            return true;
        for (const auto& item: wanted.items())
        {
            if (!current.is_object())
                return false;
            const auto found = current.find(item.key());
            if (found == current.end())
                return false;
            const json& currentMember = *found;
            const json& wantedMember = item.value();

            bool equal = false;
            if (currentMember.is_number_float() && wantedMember.is_number_float())
            {
                // The server stores what it received in its own precision.
                const double difference =
                    currentMember.get<double>() - wantedMember.get<double>();
                // 0.7 against 0.69999999 counts as equal, 0.7 against 0.71 does not. Only two
                // floats get this tolerance; floats inside an array go through the exact
                // comparison of whole arrays below.
                equal = difference > -0.00001 && difference < 0.00001;
            }
            else if (currentMember.is_object() && wantedMember.is_object())
            {
                equal = IsSameJson(currentMember, wantedMember);
            }
            else
            {
                equal = currentMember == wantedMember;
            }
            if (!equal)
                return false;
        }
        return true;
    }
    catch (const json::exception&)
    {
        return false;
    }
}

// Returns the ids in ascending order without duplicates. An error keeps what was read before it:
// input 4 followed by a text in inputa gives {4}, and inputb is not read.
std::vector<int> GetDependents(const json& observable)
{
    std::set<int> ids;
    if (!observable.is_object())
        return {};
    try
    {
        for (const char* key: {"input", "inputa", "inputb"})
        {
            const auto member = observable.find(key);
            if (member != observable.end())
                ids.insert(readId(*member));
        }
        for (const char* key: {"increment_inputs", "decrement_inputs", "occupancy_inputs"})
        {
            // Null means an empty list here, whereas a null in the three single inputs above is an
            // error in readId.
            const auto member = observable.find(key);
            if (member == observable.end() || member->is_null())
                continue;
            if (member->is_array() || member->is_object())
            {
                for (const json& element: *member)
                    ids.insert(readId(element));
            }
            else
            {
                ids.insert(readId(*member));
            }
        }
    }
    catch (const json::exception& e)
    {
        dprintf("GetDependents json exception:%s", e.what());
    }
    return std::vector<int>(ids.begin(), ids.end());
}

// Puts readers before what they read, and adds readers that toDelete does not name. With 5 reading
// 3 and toDelete {3}: pass one finds 3 blocked and makes the work list 5, 3; pass two deletes 5,
// after which 3 has no live reader, so out gets 5, 3.
void GetDeleteOrder(const json& observables, const std::vector<int>& toDelete, std::vector<int>& out)
{
    struct Node
    {
        std::set<int> readers; //< ids of the observables that read this one
        bool deleted = false;
    };
    std::map<int, Node> nodes;
    for (const auto& item: observables.items())
    {
        if (const auto id = keyToId(item.key()))
            nodes.try_emplace(*id);
    }
    // Needs the complete node map from the loop above, so that an observable can read one listed
    // after it. Inputs outside the collection are skipped, and as a reader is itself a node,
    // nodes.at below does not throw.
    for (const auto& item: observables.items())
    {
        const auto id = keyToId(item.key());
        if (!id)
            continue;
        for (const int read: GetDependents(item.value()))
        {
            const auto readNode = nodes.find(read);
            if (readNode != nodes.end())
                readNode->second.readers.insert(*id);
        }
    }

    // Observables that read each other in a ring never lose their last reader; the limit ends the
    // loop for them, and what is still blocked then is not put in out.
    static constexpr int kMaxPasses = 10;
    std::vector<int> work = toDelete;
    for (int pass = 1; pass <= kMaxPasses && !work.empty(); ++pass)
    {
        std::set<int> pending;
        std::vector<int> blocked;
        for (const int id: work)
        {
            const auto node = nodes.find(id);
            if (node == nodes.end() || node->second.deleted)
                continue;
            bool hasLiveReader = false;
            for (const int reader: node->second.readers)
            {
                if (!nodes.at(reader).deleted)
                {
                    pending.insert(reader);
                    hasLiveReader = true;
                }
            }
            if (hasLiveReader)
            {
                blocked.push_back(id);
            }
            else
            {
                node->second.deleted = true;
                out.push_back(id);
            }
        }
        // Readers go first, and a blocked id that is itself a pending reader is not added again,
        // so the next pass meets an id once.
        work.assign(pending.begin(), pending.end());
        for (const int id: blocked)
        {
            if (pending.count(id) == 0)
                work.push_back(id);
        }
    }
}

// The two results are of different kinds: toAdd holds plug-in indexes, toDelete server ids. With
// zoneIds {0: 17, 10: 18} and wanted {0, 11}, toAdd gets 11 and toDelete gets 18.
void GetToDeleteAddZone(const std::map<int, int>& zoneIds, const std::set<int>& wanted,
    std::set<int>& toDelete, std::set<int>& toAdd)
{
    for (const int index: wanted)
    {
        if (zoneIds.count(index) == 0)
            toAdd.insert(index);
    }
    for (const auto& [index, id]: zoneIds)
    {
        if (wanted.count(index) == 0)
            toDelete.insert(id);
    }
    dprintf("GetToDeleteAddZone zonids:%zd toadd:%zd todelete:%zd\n",
        zoneIds.size(), toAdd.size(), toDelete.size());
}

// toDelete comes out sorted by id, which says nothing about who reads whom; GetDeleteOrder turns
// such a list into an order with readers first.
void GetToDeleteAddObserable(const std::map<int, ObservableRecord>& observableIds,
    const std::set<int>& wanted, std::set<int>& toDelete, std::set<int>& toAdd)
{
    for (const int index: wanted)
    {
        if (observableIds.count(index) == 0)
            toAdd.insert(index);
    }
    for (const auto& [index, record]: observableIds)
    {
        if (wanted.count(index) == 0)
            toDelete.insert(record.id);
    }
    dprintf("GetToDeleteAddObserable zonids:%zd toadd:%zd todelete:%zd\n",
        observableIds.size(), toAdd.size(), toDelete.size());
}

std::vector<int> GetClearZonesOrder(const json& zones)
{
    std::vector<int> ids;
    for (const auto& item: zones.items())
    {
        if (const auto id = keyToId(item.key()))
            ids.push_back(*id);
    }
    return ids;
}

std::vector<int> GetClearObservablesOrder(const json& observables)
{
    std::vector<int> ids;
    for (const auto& item: observables.items())
    {
        if (const auto id = keyToId(item.key()))
            ids.push_back(*id);
    }
    std::vector<int> order;
    // All ids are handed over as the work list, so an id's place depends on its readers: with 5
    // reading 3, 5 comes out before 3.
    GetDeleteOrder(observables, ids, order);
    return order;
}

} // namespace nx::vms_server_plugins::analytics::stub
