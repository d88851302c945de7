#include "config/upserts.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/debug_print.h"
#include "common/peer_json.h"
#include "common/rest_client.h"
#include "config/server_state.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

using nlohmann::json;

/**
 * What one request brought back; the body block is freed with the object, and its bytes (and
 * those of what was read of it) are counted against the run's server's budget until then.
 */
struct Answer
{
    long status = 0;
    char* body = nullptr;
    BudgetReservation reservation;

    Answer() = default;
    explicit Answer(const RunGuard& guard): reservation(guard.budget()) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { drop(); }

    const char* text() const { return body ? body : ""; }
    bool is2xx() const { return status >= 200 && status <= 299; }
    BudgetReservation* counted() { return &reservation; }

    /** Frees the body and gives back what it counted, before the next request. */
    void drop()
    {
        free(body);
        body = nullptr;
        reservation.reset();
    }
};

// send() treats whatever is not post as a PUT, so a further method needs its own branch there.
enum class Method { post, put };

void send(Method method, const std::string& url, const std::string& json,
    const std::string& credentials, Answer& answer)
{
    unsigned long length = 0;
    if (method == Method::post)
        deviceposthttpjson(url.c_str(), json.c_str(), &answer.body, &answer.status, &length,
            credentials.c_str(), answer.counted());
    else
        deviceputhttpjson(url.c_str(), json.c_str(), &answer.body, &answer.status, &length,
            credentials.c_str(), answer.counted());
}

/** The body as every request sends it: one member per line, no indentation. */
std::string serialised(const json& body)
{
    // An indentation of 0 still puts in line breaks, unlike the default of -1. A string that is
    // not valid UTF-8 makes dump() throw, which happens before the request is made.
    return body.dump(0);
}

/** The pause after a zone's creation: the whole of it, also when a signal interrupts the sleep. */
void pauseAfterZoneCreation()
{
    // The constant goes into the nanoseconds field, which must stay below 1,000,000,000. With a
    // larger value nanosleep fails with EINVAL and the loop ends without any pause.
    timespec remaining{0, kZoneCreationPauseNs};
    // On an interruption nanosleep writes the unslept time back, so the next round sleeps just the
    // rest: stopped after 10 of 30 ms, it goes on for 20.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

/** The ids that the observable reads, as the body lists them; a JSON error when it does not. */
std::vector<int> bodyDependents(const json& body)
{
    const json& dependents = body.at("dependents");
    if (!dependents.is_array())
        throw json::type_error::create(302,
            std::string("\"dependents\" must be an array, but is ") + dependents.type_name(),
            &dependents);
    std::vector<int> ids;
    for (const json& id: dependents)
    {
        // get<int>() would take a boolean as 0 or 1: only numbers are ids.
        if (!id.is_number())
            throw json::type_error::create(302,
                std::string("type must be number, but is ") + id.type_name(), &id);
        // A fraction is cut off, so 7.9 becomes 7. Order and duplicates stay as the body has them.
        ids.push_back(id.get<int>());
    }
    return ids;
}

/** The server's copy of the item with the id, or null when the collection lacks it. */
const json* serverCopy(const json& collection, int id)
{
    // The collection is null when the channel has no items. A remembered item then counts as
    // lacking, and the caller sends a PUT.
    if (!collection.is_object())
        return nullptr;
    const auto it = collection.find(std::to_string(id));
    // Points into the caller's collection, so it holds only while that collection is neither
    // changed nor destroyed.
    return it == collection.end() ? nullptr : &*it;
}

/** DELETE of base + path + id; the answer is only logged by the caller. */
void deleteItem(const std::string& baseUrl, const std::string& credentials, const char* path,
    int id, Answer& answer)
{
    const std::string url = baseUrl + path + std::to_string(id);
    unsigned long length = 0;
    devicedeletehttp(
        url.c_str(), &answer.body, &answer.status, &length, credentials.c_str(), answer.counted());
}

} // namespace

int createdId(const char* answerBody, BudgetReservation* reservation)
{
    const json answer = parsePeerJson(answerBody, reservation);
    const json& index = answer.at("index");
    if (!index.is_number())
        throw json::type_error::create(302,
            std::string("type must be number, but is ") + index.type_name(), &index);
    if (index.is_number_float())
    {
        const double value = index.get<double>();
        if (!(value >= std::numeric_limits<int>::min() && value < 2147483648.0))
            throw std::out_of_range("the new item's index is out of range");
        return static_cast<int>(value);
    }
    if (index.is_number_unsigned())
    {
        if (index.get<std::uint64_t>() > (std::uint64_t) std::numeric_limits<int>::max())
            throw std::out_of_range("the new item's index is out of range");
        return index.get<int>();
    }
    const std::int64_t value = index.get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        throw std::out_of_range("the new item's index is out of range");
    return static_cast<int>(value);
}

int AddOrUpdateZone(
    const std::string& baseUrl,
    const std::string& credentials,
    const std::map<int, int>& zoneIds,
    std::map<int, int>& newZoneIds,
    const json& body,
    int index,
    const std::set<int>& zonesToAdd,
    const json& channelZones,
    const RunGuard& guard)
{
    const auto remembered = zoneIds.find(index);
    const bool create = zonesToAdd.count(index) != 0 || remembered == zoneIds.end();
    int id = -1;

    if (create)
    {
        if (!guard.mayWrite())
            return -1;
        const std::string sent = serialised(body);
        Answer post(guard);
        send(Method::post, baseUrl + "/api/zones.json", sent, credentials, post);
        if (post.status == 201)
        {
            bool haveId = false;
            try
            {
                id = createdId(post.text(), post.counted());
                haveId = true;
            }
            catch (const std::exception& e)
            {
                dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
                id = -1;
            }
            if (haveId)
            {
                // The server takes the zone's full settings only once the zone exists: the same
                // body again, to the new zone.
                post.drop();
                pauseAfterZoneCreation();
                if (guard.mayWrite())
                {
                    Answer put(guard);
                    send(Method::put, baseUrl + "/api/zones/" + std::to_string(id),
                        serialised(body), credentials, put);
                    if (!put.is2xx())
                        dprintf("AddOrUpdateZone error put:%d %s\n", (int) put.status, put.text());
                }
            }
        }
        else
        {
            dprintf("AddOrUpdateZone error post:%d %s %s\n", (int) post.status, post.text(),
                sent.c_str());
        }
    }
    else
    {
        id = remembered->second;
        const json* current = serverCopy(channelZones, id);
        if (current && IsSameJson(*current, body))
        {
            dprintf("zone not changed %d\n", id);
        }
        else if (!guard.mayWrite())
        {
            return -1;
        }
        else
        {
            Answer put(guard);
            send(Method::put, baseUrl + "/api/zones/" + std::to_string(id), serialised(body),
                credentials, put);
            if (!put.is2xx())
                dprintf("AddOrUpdateZone error put:%d %s\n", (int) put.status, put.text());
        }
    }

    if (id >= 0)
        newZoneIds[index] = id;
    dprintf("AddOrUpdateZone badd:%d, index:%d, id:%d\n", create ? 1 : 0, index, id);
    return id;
}

int AddOrUpdateObserable(
    const std::string& baseUrl,
    const std::string& credentials,
    const std::map<int, ObservableRecord>& observableIds,
    std::map<int, ObservableRecord>& newObservableIds,
    json& body,
    int index,
    const std::set<int>& observablesToAdd,
    const json& channelObservables,
    bool omitDependents,
    const RunGuard& guard)
{
    // Both members that the record needs are read before anything is sent, so that a body the
    // run could not remember never creates an observable on the server.
    std::vector<int> dependents = bodyDependents(body);
    std::string typeName = body.at("typename").get<std::string>();
    if (omitDependents)
        body.erase("dependents");

    const auto remembered = observableIds.find(index);
    const bool create = observablesToAdd.count(index) != 0 || remembered == observableIds.end();
    int id = -1;

    if (create)
    {
        if (!guard.mayWrite())
            return -1;
        Answer post(guard);
        send(Method::post, baseUrl + "/api/observables.json", serialised(body), credentials, post);
        if (post.status == 201)
        {
            try
            {
                id = createdId(post.text(), post.counted());
            }
            catch (const std::exception& e)
            {
                dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
                id = -1;
            }
        }
        else
        {
            // The body is data (a label may hold a per-cent sign), never a format.
            dprintf("%s", body.dump(2).c_str());
            dprintf("AddOrUpdateObserable error post:%d %s\n", (int) post.status, post.text());
        }
    }
    else
    {
        id = remembered->second.id;
        const json* current = serverCopy(channelObservables, id);
        if (current && IsSameJson(*current, body))
        {
            dprintf("obserable not changed %d\n", id);
        }
        else if (!guard.mayWrite())
        {
            return -1;
        }
        else
        {
            const std::string url = baseUrl + "/api/observables/" + std::to_string(id);
            const std::string sent = serialised(body);
            Answer put(guard);
            send(Method::put, url, sent, credentials, put);
            if (!put.is2xx())
            {
                dprintf("AddOrUpdateObserable error put:cmd:%s ret:%d %s\n\nto put %s",
                    url.c_str(), (int) put.status, put.text(), sent.c_str());
            }
        }
    }

    if (id >= 0)
        newObservableIds[index] = ObservableRecord{std::move(typeName), std::move(dependents), id};
    dprintf("AddOrUpdateObserable badd:%d index:%d, id:%d\n", create ? 1 : 0, index, id);
    return id;
}

bool GetZYLApiUserDataJsonTimeout(
    json& out, const std::string& baseUrl, const std::string& credentials)
{
    const std::string url = baseUrl + "/api/user_data.json";
    Answer answer;
    unsigned long length = 0;
    devicegethttptimeout(url.c_str(), &answer.body, &answer.status, &length, credentials.c_str(),
        1000, 1000);
    if (answer.status != 200)
        return false;
    try
    {
        out = parsePeerJson(answer.text(), answer.counted());
        return true;
    }
    catch (const json::exception& e)
    {
        dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
        return false;
    }
}

bool deletezone(
    const std::string& baseUrl, const std::string& credentials, int id, const RunGuard& guard)
{
    if (!guard.mayWrite())
        return false;
    Answer answer(guard);
    deleteItem(baseUrl, credentials, "/api/zones/", id, answer);
    dprintf("deleting zones:%d %d %s\n", (int) answer.status, id, answer.text());
    return true;
}

bool deleteobservable(
    const std::string& baseUrl, const std::string& credentials, int id, const RunGuard& guard)
{
    if (!guard.mayWrite())
        return false;
    Answer answer(guard);
    deleteItem(baseUrl, credentials, "/api/observables/", id, answer);
    dprintf("deleting observables:%d %d %s\n", (int) answer.status, id, answer.text());
    return true;
}

} // namespace nx::vms_server_plugins::analytics::stub
