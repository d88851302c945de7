#pragma once

// Blocking HTTP requests to the REST interface of an AI server.
//
// Every function here owns its transfer from start to end and can run on any thread at the same
// time as the others. The caller builds the URL, judges the HTTP status and frees the body with
// free(). The credentials are one "user:password" text; null or empty sends no authentication.
// libcurl must have been initialised globally (curl_global_init) before the first call.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace nx::vms_server_plugins::analytics::stub {

class BudgetReservation;

/**
 * Connect time-out of a request that is not given one, in milliseconds: an AI server on the local
 * network accepts within a fraction of this, and a wrong address should not hold a configuration
 * run for long.
 */
constexpr long kRestDefaultConnectTimeoutMs = 3000;

/**
 * Total time-out of a request that is not given one, in milliseconds. It ends a request to a
 * server that accepts the connection and then stays silent, so that a configuration run (and
 * every later run of the same camera) is held at most this long per request.
 */
constexpr long kRestDefaultTotalTimeoutMs = 15000;

/**
 * Largest answer body that a request takes in, in bytes: 16 MiB. The largest real answer is
 * "/api.json", about 250 bytes per zone or observable of every channel: some 100 KB for a camera
 * that uses every area, line, event, rule and counter, so 16 MiB holds well over a hundred such
 * cameras, more than one AI server analyses. Beyond it the peer is sending without end, and the
 * transfer is ended before it can grow the VMS process; the body is held in memory whole, so the
 * four probes of the settings page hold at most 64 MiB of answers at once.
 */
constexpr std::uint64_t kRestMaxAnswerBytes = 16ull * 1024 * 1024;

/** The write target of one transfer: a heap block, always NUL-terminated behind `length` bytes. */
struct ResponseBuffer
{
    char* data = nullptr;
    std::uint64_t length = 0;
    /** Size of the block: it grows by doubling, so that a large answer is not copied per piece. */
    std::uint64_t capacity = 0;
    /** The answer went beyond kRestMaxAnswerBytes and the transfer was ended. */
    bool capped = false;
    /** Where the block's bytes are counted (none: not counted). */
    BudgetReservation* reservation = nullptr;
    /** The budget had no room for the next piece by the request's deadline; the transfer ended. */
    bool budgetSpent = false;
};

// The five request functions share one contract:
// - the return value is libcurl's result code of the transfer (0 = the transfer completed,
//   whatever the HTTP status);
// - *httpCode receives the status of the last response (0 when none arrived);
// - *body receives the response body as a NUL-terminated malloc'ed block for the caller to
//   free() (the empty text when nothing arrived), *bodyLength its length without the NUL;
// - all three out-values are written on every call, also on failure;
// - an answer longer than kRestMaxAnswerBytes ends the transfer: the request fails with a result
//   code other than 0, status 0 and the empty text (as a transfer without a response), so that
//   no caller takes it for a success, and one line with the URL (without credentials) says so;
// - with a `reservation`, the body's block is counted in it as it grows, and the reservation's
//   deadline is set to the request's own (its start and its total time-out): a piece that finds
//   no room in the budget by then ends the transfer, and the request fails as a time-out does
//   (CURLE_OPERATION_TIMEDOUT, status 0, the empty text) with one line that names the URL. The
//   caller keeps the reservation for as long as it keeps the body.

/** GET with the default time-outs. */
int devicegethttp(const char* url, char** body, long* httpCode, unsigned long* bodyLength,
    const char* userpwd, BudgetReservation* reservation = nullptr);

/**
 * GET with the given connect and total time-outs in milliseconds. A time-out that is not positive
 * stands for the default one, so that this request too always ends by itself.
 */
int devicegethttptimeout(
    const char* url,
    char** body,
    long* httpCode,
    unsigned long* bodyLength,
    const char* userpwd,
    long connectTimeoutMs,
    long timeoutMs,
    BudgetReservation* reservation = nullptr);

/** PUT of a JSON body (null = empty body), with the default time-outs. */
int deviceputhttpjson(
    const char* url,
    const char* json,
    char** body,
    long* httpCode,
    unsigned long* bodyLength,
    const char* userpwd,
    BudgetReservation* reservation = nullptr);

/** POST of a JSON body (null = empty body), with the default time-outs. */
int deviceposthttpjson(
    const char* url,
    const char* json,
    char** body,
    long* httpCode,
    unsigned long* bodyLength,
    const char* userpwd,
    BudgetReservation* reservation = nullptr);

/** DELETE, with the default time-outs. */
int devicedeletehttp(const char* url, char** body, long* httpCode, unsigned long* bodyLength,
    const char* userpwd, BudgetReservation* reservation = nullptr);

/**
 * Reads the server description base + "/api.json". True only when the transfer completed with
 * status 200 and the body parses as JSON; the document is then moved into `out`. On false `out`
 * is left as it was. With a time-out that is not positive the request runs with the defaults.
 * The document holds at most kPeerJsonMaxValues values. With a reservation, the answer and the
 * document are counted against its budget, waiting for room at most until the request's deadline
 * (a read that finds none fails as a time-out does, with one line); the answer's bytes are given
 * back when the read returns, the document's stay in the reservation, which the caller keeps for
 * as long as it keeps the document.
 */
bool GetZYLApiJson(
    nlohmann::json& out,
    const char* base,
    const char* userpwd,
    int connectTimeoutMs,
    int totalTimeoutMs,
    BudgetReservation* reservation = nullptr);

/**
 * The URL as it may be written to the output: any user information ("user:password@") in its
 * authority is replaced by "***@", so that a password typed into a server address never shows.
 */
std::string urlForLog(const char* url);

} // namespace nx::vms_server_plugins::analytics::stub
