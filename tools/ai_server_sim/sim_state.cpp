/*
 * Keeps the simulated server's JSON document and answers its REST operations, along with the
 * request record, the injected faults and the credentials. The REST methods read or edit one
 * shared document in place and return a status and a JSON text; zones that exist only as a count
 * are spliced into the text of the whole document. A request is recorded under a sequence number
 * and later completed under it, while a matching fault is taken and may hold the request until it
 * is cleared or the simulator stops. SimState guards its data with one mutex, and the held
 * requests wait on one condition variable tied to it.
 */
#include "sim_state.h"

#include <algorithm>
#include <stdexcept>

#include "hostile.h"

namespace ai_server_sim {

namespace {

// Stands in for both the software version and the package version when the default document is
// built and neither option is given.
const char* kDefaultVersion = "2.1.0";

// A list with one key and value pair becomes an object, so the message "no user data" is sent as
// {"error":"no user data"}.
std::string errorBody(const std::string& message)
{
    return dumpJson(json{{"error", message}});
}

// Returns nullopt and sets *error when the text does not parse or parses to something else than an
// object; *error is untouched on success. The pointer is written without a check, so it must not
// be null.
std::optional<json> parseObject(const std::string& body, std::string* error)
{
    // With exceptions off, a text that does not parse gives a "discarded" value instead of a
    // throw, so it has to be tested before the type is looked at.
    json value = json::parse(body, nullptr, /*allow_exceptions*/ false);
    if (value.is_discarded())
    {
        *error = "body is not JSON";
        return std::nullopt;
    }
    if (!value.is_object())
    {
        *error = "body is not a JSON object";
        return std::nullopt;
    }
    return value;
}

// Key of a collection as an id; nullopt for keys that are not plain decimal numbers.
std::optional<int64_t> keyId(const std::string& key)
{
    // Eighteen digits give at most 999999999999999999, which fits in int64_t with room for the +1
    // in allocateId(); a 19-digit key could overflow the sum below.
    if (key.empty() || key.size() > 18)
        return std::nullopt;
    int64_t v = 0;
    for (char c: key)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Picks the slot of m_nextId: 0 for "zones", 1 for anything else. The std::string makes this a
// comparison of the text; two const char* would compare addresses.
int collectionIndex(const char* collection)
{
    return std::string(collection) == "zones" ? 0 : 1;
}

const char* itemName(const char* collection)
{
    return collectionIndex(collection) == 0 ? "zone" : "observable";
}

} // namespace

//-------------------------------------------------------------------------------------------------
// Fault

bool Fault::matches(const std::string& m, const std::string& p) const
{
    // The comparison is case-sensitive and relies on fromJson() having turned the fault's method
    // into upper case.
    if (!method.empty() && method != m)
        return false;
    if (!path.empty() && path.back() == '*')
        return p.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
    // Without the '*' the whole path has to be equal: "/api.json" does not match "/api.json/x",
    // while "/api*" compares just the first four characters and matches both. A lone "*" compares
    // none and so matches every path.
    return p == path;
}

// Options that were not given are written as null rather than left out, and "remaining" null means
// no limit on the uses. The tiny value goes out under "value", and "released" is not reported.
json Fault::toJson() const
{
    json j{{"id", id}, {"path", path}, {"hits", hits}, {"hang", hang}, {"notJson", notJson},
        {"apply", apply}, {"delayMs", delayMs}, {"endless", endless},
        {"dribbleEveryMs", dribbleEveryMs}};
    j["dribbleAfter"] = dribbleAfter ? json(*dribbleAfter) : json(nullptr);
    j["nestingDepth"] = nestingDepth ? json(*nestingDepth) : json(nullptr);
    j["tinyValues"] = tinyValues ? json(*tinyValues) : json(nullptr);
    j["value"] = tinyValue;
    j["method"] = method.empty() ? json(nullptr) : json(method);
    j["status"] = status ? json(*status) : json(nullptr);
    j["body"] = body ? json(*body) : json(nullptr);
    j["remaining"] = remaining ? json(*remaining) : json(nullptr);
    return j;
}

// Checks each member by itself first, then the combinations, and throws at the first problem, so a
// caller gets either a complete fault or none. A member that is null counts as not given, except
// for "path". The id stays 0 until addFault() sets it.
Fault Fault::fromJson(const json& j)
{
    if (!j.is_object())
        throw std::invalid_argument("a fault is a JSON object");
    Fault f;
    const auto path = j.find("path");
    if (path == j.end() || !path->is_string() || path->get<std::string>().empty())
        throw std::invalid_argument("a fault needs a non-empty \"path\"");
    f.path = path->get<std::string>();
    // rfind() with position 0 can match at the start only, so this is a prefix test; it also
    // refuses "/_sim*".
    if (f.path.rfind("/_sim", 0) == 0)
        throw std::invalid_argument("the control API cannot be faulted");
    if (const auto m = j.find("method"); m != j.end() && !m->is_null())
    {
        if (!m->is_string())
            throw std::invalid_argument("\"method\" must be a string");
        f.method = m->get<std::string>();
        // The lambda takes an unsigned char because std::toupper() is undefined for negative
        // values, which a plain char may have.
        std::transform(f.method.begin(), f.method.end(), f.method.begin(),
            [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    }
    if (const auto s = j.find("status"); s != j.end() && !s->is_null())
    {
        const auto v = intMember(j, "status");
        if (!v || *v < 100 || *v > 999)
            throw std::invalid_argument("\"status\" must be a number from 100 to 999");
        f.status = static_cast<int>(*v);
    }
    if (const auto b = j.find("body"); b != j.end() && !b->is_null())
    {
        // A body given as JSON is sent as its text; a string is sent as it is.
        f.body = b->is_string() ? b->get<std::string>() : dumpJson(*b);
    }
    if (const auto v = j.find("notJson"); v != j.end() && !v->is_null())
    {
        if (!v->is_boolean())
            throw std::invalid_argument("\"notJson\" must be a boolean");
        f.notJson = v->get<bool>();
    }
    if (const auto v = j.find("hang"); v != j.end() && !v->is_null())
    {
        if (!v->is_boolean())
            throw std::invalid_argument("\"hang\" must be a boolean");
        f.hang = v->get<bool>();
    }
    if (const auto v = j.find("apply"); v != j.end() && !v->is_null())
    {
        if (!v->is_boolean())
            throw std::invalid_argument("\"apply\" must be a boolean");
        f.apply = v->get<bool>();
    }
    if (const auto v = j.find("endless"); v != j.end() && !v->is_null())
    {
        if (!v->is_boolean())
            throw std::invalid_argument("\"endless\" must be a boolean");
        f.endless = v->get<bool>();
    }
    if (const auto v = j.find("dribbleAfter"); v != j.end() && !v->is_null())
    {
        const auto bytes = intMember(j, "dribbleAfter");
        if (!bytes || *bytes < 0 || *bytes > kMaxHostileBodyBytes)
        {
            throw std::invalid_argument("\"dribbleAfter\" must be a number from 0 to "
                + std::to_string(kMaxHostileBodyBytes));
        }
        f.dribbleAfter = *bytes;
    }
    if (const auto v = j.find("dribbleEveryMs"); v != j.end() && !v->is_null())
    {
        const auto ms = intMember(j, "dribbleEveryMs");
        if (!ms || *ms < 1 || *ms > 60000)
            throw std::invalid_argument("\"dribbleEveryMs\" must be a number from 1 to 60000");
        f.dribbleEveryMs = *ms;
    }
    // Tests whether the option is present, not its value: "dribbleAfter" 0 is valid with "endless"
    // and is still refused without it.
    if (f.dribbleAfter && !f.endless)
        throw std::invalid_argument("\"dribbleAfter\" goes with \"endless\" only");
    if (const auto v = j.find("nestingDepth"); v != j.end() && !v->is_null())
    {
        // Each level of nesting costs at least an opening and a closing character, hence half the
        // byte limit as the upper bound.
        const auto depth = intMember(j, "nestingDepth");
        if (!depth || *depth < 1 || *depth > kMaxHostileBodyBytes / 2)
        {
            throw std::invalid_argument("\"nestingDepth\" must be a number from 1 to "
                + std::to_string(kMaxHostileBodyBytes / 2));
        }
        f.nestingDepth = *depth;
    }
    if (const auto v = j.find("tinyValues"); v != j.end() && !v->is_null())
    {
        const auto bytes = intMember(j, "tinyValues");
        if (!bytes || *bytes < 1 || *bytes > kMaxHostileBodyBytes)
        {
            throw std::invalid_argument("\"tinyValues\" must be a number from 1 to "
                + std::to_string(kMaxHostileBodyBytes));
        }
        f.tinyValues = *bytes;
        // The small value is read only together with "tinyValues"; otherwise the default of the
        // struct stays.
        f.tinyValue = tinyValueIn(j);
    }
    // The generated answers replace the whole answer: they go with nothing that also shapes it.
    if (f.endless && (f.notJson || f.hang || f.apply || f.nestingDepth || f.tinyValues))
    {
        throw std::invalid_argument("\"endless\" goes with none of \"notJson\", \"hang\", "
            "\"apply\", \"nestingDepth\", \"tinyValues\"");
    }
    // Each check leaves out the pairs an earlier one has covered: "endless" with "tinyValues" was
    // refused above, so it is not repeated here. "status" and "delayMs" are in none of the lists
    // and go with every kind of answer.
    if (f.tinyValues && (f.body || f.notJson || f.hang || f.apply || f.nestingDepth))
    {
        throw std::invalid_argument("\"tinyValues\" goes with none of \"body\", \"notJson\", "
            "\"hang\", \"apply\", \"nestingDepth\"");
    }
    if (f.nestingDepth && (f.body || f.notJson || f.hang || f.apply))
    {
        throw std::invalid_argument(
            "\"nestingDepth\" goes with none of \"body\", \"notJson\", \"hang\", \"apply\"");
    }
    if (j.contains("delayMs") && !j["delayMs"].is_null())
    {
        const auto v = intMember(j, "delayMs");
        if (!v || *v < 0 || *v > 3600000)
            throw std::invalid_argument("\"delayMs\" must be a number from 0 to 3600000");
        f.delayMs = *v;
    }
    if (j.contains("count") && !j["count"].is_null())
    {
        const auto v = intMember(j, "count");
        if (!v || *v < 1)
            throw std::invalid_argument("\"count\" must be a number of at least 1");
        // Without "count" this stays nullopt and the fault never runs out. With "count" 2,
        // takeFault() hands it out twice and then passes over it.
        f.remaining = *v;
    }
    // Refuses a fault that would change nothing. "apply" is not in the test, since by itself it
    // gives no status or body to put in place; a "delayMs" of 0 or a "notJson" of false does not
    // count either.
    if (!f.hang && !f.status && !f.body && !f.notJson && f.delayMs == 0 && !f.endless
        && !f.nestingDepth && !f.tinyValues)
    {
        throw std::invalid_argument("a fault needs one of \"status\", \"body\", \"notJson\", "
            "\"hang\", \"delayMs\", \"endless\", \"nestingDepth\", \"tinyValues\"");
    }
    return f;
}

//-------------------------------------------------------------------------------------------------
// ListedZones

json ListedZones::toJson() const
{
    // "firstId" lets a client work out the ids: with a count of 3 they are 100000000 to 100000002.
    // Which of them are deleted is not reported, only how many are left.
    return json{{"channel", channel}, {"count", count}, {"left", left},
        {"firstId", kListedZoneFirstId}};
}

// Starts with nothing deleted. From here on "left" has to equal the number of false entries in
// "deleted", because getApi() uses it to tell whether there is anything to add.
ListedZones ListedZones::fromJson(const json& j)
{
    if (!j.is_object())
        throw std::invalid_argument("listed zones are a JSON object");
    ListedZones z;
    const auto channel = intMember(j, "channel");
    if (!channel || *channel < 0)
        throw std::invalid_argument("\"channel\" must be a number of at least 0");
    const auto count = intMember(j, "count");
    if (!count || *count < 0 || *count > kMaxListedZones)
    {
        throw std::invalid_argument(
            "\"count\" must be a number from 0 to " + std::to_string(kMaxListedZones));
    }
    z.channel = *channel;
    z.count = *count;
    z.left = *count;
    // One entry per zone: getApi() and deleteItem() index this vector with any number below
    // "count" and do no bounds check of their own. The range check above keeps the cast valid.
    z.deleted.assign(static_cast<size_t>(*count), false);
    return z;
}

//-------------------------------------------------------------------------------------------------
// RequestRecord

json RequestRecord::toJson() const
{
    json j{{"seq", seq}, {"tMs", tMs}, {"method", method}, {"path", path}, {"query", query},
        {"body", body}, {"credentials", credentials}, {"credentialsOk", credentialsOk},
        {"status", status}, {"outcome", outcome}, {"sentBytes", sentBytes}};
    j["fault"] = fault ? json(*fault) : json(nullptr);
    return j;
}

//-------------------------------------------------------------------------------------------------
// SimState

SimState::SimState(const Options& options): m_auth(options.auth), m_listed(options.listedZones)
{
    // No lock is needed while constructing. A given document is taken without a check of its type,
    // which is why the REST methods test is_object() before they look into it.
    if (options.document)
    {
        m_doc = *options.document;
        if (options.version)
            setVersion(m_doc, *options.version);
        // The package version follows the software version unless it is given itself: with version
        // "3.0.1" alone both become 3.0.1. With neither, the document's own entries stay as they
        // are.
        if (options.packageVersion || options.version)
            setPackageVersion(m_doc, options.packageVersion.value_or(options.version.value_or("")));
    }
    else
    {
        const std::string version = options.version.value_or(kDefaultVersion);
        m_doc = defaultDocument(version, options.packageVersion.value_or(version),
            options.channels);
    }
}

// The channels get the keys "0" to channels - 1, so 4 gives "0" to "3"; zero or a negative number
// leaves the collection empty.
json SimState::defaultDocument(
    const std::string& version, const std::string& packageVersion, int channels)
{
    json doc = json::object();
    setVersion(doc, version);
    setPackageVersion(doc, packageVersion);
    json ch = json::object();
    for (int i = 0; i < channels; ++i)
        ch[std::to_string(i)] = json{{"name", "Channel " + std::to_string(i)}, {"enabled", true}};
    doc["channels"] = ch;
    doc["zones"] = json::object();
    doc["observables"] = json::object();
    return doc;
}

// Splits at the dots and keeps "0" for parts that are missing: "2.1" gives "2", "1", "0". Text
// after a third dot is ignored, and the parts are not checked to be numbers.
void SimState::setVersion(json& document, const std::string& version)
{
    // The server writes each part of its version as a text.
    std::string parts[3] = {"0", "0", "0"};
    size_t start = 0;
    for (int i = 0; i < 3; ++i)
    {
        const size_t dot = version.find('.', start);
        parts[i] = version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (!document.is_object())
        document = json::object();
    // operator[] creates the levels that are missing and leaves their other members alone. It
    // throws when one of the levels already holds something other than an object or null.
    document["software"]["zyl"]["box"]["version"] =
        json{{"major", parts[0]}, {"minor", parts[1]}, {"patch", parts[2]}};
}

// Replaces the first entry that holds "plugin_server", or appends one, so repeated calls do not
// pile up entries. The entry is replaced as a whole, with any other members it had.
void SimState::setPackageVersion(json& document, const std::string& packageVersion)
{
    // "user_data" is a list of JSON texts; the plug-in server's entry is one of them.
    if (!document.is_object())
        document = json::object();
    // The entry is dumped to text here and dumped again as a string with the whole document, so a
    // client has to parse it a second time.
    const std::string entry = dumpJson(json{{"plugin_server", {{"package_version", packageVersion}}}});
    json& userData = document["user_data"];
    if (!userData.is_array())
        userData = json::array();
    for (auto& item: userData)
    {
        if (!item.is_string())
            continue;
        // Other entries may be any text; one that does not parse comes back discarded, fails
        // is_object() and is left untouched.
        const json parsed = json::parse(item.get<std::string>(), nullptr, false);
        if (parsed.is_object() && parsed.contains("plugin_server"))
        {
            item = entry;
            return;
        }
    }
    userData.push_back(entry);
}

RestReply SimState::getApi() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Also covers a list whose zones have all been deleted: the answer is then the plain document
    // again.
    if (m_listed.left == 0 || !m_doc.is_object())
        return {200, dumpJson(m_doc)};

    // The document's own zones, then the listed ones that are left, written as text: the
    // simulator never holds them as JSON values.
    json rest = m_doc;
    // A "zones" member that is missing or not an object is answered as an empty object with the
    // listed zones in it; the stored document is not changed.
    json own = rest.contains("zones") && rest["zones"].is_object() ? rest["zones"] : json::object();
    rest.erase("zones");
    std::string text = dumpJson(rest);
    text.pop_back(); //< the closing brace
    // A document with no other members leaves just "{" here, and a comma after it would make the
    // JSON invalid.
    if (text.size() > 1)
        text += ',';
    text += "\"zones\":";
    std::string zones = dumpJson(own);
    zones.pop_back();
    text += zones;
    bool first = own.empty();
    // The part after the id is the same for every listed zone, so it is built once. For channel 2
    // a zone reads "100000000":{"channel":2}.
    const std::string body = "\":{\"channel\":" + std::to_string(m_listed.channel) + "}";
    for (int64_t i = 0; i < m_listed.count; ++i)
    {
        if (m_listed.deleted[static_cast<size_t>(i)])
            continue;
        if (!first)
            text += ',';
        first = false;
        text += '"';
        text += std::to_string(kListedZoneFirstId + i);
        text += body;
    }
    // Closes the zones object and then the document, whose closing braces were both taken off
    // above.
    text += "}}";
    return {200, std::move(text)};
}

RestReply SimState::getUserData() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The order matters in this const method: operator[] on a const object must not be used with a
    // key that is absent, so contains() comes first.
    if (!m_doc.is_object() || !m_doc.contains("user_data"))
        return {404, errorBody("no user data")};
    return {200, dumpJson(m_doc["user_data"])};
}

RestReply SimState::getChannel(int64_t channel) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = std::to_string(channel);
    if (!m_doc.is_object() || !m_doc.contains("channels") || !m_doc["channels"].is_object()
        || !m_doc["channels"].contains(key))
    {
        return {404, errorBody("no such channel " + key)};
    }
    return {200, dumpJson(m_doc["channels"][key])};
}

// Creates the channel when it does not exist yet, unlike putItem(), and replaces it as a whole
// when it does. The body is parsed before the lock is taken, so a long one does not hold up other
// requests.
RestReply SimState::putChannel(int64_t channel, const std::string& body)
{
    std::string error;
    auto value = parseObject(body, &error);
    if (!value)
        return {400, errorBody(error)};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_doc.is_object())
        m_doc = json::object();
    json& channels = m_doc["channels"];
    // operator[] has just inserted a null if the collection was missing; that is turned into an
    // object, while any other type is left as it is and answered with 500.
    if (channels.is_null())
        channels = json::object();
    if (!channels.is_object())
        return {500, errorBody("the channels collection is not an object")};
    channels[std::to_string(channel)] = *value;
    return {200, dumpJson(*value)};
}

// The caller must hold m_mutex and must have made the collection an object; postItem() does both.
int64_t SimState::allocateId(const char* collection)
{
    // Ids only ever grow: a deleted id is not given out again, and an id that a replaced
    // document already holds is skipped.
    int64_t& next = m_nextId[collectionIndex(collection)];
    const json& items = m_doc[collection];
    if (items.is_object())
    {
        // The keys come in no useful numeric order, so all of them are looked at. With next at 1
        // and the keys "3", "7" and "abc", the result is 8 and next becomes 9; "abc" is no id and
        // is skipped.
        for (const auto& [key, value]: items.items())
        {
            if (const auto id = keyId(key); id && *id >= next)
                next = *id + 1;
        }
    }
    return next++;
}

RestReply SimState::postItem(const char* collection, const std::string& body)
{
    std::string error;
    auto value = parseObject(body, &error);
    if (!value)
        return {400, errorBody(error)};
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_doc.is_object())
        m_doc = json::object();
    json& items = m_doc[collection];
    if (items.is_null())
        items = json::object();
    if (!items.is_object())
        return {500, errorBody(std::string("the ") + collection + " collection is not an object")};
    // The reference "items" stays valid across this call, because the collection already exists
    // and allocateId() inserts nothing.
    const int64_t id = allocateId(collection);
    items[std::to_string(id)] = std::move(*value);
    return {201, dumpJson(json{{"index", id}})};
}

// Looks in the document only, so a listed zone is answered with 404 although "/api.json" shows it.
// The item is looked up before the body is parsed: an unknown id with a broken body gives 404, not
// 400.
RestReply SimState::putItem(const char* collection, int64_t id, const std::string& body)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string key = std::to_string(id);
    if (!m_doc.is_object() || !m_doc.contains(collection) || !m_doc[collection].is_object()
        || !m_doc[collection].contains(key))
    {
        return {404, errorBody(std::string("no such ") + itemName(collection) + " " + key)};
    }
    std::string error;
    auto value = parseObject(body, &error);
    if (!value)
        return {400, errorBody(error)};
    m_doc[collection][key] = std::move(*value);
    return {200, dumpJson(json{{"index", id}})};
}

RestReply SimState::deleteItem(const char* collection, int64_t id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The order of the conditions protects the index: the id has to lie between the first listed
    // id and the count before "deleted" is read. A second DELETE of the same zone finds its entry
    // set, falls through to the document and gets 404 unless the document holds that id.
    if (collectionIndex(collection) == 0 && id >= kListedZoneFirstId
        && id - kListedZoneFirstId < m_listed.count
        && !m_listed.deleted[static_cast<size_t>(id - kListedZoneFirstId)])
    {
        m_listed.deleted[static_cast<size_t>(id - kListedZoneFirstId)] = true;
        // Done once per zone, together with setting its entry, which keeps "left" in step with
        // "deleted".
        --m_listed.left;
        return {200, dumpJson(json{{"index", id}})};
    }
    const std::string key = std::to_string(id);
    if (!m_doc.is_object() || !m_doc.contains(collection) || !m_doc[collection].is_object()
        || !m_doc[collection].contains(key))
    {
        return {404, errorBody(std::string("no such ") + itemName(collection) + " " + key)};
    }
    m_doc[collection].erase(key);
    return {200, dumpJson(json{{"index", id}})};
}

json SimState::document() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_doc;
}

// The id counters are not reset. If the new document holds higher ids, allocateId() moves past
// them at the next POST.
void SimState::replaceDocument(const json& document)
{
    if (!document.is_object())
        throw std::invalid_argument("the document must be a JSON object");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_doc = document;
}

json SimState::idState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return json{{"nextZoneId", m_nextId[0]}, {"nextObservableId", m_nextId[1]},
        {"listedZones", m_listed.toJson()}};
}

// Brings its own "deleted" entries, so deletions made in the earlier list are forgotten. The
// vector must have "count" entries, as fromJson() makes it.
void SimState::setListedZones(ListedZones zones)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_listed = std::move(zones);
}

json SimState::listedZones() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_listed.toJson();
}

bool SimState::authRequired() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_auth.has_value();
}

// nullopt turns authentication off; checkCredentials() then reports *ok as false for every header.
void SimState::setAuth(std::optional<std::string> userColonPassword)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_auth = std::move(userColonPassword);
}

// *came tells whether there was a header at all, *ok whether it matched. Each early return leaves
// *ok false, so a malformed header counts as wrong credentials rather than as none.
void SimState::checkCredentials(const std::string& header, bool* came, bool* ok) const
{
    *came = !header.empty();
    *ok = false;
    if (header.empty())
        return;
    static const std::string kBasic = "Basic ";
    if (header.size() <= kBasic.size())
        return;
    // The scheme name is compared in lower case, so "BASIC" and "basic" are accepted too; the size
    // check above guarantees all six characters.
    std::string scheme = header.substr(0, kBasic.size());
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "basic ")
        return;
    size_t start = kBasic.size();
    while (start < header.size() && header[start] == ' ')
        ++start;
    size_t end = header.size();
    while (end > start && (header[end - 1] == ' ' || header[end - 1] == '\r'))
        --end;
    const auto decoded = base64Decode(std::string_view(header).substr(start, end - start));
    if (!decoded)
        return;
    // Taken only now, as the parsing uses nothing shared; m_auth can be changed by setAuth() at
    // any time.
    std::lock_guard<std::mutex> lock(m_mutex);
    *ok = m_auth.has_value() && constantTimeEquals(*decoded, *m_auth);
}

// Any seq set by the caller is overwritten. Numbering and appending under one lock keep the deque
// in ascending order, which completeRequest() relies on to stop early. The returned number is what
// completeRequest() needs later.
uint64_t SimState::recordRequest(RequestRecord record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    record.seq = m_nextSeq++;
    const uint64_t seq = record.seq;
    m_requests.push_back(std::move(record));
    while (m_requests.size() > kMaxRequestRecords)
    {
        m_requests.pop_front();
        ++m_droppedRequests;
    }
    return seq;
}

void SimState::completeRequest(uint64_t seq, int status, const std::string& outcome,
    std::optional<uint64_t> sentBytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_requests.empty() || seq < m_requests.front().seq)
        return; // dropped from the record, or cleared
    // The record is ordered by seq, but clearing may have left gaps: search from the back.
    for (auto it = m_requests.rbegin(); it != m_requests.rend(); ++it)
    {
        if (it->seq == seq)
        {
            it->status = status;
            it->outcome = outcome;
            if (sentBytes)
                it->sentBytes = *sentBytes;
            return;
        }
        // In ascending order nothing further to the front can match: with 5 and 9 in the record, a
        // search for 7 ends at 5.
        if (it->seq < seq)
            return;
    }
}

// sinceSeq is exclusive, so 0 returns everything kept. To go on from an answer pass "nextSeq" - 1;
// passing "nextSeq" itself would skip the next request.
json SimState::requests(uint64_t sinceSeq, bool clear)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    json list = json::array();
    for (const auto& r: m_requests)
    {
        if (r.seq > sinceSeq)
            list.push_back(r.toJson());
    }
    json result{{"requests", std::move(list)}, {"dropped", m_droppedRequests},
        {"nextSeq", m_nextSeq}};
    // Clears the whole record, also the requests at or below sinceSeq that were not returned. The
    // lock is still held, so no request can arrive between listing and clearing and get lost.
    if (clear)
        m_requests.clear();
    return result;
}

// The numbering and the dropped count go on, so a late completeRequest() for a cleared request
// cannot hit a newer one.
void SimState::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

size_t SimState::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

// Faults are shared pointers so that a request still working with one keeps it alive after
// clearFaults() has taken it off the list.
int SimState::addFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    fault.id = m_nextFaultId++;
    m_faults.push_back(std::make_shared<Fault>(std::move(fault)));
    return m_faults.back()->id;
}

json SimState::faults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    json list = json::array();
    for (const auto& f: m_faults)
        list.push_back(f->toJson());
    return json{{"faults", std::move(list)}};
}

// An unknown id removes nothing and returns 0.
size_t SimState::clearFaults(std::optional<int> id)
{
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_faults.begin(); it != m_faults.end();)
        {
            if (!id || (*it)->id == *id)
            {
                (*it)->released = true;
                it = m_faults.erase(it);
                ++removed;
            }
            else
            {
                ++it;
            }
        }
    }
    // Every waiter shares this condition variable, so all are woken and each checks its own fault;
    // those whose fault was not released go back to waiting.
    m_cv.notify_all();
    return removed;
}

// The oldest fault that matches and has uses left wins. With two faults of "count" 1 on one path,
// the first request gets the first, the second request the other and the third none.
std::shared_ptr<Fault> SimState::takeFault(const std::string& method, const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_faults.begin(); it != m_faults.end(); ++it)
    {
        std::shared_ptr<Fault> f = *it;
        // A used-up fault stays in the list (with 0 remaining) until it is cleared, so that
        // clearing it still releases the requests it holds.
        if ((f->remaining && *f->remaining <= 0) || !f->matches(method, path))
            continue;
        ++f->hits;
        if (f->remaining)
            --*f->remaining;
        return f;
    }
    return nullptr;
}

// Waiting gives up the mutex, so other requests go on meanwhile. The fault must not be null, since
// the condition reads its flag.
bool SimState::holdFor(const std::shared_ptr<Fault>& fault, int64_t delayMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto released = [&] { return m_stopping || fault->released; };
    if (delayMs < 0)
    {
        m_cv.wait(lock, released);
        return false;
    }
    // wait_for() returns the value of the condition, hence the negation: a timeout without release
    // gives true. With a delay of 0 it returns at once, true unless the fault is released or the
    // simulator is stopping.
    return !m_cv.wait_for(lock, std::chrono::milliseconds(delayMs), released);
}

bool SimState::released(const std::shared_ptr<Fault>& fault) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping || fault->released;
}

// The flag is set under the mutex so that a waiter cannot check it and then miss the wake-up. It
// is never reset, so later calls of holdFor() return false at once.
void SimState::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_all();
}

bool SimState::stopping() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

} // namespace ai_server_sim
