// The REST side's state: the server document ("/api.json") with its channels, zones and
// observables, the record of every request, the injected faults and the HTTP credentials.
// Every member function may be called from any HTTP worker thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim_util.h"

namespace ai_server_sim {

// Answer of a REST handler.
struct RestReply
{
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
};

// One injected fault. Matching: "path" exactly, or as a prefix when it ends in '*'; "method"
// (upper case) when given.
struct Fault
{
    int id = 0;
    std::string path;
    std::string method; //< empty: any method
    std::optional<int> status;
    std::optional<std::string> body;
    bool notJson = false;
    bool hang = false;
    bool apply = false; //< run the normal handler, then replace its status and body
    bool endless = false; //< the status, then a body that never ends
    std::optional<int64_t> dribbleAfter; //< endless: after this many bytes, one byte at a time
    int64_t dribbleEveryMs = 200; //< the pause before each dribbled byte
    std::optional<int64_t> nestingDepth; //< a body nested this many levels deep
    std::optional<int64_t> tinyValues; //< a body of this many bytes of small values
    std::string tinyValue = "{}"; //< the small value of "tinyValues"
    int64_t delayMs = 0;
    std::optional<int64_t> remaining; //< nullopt: every request; else the next K requests
    int64_t hits = 0;
    bool released = false; //< cleared: requests held by it go on

    bool matches(const std::string& method, const std::string& path) const;
    json toJson() const;
    // Throws std::invalid_argument with the reason when the description is not usable.
    static Fault fromJson(const json& j);
};

// Zones that one channel lists in "/api.json" beyond the document's own: the count and channel
// are all the simulator keeps (and one bit per zone once it is deleted), so that a test can make
// a channel list hundreds of thousands of zones without a document of that size in memory. They
// show only in "/api.json"; a DELETE of one answers 200 and removes it from the list.
struct ListedZones
{
    int64_t channel = 0;
    int64_t count = 0; //< 0: none
    std::vector<bool> deleted;
    int64_t left = 0;

    json toJson() const;
    // {"channel": N, "count": K}; throws std::invalid_argument with the reason.
    static ListedZones fromJson(const json& j);
};

// Listed zones have the ids kListedZoneFirstId, kListedZoneFirstId + 1, ...: far above the ids
// that the simulator gives out itself.
constexpr int64_t kListedZoneFirstId = 100000000;
// Each listed zone is about 30 bytes of "/api.json": a million stays within a generated body.
constexpr int64_t kMaxListedZones = 1000000;

struct RequestRecord
{
    uint64_t seq = 0;
    int64_t tMs = 0;
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    bool credentials = false; //< an Authorization header came
    bool credentialsOk = false; //< ... and it carried the configured user and password
    int status = 0; //< 0 while unanswered (a held or hung request)
    std::optional<int> fault; //< id of the fault applied
    std::string outcome = "pending"; //< "answered", "hung", "closed"; "endless", "cut", "released"
    uint64_t sentBytes = 0; //< body bytes of an answer without end sent so far

    json toJson() const;
};

class SimState
{
public:
    struct Options
    {
        std::optional<json> document; //< from --api; default document otherwise
        std::optional<std::string> version; //< software version, "major.minor.patch"
        std::optional<std::string> packageVersion;
        int channels = 4; //< channel entries of the default document
        std::optional<std::string> auth; //< "user:password"
        ListedZones listedZones;
    };

    explicit SimState(const Options& options);

    static json defaultDocument(const std::string& version, const std::string& packageVersion,
        int channels);
    static void setVersion(json& document, const std::string& version);
    static void setPackageVersion(json& document, const std::string& packageVersion);

    // REST operations of the simulated server.
    RestReply getApi() const;
    RestReply getUserData() const;
    RestReply getChannel(int64_t channel) const;
    RestReply putChannel(int64_t channel, const std::string& body);
    RestReply postItem(const char* collection, const std::string& body);
    RestReply putItem(const char* collection, int64_t id, const std::string& body);
    RestReply deleteItem(const char* collection, int64_t id);

    // The whole document (control API).
    json document() const;
    // Throws std::invalid_argument when the value is not an object.
    void replaceDocument(const json& document);
    json idState() const;

    // The zones a channel lists beyond the document (count 0: none); replaces earlier ones.
    void setListedZones(ListedZones zones);
    json listedZones() const;

    // Credentials.
    bool authRequired() const;
    void setAuth(std::optional<std::string> userColonPassword);
    // Examines an Authorization header value (empty when none came).
    void checkCredentials(const std::string& header, bool* came, bool* ok) const;

    // Request record.
    uint64_t recordRequest(RequestRecord record);
    void completeRequest(uint64_t seq, int status, const std::string& outcome,
        std::optional<uint64_t> sentBytes = std::nullopt);
    json requests(uint64_t sinceSeq, bool clear);
    void clearRequests();
    size_t requestCount() const;

    // Faults.
    int addFault(Fault fault);
    json faults() const;
    // Removes one fault (or all with nullopt) and releases the requests that it holds.
    // Returns the number of faults removed.
    size_t clearFaults(std::optional<int> id);
    // The fault for this request, consuming one of its uses; nullptr when none applies.
    std::shared_ptr<Fault> takeFault(const std::string& method, const std::string& path);
    // Waits up to delayMs (forever with a negative value) unless the fault is released or the
    // simulator stops. Returns true when the full time passed.
    bool holdFor(const std::shared_ptr<Fault>& fault, int64_t delayMs);
    // True once the fault was cleared or the simulator stops: an answer without end then ends.
    bool released(const std::shared_ptr<Fault>& fault) const;

    // Releases every held request; nothing is held any more from now on.
    void stop();
    bool stopping() const;

private:
    int64_t allocateId(const char* collection);

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    json m_doc;
    int64_t m_nextId[2] = {1, 1}; //< zones, observables
    std::optional<std::string> m_auth;
    ListedZones m_listed;

    std::deque<RequestRecord> m_requests;
    uint64_t m_nextSeq = 1;
    uint64_t m_droppedRequests = 0;

    std::vector<std::shared_ptr<Fault>> m_faults;
    int m_nextFaultId = 1;
    bool m_stopping = false;
};

// The record keeps this many requests; older ones are dropped and counted.
constexpr size_t kMaxRequestRecords = 20000;

} // namespace ai_server_sim
