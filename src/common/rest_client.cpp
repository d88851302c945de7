#include "common/rest_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "common/debug_print.h"
#include "common/peer_budget.h"
#include "common/peer_json.h"

namespace nx::vms_server_plugins::analytics::stub {

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

constexpr const char* kUserAgent = "libcurl-agent/1.0";

/**
 * Appends one piece of the response behind the text received so far, keeping the NUL. Returning
 * less than n makes libcurl end the transfer with a write error.
 */
unsigned long WriteMemoryCallback1(
    void* data, unsigned long size, unsigned long count, ResponseBuffer* buffer)
{
    if (count != 0 && size > kRestMaxAnswerBytes / count)
    {
        buffer->capped = true;
        return 0;
    }
    const std::uint64_t n = (std::uint64_t) size * count;
    if (n > kRestMaxAnswerBytes - buffer->length)
    {
        buffer->capped = true;
        return 0;
    }

    const std::uint64_t needed = buffer->length + n + 1;
    if (needed > buffer->capacity)
    {
        // Doubling keeps the copies of a large answer to a few in all (libcurl hands it over in
        // pieces of 16 KiB); the block never grows past what the cap can fill.
        const std::uint64_t doubled = std::min(2 * buffer->capacity, kRestMaxAnswerBytes + 1);
        std::uint64_t blockSize = std::max(needed, doubled);
        // The block is counted before it grows; the wait for room ends by the request's own
        // deadline, so this callback never holds the transfer past its time-out.
        if (buffer->reservation && !buffer->reservation->grow(blockSize - buffer->capacity))
        {
            buffer->budgetSpent = true;
            return 0;
        }
        char* grown = (char*) realloc(buffer->data, blockSize);
        if (!grown && blockSize > needed)
        {
            blockSize = needed;
            grown = (char*) realloc(buffer->data, blockSize);
        }
        if (!grown)
        {
            // The old block stays valid and is what the caller receives.
            puts("not enough memory (realloc returned NULL)");
            return 0;
        }
        buffer->data = grown;
        buffer->capacity = blockSize;
    }
    memcpy(buffer->data + buffer->length, data, n);
    buffer->length += n;
    buffer->data[buffer->length] = '\0';
    return n;
}

/** libcurl calls its write function through this exact type. */
size_t curlWriteFunction(char* data, size_t size, size_t count, void* userdata)
{
    return WriteMemoryCallback1(data, size, count, static_cast<ResponseBuffer*>(userdata));
}

/** Owns the response block until it is handed to the caller. */
class OwnedBuffer
{
public:
    OwnedBuffer()
    {
        m_buffer.data = (char*) malloc(1);
        if (m_buffer.data)
        {
            m_buffer.data[0] = '\0';
            m_buffer.capacity = 1;
        }
    }
    ~OwnedBuffer() { free(m_buffer.data); }
    OwnedBuffer(const OwnedBuffer&) = delete;
    OwnedBuffer& operator=(const OwnedBuffer&) = delete;

    bool ok() const { return m_buffer.data != nullptr; }
    ResponseBuffer* get() { return &m_buffer; }
    bool capped() const { return m_buffer.capped; }
    bool budgetSpent() const { return m_buffer.budgetSpent; }

    /** Drops what arrived: the caller gets the empty text. */
    void clear()
    {
        m_buffer.length = 0;
        m_buffer.data[0] = '\0';
        if (char* shrunk = (char*) realloc(m_buffer.data, 1))
        {
            m_buffer.data = shrunk;
            m_buffer.capacity = 1;
        }
    }

    /** Stores the block and its length in the out-values; the caller owns the block then. */
    void handOver(char** body, unsigned long* bodyLength)
    {
        if (bodyLength)
            *bodyLength = (unsigned long) m_buffer.length;
        if (body)
        {
            *body = m_buffer.data;
            m_buffer.data = nullptr;
        }
    }

private:
    ResponseBuffer m_buffer;
};

enum class Method { get, put, post, del };

struct Request
{
    Method method = Method::get;
    const char* url = "";
    /** The JSON body of a PUT or POST; never null, so libcurl never falls back to reading stdin. */
    const char* json = "";
    const char* userpwd = nullptr;
    long connectTimeoutMs = kRestDefaultConnectTimeoutMs;
    long timeoutMs = kRestDefaultTotalTimeoutMs;
    BudgetReservation* reservation = nullptr;
};

void setWriteAndAuth(CURL* curl, ResponseBuffer* buffer, const char* userpwd)
{
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlWriteFunction);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, buffer);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
    // Empty credentials mean no authentication at all, not an empty user name.
    if (userpwd && userpwd[0] != '\0')
    {
        // Any method the server offers: libcurl picks the strongest one of its 401 answer, so a
        // server that offers Digest gets Digest, and only a Basic-only server gets Basic.
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, (long) CURLAUTH_ANY);
        curl_easy_setopt(curl, CURLOPT_USERPWD, userpwd);
    }
}

void setTimeouts(CURL* curl, long connectTimeoutMs, long timeoutMs)
{
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // The requests run on worker threads: time-outs must not be enforced with signals.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

int perform(const Request& request, char** body, long* httpCode, unsigned long* bodyLength)
{
    if (httpCode)
        *httpCode = 0;
    if (bodyLength)
        *bodyLength = 0;
    if (body)
        *body = nullptr;

    OwnedBuffer buffer;
    if (!buffer.ok())
        return CURLE_OUT_OF_MEMORY;
    const std::size_t countedBefore = request.reservation ? request.reservation->counted() : 0;
    if (request.reservation)
    {
        request.reservation->setDeadline(
            std::chrono::steady_clock::now() + std::chrono::milliseconds(request.timeoutMs));
        buffer.get()->reservation = request.reservation;
    }

    HeaderList headers(nullptr, &curl_slist_free_all);
    if (request.method == Method::put || request.method == Method::post)
    {
        headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
        if (!headers)
        {
            buffer.handOver(body, bodyLength);
            return CURLE_OUT_OF_MEMORY;
        }
    }

    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
    {
        buffer.handOver(body, bodyLength);
        return CURLE_FAILED_INIT;
    }
    CURL* const c = curl.get();

    curl_easy_setopt(c, CURLOPT_URL, request.url);
    switch (request.method)
    {
        case Method::get:
            break;
        case Method::put:
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.json);
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case Method::post:
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.json);
            break;
        case Method::del:
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }
    setWriteAndAuth(c, buffer.get(), request.userpwd);
    setTimeouts(c, request.connectTimeoutMs, request.timeoutMs);

    // The URL names an AI server's REST interface: plain HTTP(S), and no redirect that could carry
    // the credentials to another host.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
#endif
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

    CURLcode result = curl_easy_perform(c);

    long code = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        code = 0;
    if (buffer.capped())
    {
        // A part of an answer is no answer: with status 0 no caller can take it for a success
        // (a 201 creation, a 2xx PUT, a 200 "/api.json"), and nothing of it is kept.
        dprintf("REST answer longer than %llu bytes, transfer ended: %s",
            (unsigned long long) kRestMaxAnswerBytes, textForLog(urlForLog(request.url)).c_str());
        code = 0;
        buffer.clear();
    }
    else if (buffer.budgetSpent())
    {
        // The server's own traffic holds its budget: this read ends when its time-out would
        // have, and fails as one.
        dprintf("REST answer of %s finds no room in its server's budget by the request's "
            "deadline, read ended as a time-out", urlForLog(request.url).c_str());
        code = 0;
        buffer.clear();
        result = CURLE_OPERATION_TIMEDOUT;
    }
    if ((buffer.capped() || buffer.budgetSpent()) && request.reservation)
        request.reservation->shrinkTo(countedBefore); //< nothing of the answer is kept
    if (httpCode)
        *httpCode = code;

    headers.reset();
    curl.reset();
    buffer.handOver(body, bodyLength);
    return (int) result;
}

const char* orEmpty(const char* text)
{
    return text ? text : "";
}

long positiveOr(long value, long fallback)
{
    return value > 0 ? value : fallback;
}

} // namespace

std::string urlForLog(const char* url)
{
    std::string text = orEmpty(url);
    const size_t scheme = text.find("://");
    const size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t end = std::min(text.find_first_of("/?#", begin), text.size());
    const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < begin || at >= end)
        return text;
    return text.substr(0, begin) + "***" + text.substr(at);
}

int devicegethttp(const char* url, char** body, long* httpCode, unsigned long* bodyLength,
    const char* userpwd, BudgetReservation* reservation)
{
    Request request;
    request.method = Method::get;
    request.url = orEmpty(url);
    request.userpwd = userpwd;
    request.reservation = reservation;
    return perform(request, body, httpCode, bodyLength);
}

int devicegethttptimeout(
    const char* url,
    char** body,
    long* httpCode,
    unsigned long* bodyLength,
    const char* userpwd,
    long connectTimeoutMs,
    long timeoutMs,
    BudgetReservation* reservation)
{
    Request request;
    request.method = Method::get;
    request.url = orEmpty(url);
    request.userpwd = userpwd;
    // libcurl reads 0 as "no limit": a time-out that is not positive stands for the default.
    request.connectTimeoutMs = positiveOr(connectTimeoutMs, kRestDefaultConnectTimeoutMs);
    request.timeoutMs = positiveOr(timeoutMs, kRestDefaultTotalTimeoutMs);
    request.reservation = reservation;
    return perform(request, body, httpCode, bodyLength);
}

int deviceputhttpjson(
    const char* url,
    const char* json,
    char** body,
    long* httpCode,
    unsigned long* bodyLength,
    const char* userpwd,
    BudgetReservation* reservation)
{
    const std::string shownUrl = textForLog(urlForLog(url));
    dprintf("deviceputhttpjson %s", shownUrl.c_str());
    // Written directly, without the debug print's empty line; a body that a server can make as
    // long as a channel document of megabytes shows only its beginning and its length.
    printf("posthttpjson:url %s\n", shownUrl.c_str());
    printf("posthttpjson:json %s\n", textForLog(orEmpty(json)).c_str());
    fflush(stdout);

    Request request;
    request.method = Method::put;
    request.url = orEmpty(url);
    request.json = orEmpty(json);
    request.userpwd = userpwd;
    request.reservation = reservation;
    return perform(request, body, httpCode, bodyLength);
}

int deviceposthttpjson(
    const char* url,
    const char* json,
    char** body,
    long* httpCode,
    unsigned long* bodyLength,
    const char* userpwd,
    BudgetReservation* reservation)
{
    dprintf("deviceposthttpjson: %s\n", textForLog(urlForLog(url)).c_str());

    Request request;
    request.method = Method::post;
    request.url = orEmpty(url);
    request.json = orEmpty(json);
    request.userpwd = userpwd;
    request.reservation = reservation;
    return perform(request, body, httpCode, bodyLength);
}

int devicedeletehttp(const char* url, char** body, long* httpCode, unsigned long* bodyLength,
    const char* userpwd, BudgetReservation* reservation)
{
    dprintf("devicedeletehttp %s", textForLog(urlForLog(url)).c_str());

    Request request;
    request.method = Method::del;
    request.url = orEmpty(url);
    request.userpwd = userpwd;
    request.reservation = reservation;
    return perform(request, body, httpCode, bodyLength);
}

bool GetZYLApiJson(
    nlohmann::json& out,
    const char* base,
    const char* userpwd,
    int connectTimeoutMs,
    int totalTimeoutMs,
    BudgetReservation* reservation)
{
    const std::string url = str_fmt("%s/api.json", orEmpty(base));

    char* body = nullptr;
    long httpCode = 0;
    unsigned long bodyLength = 0;
    int result;
    // The answer is counted on its own and given back when the read returns (after the block is
    // freed: it is declared first); the document is the caller's, counted in its reservation
    // until the same deadline.
    BudgetReservation answerReservation(reservation ? reservation->budget() : nullptr);
    if (connectTimeoutMs <= 0 || totalTimeoutMs <= 0)
        result = devicegethttp(
            url.c_str(), &body, &httpCode, &bodyLength, userpwd, &answerReservation);
    else
        result = devicegethttptimeout(url.c_str(), &body, &httpCode, &bodyLength, userpwd,
            connectTimeoutMs, totalTimeoutMs, &answerReservation);
    const std::unique_ptr<char, decltype(&free)> bodyOwner(body, &free);
    if (reservation)
        reservation->setDeadline(answerReservation.deadline());

    // A transfer that broke off after the status line (a time-out, a short body) can leave a
    // fragment that happens to parse; it is not the server's document.
    if (httpCode != 200 || result != CURLE_OK || !body)
        return false;

    try
    {
        out = parsePeerJson(body, body + bodyLength, reservation);
        return true;
    }
    catch (const PeerBudgetSpent&)
    {
        dprintf("api json of %s finds no room in its server's budget by the request's deadline, "
            "read ended as a time-out\n", urlForLog(url.c_str()).c_str());
        return false;
    }
    catch (const nlohmann::json::exception& e)
    {
        dprintf("json::exception %s:%d %s\n", __FILE__, __LINE__, e.what());
        return false;
    }
    catch (const std::exception& e)
    {
        // Out of memory while building the document: the probe or the run just sees a failure.
        dprintf("GetZYLApiJson: %s\n", e.what());
        return false;
    }
}

} // namespace nx::vms_server_plugins::analytics::stub
