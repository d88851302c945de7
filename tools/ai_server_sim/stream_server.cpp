#include "stream_server.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <stdexcept>

#include "frame_format.h"
#include "metadata_scene.h"

namespace ai_server_sim {

namespace {

// The body of an invalid frame is read and dropped in pieces of at most this size, so the memory
// used does not depend on the length its header declares.
constexpr size_t kSkipChunk = 64 * 1024;
// Equals 67108864, the number written out in the error texts of inject(); change them together.
constexpr int64_t kMaxInjectedBody = 64 * 1024 * 1024;

// The lambda takes an unsigned char because tolower is undefined for a negative char value.
std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// An explicit null counts as absent and gives the fallback, while a value of another type throws,
// so a mistyped request is reported instead of being read as the default.
bool boolMember(const json& j, const char* key, bool fallback)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return fallback;
    if (!it->is_boolean())
        throw std::invalid_argument(std::string("\"") + key + "\" must be a boolean");
    return it->get<bool>();
}

// Absent or null gives nullopt, and a value that intMember cannot turn into an integer throws. A
// fraction is cut, so 2.9 is taken as 2.
std::optional<int64_t> numberMember(const json& j, const char* key)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    const auto v = intMember(j, key);
    if (!v)
        throw std::invalid_argument(std::string("\"") + key + "\" must be a number");
    return v;
}

std::optional<std::string> stringMember(const json& j, const char* key)
{
    const auto it = j.find(key);
    if (it == j.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::invalid_argument(std::string("\"") + key + "\" must be a string");
    return it->get<std::string>();
}

// Text of a body as the receiver reads JSON from it: up to the first NUL.
std::string textOf(const std::string& body)
{
    const size_t nul = body.find('\0');
    return nul == std::string::npos ? body : body.substr(0, nul);
}

// The value is padded to 16 digits, so leading zeros stay visible: 0x1122 becomes
// "0x0000000000001122".
std::string magicHex(uint64_t magic)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%016llx", static_cast<unsigned long long>(magic));
    return buf;
}

} // namespace

//-------------------------------------------------------------------------------------------------
// OpenReplyConfig

json OpenReplyConfig::toJson() const
{
    json j{{"mode", mode}, {"delayMs", delayMs}, {"nul", nul}, {"closeAfter", closeAfter}};
    j["channel"] = channel ? json(*channel) : json(nullptr);
    j["webPort"] = webPort ? json(*webPort) : json(nullptr);
    j["errCode"] = errCode ? json(*errCode) : json(nullptr);
    j["msg"] = msg ? json(*msg) : json(nullptr);
    j["errMsg"] = errMsg ? *errMsg : json(nullptr);
    j["errMsgDepth"] = errMsgDepth ? json(*errMsgDepth) : json(nullptr);
    j["repeat"] = repeat;
    j["intervalMs"] = intervalMs;
    if (mode == "raw")
        j["body"] = body;
    return j;
}

OpenReplyConfig OpenReplyConfig::fromJson(const json& j)
{
    if (!j.is_object())
        throw std::invalid_argument("an open reply is a JSON object");
    OpenReplyConfig s;
    const auto mode = stringMember(j, "mode");
    if (!mode)
        throw std::invalid_argument("an open reply needs a \"mode\"");
    const std::string m = lower(*mode);
    static const std::pair<const char*, const char*> kModes[] = {
        {"success", "success"}, {"refuse", "refuse"}, {"unknown", "unknown"},
        {"notjson", "notJson"}, {"unreadable", "unreadable"}, {"none", "none"}, {"raw", "raw"}};
    bool known = false;
    for (const auto& [key, name]: kModes)
    {
        if (m == key)
        {
            s.mode = name;
            known = true;
        }
    }
    if (!known)
    {
        throw std::invalid_argument("unknown open reply mode \"" + *mode
            + "\" (success, refuse, unknown, notJson, unreadable, none, raw)");
    }
    s.channel = numberMember(j, "channel");
    s.webPort = numberMember(j, "webPort");
    if (j.contains("errCode"))
        s.errCode = numberMember(j, "errCode"); // null: no "err_code" member
    s.msg = stringMember(j, "msg");
    if (const auto it = j.find("errMsg"); it != j.end() && !it->is_null())
        s.errMsg = *it;
    s.errMsgDepth = numberMember(j, "errMsgDepth");
    if (s.errMsgDepth && (*s.errMsgDepth < 1 || *s.errMsgDepth > kMaxErrMsgDepth))
    {
        throw std::invalid_argument("\"errMsgDepth\" must be a number from 1 to "
            + std::to_string(kMaxErrMsgDepth));
    }
    if (s.errMsgDepth && s.errMsg)
        throw std::invalid_argument("give \"errMsg\" or \"errMsgDepth\", not both");
    const auto repeat = numberMember(j, "repeat");
    if (repeat && (*repeat < 1 || *repeat > kMaxOpenReplyRepeat))
    {
        throw std::invalid_argument("\"repeat\" must be a number from 1 to "
            + std::to_string(kMaxOpenReplyRepeat));
    }
    s.repeat = repeat.value_or(1);
    const auto interval = numberMember(j, "intervalMs");
    if (interval && (*interval < 0 || *interval > 600000))
        throw std::invalid_argument("\"intervalMs\" must be a number from 0 to 600000");
    s.intervalMs = interval.value_or(0);
    if (s.mode == "raw")
    {
        const auto body = stringMember(j, "body");
        if (!body)
            throw std::invalid_argument("a raw open reply needs a \"body\" text");
        s.body = *body;
    }
    const auto delay = numberMember(j, "delayMs");
    if (delay && (*delay < 0 || *delay > 3600000))
        throw std::invalid_argument("\"delayMs\" must be a number from 0 to 3600000");
    s.delayMs = delay.value_or(0);
    s.nul = boolMember(j, "nul", false);
    s.closeAfter = boolMember(j, "closeAfter", false);
    return s;
}

// Accepts a JSON object, a bare mode name, or "refuse:CODE" with an optional ":MSG", and passes
// all of them through fromJson, so the same checks apply. "refuse:12:busy: wait" gives errCode 12
// and the message "busy: wait", since just the first colon after the code splits.
OpenReplyConfig OpenReplyConfig::fromText(const std::string& text)
{
    if (!text.empty() && text[0] == '{')
    {
        const json reply = json::parse(text, nullptr, /*allow_exceptions*/ false);
        if (reply.is_discarded())
            throw std::invalid_argument("the reply is not JSON");
        if (reply.contains("count"))
            throw std::invalid_argument("a standing reply has no \"count\"");
        return fromJson(reply);
    }
    json j{{"mode", text}};
    if (lower(text).rfind("refuse:", 0) == 0)
    {
        // Seven is the length of "refuse:". Without a second colon, substr(0, npos) takes the
        // whole rest as the code.
        const std::string rest = text.substr(7);
        const size_t colon = rest.find(':');
        const std::string code = rest.substr(0, colon);
        char* end = nullptr;
        const long v = strtol(code.c_str(), &end, 10);
        // Both tests are needed: strtol reads an empty text as 0 with end on the terminator, and
        // it stops at the 'x' of "12x" without an error.
        if (code.empty() || *end != '\0')
            throw std::invalid_argument("refuse:CODE needs a number, got \"" + code + "\"");
        j = json{{"mode", "refuse"}, {"errCode", v}};
        if (colon != std::string::npos)
            j["msg"] = rest.substr(colon + 1);
    }
    return fromJson(j);
}

//-------------------------------------------------------------------------------------------------
// Connection: one accepted stream connection. Reading is a small state machine (header, then
// the body of a valid frame, or the skipping of an invalid frame's body); one write is in
// flight at a time with a queue behind it.

class Connection: public std::enable_shared_from_this<Connection>
{
public:
    // No read starts here, because shared_from_this() does not work before a shared_ptr owns the
    // object; doAccept calls start() once that is so. The peer may already be gone, in which case
    // the port stays 0. With no_delay, small frames leave without waiting for more data.
    Connection(StreamServer& server, asio::ip::tcp::socket socket, uint64_t id):
        m_server(server), m_socket(std::move(socket)), m_id(id), m_connectedMs(elapsedMs())
    {
        std::error_code ec;
        const auto peer = m_socket.remote_endpoint(ec);
        if (!ec)
            m_remotePort = peer.port();
        m_socket.set_option(asio::ip::tcp::no_delay(true), ec);
    }

    // Called once per connection. A connection that starts stalled is marked as paused, which is
    // what lets setStalled(false) issue its first read later.
    void start(bool stalled)
    {
        m_stalled = stalled;
        if (m_stalled)
            m_readPaused = true;
        else
            readHeader();
    }

    // Queues the bytes and starts a write when none is running; otherwise onWrite picks them up.
    // Two overlapping async_write calls on one socket could mix their bytes. After close() the
    // bytes are dropped silently.
    void send(std::string bytes, bool closeAfter)
    {
        if (m_closed)
            return;
        ++m_framesOut;
        m_queuedBytes += bytes.size();
        m_writeQueue.emplace_back(std::move(bytes), closeAfter);
        if (!m_writing)
            doWrite();
    }

    // The timer is kept in m_timers so that close() can cancel it. Its handler also holds the
    // timer and the connection, so both live until it has run.
    void sendLater(std::string bytes, bool closeAfter, int64_t delayMs)
    {
        auto timer = std::make_shared<asio::steady_timer>(m_socket.get_executor());
        timer->expires_after(std::chrono::milliseconds(delayMs));
        m_timers.push_back(timer);
        timer->async_wait(
            [self = shared_from_this(), timer, bytes = std::move(bytes), closeAfter](
                std::error_code ec) mutable
            {
                auto& timers = self->m_timers;
                // A finished timer removes itself, or the list would grow with each delayed frame.
                // After close() the list is empty and nothing is found.
                timers.erase(std::remove(timers.begin(), timers.end(), timer), timers.end());
                // A cancelled timer arrives here with an error, and its bytes are not sent.
                if (!ec)
                    self->send(std::move(bytes), closeAfter);
            });
    }

    // May be called repeatedly: aborted reads and writes complete with an error and call it again,
    // and the flag ends those calls at once. The write queue is not cleared, because a write in
    // flight may still refer to the bytes at its front.
    void close()
    {
        if (m_closed)
            return;
        auto self = shared_from_this(); // the server's map may hold the last reference
        // Set before the server is told, since onConnectionClosed stores toJson() and that
        // snapshot must show the closed state and time.
        m_closed = true;
        m_closedMs = elapsedMs();
        // cancel() lets the handlers run later from the io loop, so none of them alters m_timers
        // during this loop.
        for (auto& t: m_timers)
            t->cancel();
        m_timers.clear();
        std::error_code ec;
        m_socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        m_socket.close(ec);
        m_server.onConnectionClosed(*this);
    }

    // Turning the stall on does not abort the read in progress; next() stops reading after the
    // current frame. Turning it off starts a read just when reading was really paused, as a second
    // read beside a pending one would take bytes from the same frame.
    void setStalled(bool on)
    {
        m_stalled = on;
        if (!on && m_readPaused && !m_closed)
        {
            m_readPaused = false;
            readHeader();
        }
    }

    // Serves live connections in state() and the final snapshot kept after closing. "closedMs" is
    // null while the connection is open.
    json toJson() const
    {
        json j{{"id", m_id}, {"deviceId", m_deviceId}, {"deviceName", m_deviceName},
            {"channelOpen", m_channelOpen}, {"remotePort", m_remotePort},
            {"connectedMs", m_connectedMs}, {"framesIn", m_framesIn},
            {"videoFrames", m_videoFrames}, {"bytesIn", m_bytesIn}, {"framesOut", m_framesOut},
            {"bytesOut", m_bytesOut}, {"metadataSent", m_metadataSent}, {"stalled", m_stalled},
            {"closed", m_closed}};
        j["channel"] = m_channel ? json(*m_channel) : json(nullptr);
        j["closedMs"] = m_closed ? json(m_closedMs) : json(nullptr);
        return j;
    }

    // The public members below are read and changed by the server too, on the io thread.
    StreamServer& m_server;
    asio::ip::tcp::socket m_socket;
    const uint64_t m_id;
    std::string m_deviceId;
    std::string m_deviceName;
    std::optional<int64_t> m_channel;
    // Set together with m_channel by a successful open reply. close() leaves both as they are, so
    // the snapshot of a closed connection still shows the channel it had.
    bool m_channelOpen = false;
    bool m_closed = false;
    uint64_t m_framesIn = 0;
    uint64_t m_videoFrames = 0;
    // Grows when a header, a body or a skipped piece has come in completely; a part cut off by a
    // disconnect is not counted.
    uint64_t m_bytesIn = 0;
    // Counts send() calls when they are queued, while m_bytesOut grows when a write has finished,
    // so this one can run ahead. One raw injection counts as one, whatever its bytes contain.
    uint64_t m_framesOut = 0;
    uint64_t m_bytesOut = 0;
    uint64_t m_metadataSent = 0;
    const int64_t m_connectedMs;
    int64_t m_closedMs = 0;
    int m_remotePort = 0;

private:
    // async_read completes with the full header or with an error, so onHeader does not see a
    // partial one. The captured pointer keeps the connection and its buffer alive meanwhile.
    void readHeader()
    {
        asio::async_read(m_socket, asio::buffer(m_header, kFrameHeaderSize),
            [self = shared_from_this()](std::error_code ec, size_t) { self->onHeader(ec); });
    }

    // Decides how reading goes on: a valid header leads to its body or straight to
    // onFrameComplete, an invalid one to skipping or closing. A read error, including the end of
    // the stream, closes the connection.
    void onHeader(std::error_code ec)
    {
        if (ec)
            return close();
        m_bytesIn += kFrameHeaderSize;
        m_parsed = parseHeader(m_header);
        if (m_parsed.valid())
        {
            if (m_parsed.length == 0)
            {
                // Without this, an empty frame would be delivered with the body of the frame
                // before it.
                m_body.clear();
                return onFrameComplete();
            }
            m_body.resize(static_cast<size_t>(m_parsed.length));
            asio::async_read(m_socket, asio::buffer(m_body.data(), m_body.size()),
                [self = shared_from_this()](std::error_code ec, size_t) { self->onBody(ec); });
            return;
        }
        // An invalid header: its body is skipped without being stored; a negative length
        // cannot be skipped, so the connection ends.
        ++m_framesIn;
        const int64_t skip = m_parsed.length < 0 ? 0 : m_parsed.length;
        // Recorded before its body is skipped, so an invalid frame appears in the record even if
        // the rest does not arrive. A valid frame is recorded once its body is complete.
        m_server.onFrame(*this, m_parsed.type, m_parsed.length, m_parsed.magicOk(), false,
            m_parsed.magic, nullptr, skip);
        if (m_parsed.length < 0)
            return close();
        m_skipRemaining = skip;
        skipBody();
    }

    void onBody(std::error_code ec)
    {
        if (ec)
            return close();
        m_bytesIn += m_body.size();
        onFrameComplete();
    }

    // The server must be done with m_body before next(), because the following read reuses it.
    // onFrame may also close the connection, which next() checks before reading again.
    void onFrameComplete()
    {
        ++m_framesIn;
        m_server.onFrame(*this, m_parsed.type, m_parsed.length, true, true, m_parsed.magic,
            &m_body, 0);
        next();
    }

    // Calls itself through the read handler until nothing remains. A declared length of 100000 is
    // read as 65536 and then 34464 bytes.
    void skipBody()
    {
        if (m_skipRemaining <= 0)
            return next();
        m_skipBuf.resize(kSkipChunk);
        const size_t n = static_cast<size_t>(std::min<int64_t>(m_skipRemaining, kSkipChunk));
        asio::async_read(m_socket, asio::buffer(m_skipBuf.data(), n),
            [self = shared_from_this()](std::error_code ec, size_t got)
            {
                if (ec)
                    return self->close();
                self->m_bytesIn += got;
                self->m_skipRemaining -= static_cast<int64_t>(got);
                self->skipBody();
            });
    }

    void next()
    {
        if (m_closed)
            return;
        if (m_stalled)
        {
            // A stalled server reads nothing more, so the client's writes back up.
            m_readPaused = true;
            return;
        }
        readHeader();
    }

    void doWrite()
    {
        m_writing = true;
        // The buffer points into the queue without a copy. That holds while send() appends,
        // because adding at the end of a deque does not move its elements; the front must stay
        // until onWrite.
        const std::string& bytes = m_writeQueue.front().first;
        asio::async_write(m_socket, asio::buffer(bytes.data(), bytes.size()),
            [self = shared_from_this()](std::error_code ec, size_t n) { self->onWrite(ec, n); });
    }

    // Finishes the front entry and starts the next. On an error the connection closes and the rest
    // of the queue is not sent.
    void onWrite(std::error_code ec, size_t n)
    {
        m_writing = false;
        if (ec)
            return close();
        m_bytesOut += n;
        // The flag and the size are read before pop_front() destroys the entry.
        const bool closeAfter = m_writeQueue.front().second;
        m_queuedBytes -= m_writeQueue.front().first.size();
        m_writeQueue.pop_front();
        // Closing comes after the bytes of this entry were written; entries queued behind it are
        // dropped.
        if (closeAfter)
            return close();
        if (!m_writeQueue.empty() && !m_closed)
            doWrite();
    }

    char m_header[kFrameHeaderSize] = {};
    ParsedHeader m_parsed;
    std::string m_body;
    int64_t m_skipRemaining = 0;
    std::vector<char> m_skipBuf;
    // Each entry is the bytes of one send() and whether to close once they are written. While
    // m_writing is set, the front entry is in flight.
    std::deque<std::pair<std::string, bool>> m_writeQueue;
    bool m_writing = false;
    bool m_stalled = false;
    // Tells that no read is pending because of a stall. m_stalled alone does not say this, as the
    // read of the current frame may still be running.
    bool m_readPaused = false;
    std::vector<std::shared_ptr<asio::steady_timer>> m_timers;

    size_t m_queuedBytes = 0; //< bytes of the frames in m_writeQueue

public:
    bool stalled() const { return m_stalled; }
    // Bytes queued for sending and not yet sent.
    size_t queuedBytes() const { return m_queuedBytes; }
};

//-------------------------------------------------------------------------------------------------
// StreamServer

StreamServer::StreamServer(Options options):
    m_options(std::move(options)), m_defaultReply(m_options.openReply)
{
    // When several sources are configured, generated wins over template, and template over
    // hostile. The modes are 0 off, 1 template, 2 generated and 3 hostile; the name tables in
    // state() and metadata() are indexed by them.
    if (m_options.perFrameGenerated)
    {
        m_perFrameMode = 2;
    }
    else if (m_options.perFrameTemplate)
    {
        m_perFrameMode = 1;
        m_perFrameTemplate = *m_options.perFrameTemplate;
    }
    else if (m_options.perFrameHostile)
    {
        m_perFrameMode = 3;
        m_perFrameHostile = *m_options.perFrameHostile;
    }
}

// The io thread uses this object, so it must be joined before the members go away.
StreamServer::~StreamServer()
{
    shutdown();
}

// Runs f on the io thread and waits for its result; an exception from f is thrown again in the
// caller. It throws when the stream side is not running or does not answer within ten seconds.
template<typename F>
auto StreamServer::runOnIo(F f) -> decltype(f())
{
    using R = decltype(f());
    if (!m_running)
        throw std::runtime_error("the stream side is not running");
    // On the io thread itself, waiting would block the thread that has to run the task, so f is
    // called directly.
    if (std::this_thread::get_id() == m_thread.get_id())
        return f();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto result = task->get_future();
    asio::post(m_io, [task] { (*task)(); });
    // Giving up does not withdraw the task, which may still run after the caller has returned. A
    // function passed here must therefore hold copies of the request values, not references to
    // them.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        throw std::runtime_error("the stream side did not answer in time");
    return result.get();
}

// Returns false with the reason in *error when the port cannot be opened. The acceptor becomes a
// member just after all steps worked, so a failure leaves none behind.
bool StreamServer::start(std::string* error)
{
    try
    {
        const auto address = asio::ip::make_address("127.0.0.1");
        auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(m_io);
        const asio::ip::tcp::endpoint endpoint(address, m_options.port);
        acceptor->open(endpoint.protocol());
        // Allows binding again while connections of an earlier listener still linger in the
        // system.
        acceptor->set_option(asio::socket_base::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen();
        // Read back from the socket because a configured port of 0 lets the system choose one.
        // startListening() opens this same port again.
        m_port = acceptor->local_endpoint().port();
        m_acceptor = std::move(acceptor);
    }
    catch (const std::exception& e)
    {
        *error = std::string("cannot listen on the stream port: ") + e.what();
        return false;
    }
    // Keeps run() from returning while nothing is pending, for example after stopListening() has
    // closed the listener and all connections.
    m_work.emplace(asio::make_work_guard(m_io));
    // This just registers the accept; its handler cannot run before the thread below enters run(),
    // so the set-up needs no synchronisation.
    doAccept();
    m_running = true;
    m_thread = std::thread(
        [this]
        {
            for (;;)
            {
                // An exception from a handler leaves run(), which may then be called again, so one
                // failed handler does not end the stream side. A normal return means that no work
                // is left, and the thread ends.
                try
                {
                    m_io.run();
                    return;
                }
                catch (const std::exception& e)
                {
                    log(std::string("stream handler failed: ") + e.what());
                }
            }
        });
    return true;
}

// Before start() there is no io thread to hand the value to, so it is stored directly.
void StreamServer::setDefaultWebPort(int port)
{
    if (m_running)
        runOnIo([this, port] { m_defaultWebPort = port; });
    else
        m_defaultWebPort = port;
}

// Does nothing when not running, so an explicit call followed by the destructor is fine.
void StreamServer::shutdown()
{
    if (!m_running)
        return;
    asio::post(m_io,
        [this]
        {
            if (m_acceptor)
            {
                std::error_code ec;
                m_acceptor->close(ec);
                m_acceptor.reset();
            }
            closeAll();
        });
    // Dropping the guard is not enough to end run(): a pending accept or read would keep it going
    // and join() would wait for ever. The handler posted above ends those operations.
    m_work.reset();
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
}

void StreamServer::doAccept()
{
    if (!m_acceptor)
        return;
    asio::ip::tcp::acceptor* acceptor = m_acceptor.get();
    acceptor->async_accept(
        [this, acceptor](std::error_code ec, asio::ip::tcp::socket socket)
        {
            // A stopped listener's last completion must not restart accepting on a new one.
            if (m_acceptor.get() != acceptor || ec == asio::error::operation_aborted)
                return;
            // After a failed accept that was not an abort, no connection is made but accepting
            // goes on.
            if (!ec)
            {
                const uint64_t id = m_nextConnId++;
                auto c = std::make_shared<Connection>(*this, std::move(socket), id);
                // The map keeps the connection alive besides its pending handlers, which matters
                // for a stalled one that has no read or write pending.
                m_conns[id] = c;
                log("connection " + std::to_string(id) + " from port "
                    + std::to_string(c->m_remotePort));
                // A global stall covers connections that arrive later, too.
                c->start(m_stallAll);
            }
            doAccept();
        });
}

void StreamServer::closeAll()
{
    // Closing removes the connection from the map.
    while (!m_conns.empty())
    {
        auto c = m_conns.begin()->second;
        c->close();
        // close() normally removes the entry already; erasing by id again is harmless and makes
        // sure that the loop ends.
        m_conns.erase(c->m_id);
    }
}

// Takes the snapshot before erasing, and relies on close() holding a reference, since the map may
// have the last other one. The oldest snapshots are dropped beyond the limit.
void StreamServer::onConnectionClosed(Connection& c)
{
    log("connection " + std::to_string(c.m_id) + " closed");
    m_closedConns.push_back(c.toJson());
    while (m_closedConns.size() > kMaxClosedConnections)
        m_closedConns.pop_front();
    m_conns.erase(c.m_id);
}

void StreamServer::log(const std::string& line) const
{
    if (m_options.verbose)
        std::cerr << "ai_server_sim: " << line << std::endl;
}

// The given filters must all match, and without any filter all live connections are selected. The
// result holds its own references, so a caller can close connections, which changes m_conns, while
// going through it. Must run on the io thread; a filter of the wrong type throws through runOnIo
// to the caller.
std::vector<std::shared_ptr<Connection>> StreamServer::select(const json& body) const
{
    std::vector<std::shared_ptr<Connection>> out;
    const auto conn = body.is_object() ? numberMember(body, "conn") : std::nullopt;
    const auto channel = body.is_object() ? numberMember(body, "channel") : std::nullopt;
    const auto deviceId = body.is_object() ? stringMember(body, "deviceId") : std::nullopt;
    for (const auto& [id, c]: m_conns)
    {
        if (conn && static_cast<int64_t>(id) != *conn)
            continue;
        // A connection that has no channel yet does not match a channel filter.
        if (channel && (!c->m_channel || *c->m_channel != *channel))
            continue;
        if (deviceId && c->m_deviceId != *deviceId)
            continue;
        out.push_back(c);
    }
    return out;
}

// Records the frame and then acts on it by type: a command goes to onCommand, a video frame may
// trigger metadata, another type is just recorded. For an invalid frame body is null, and skipped
// gives the length to be skipped.
void StreamServer::onFrame(Connection& c, int type, int32_t length, bool magicOk, bool valid,
    uint64_t magic, const std::string* body, int64_t skipped)
{
    // The number ties the record in m_frames to the bytes in m_keptBodies; frames() joins them by
    // it.
    const uint64_t seq = m_nextFrameSeq++;
    json r{{"seq", seq}, {"conn", c.m_id}, {"tMs", elapsedMs()}, {"type", type},
        {"length", length}, {"magicOk", magicOk}, {"valid", valid}};
    // Keeps the record bounded by dropping the oldest entries and counting them, so that a reader
    // can tell that some are gone.
    const auto push = [this](json record)
    {
        m_frames.push_back(std::move(record));
        while (m_frames.size() > kMaxFrameRecords)
        {
            m_frames.pop_front();
            ++m_droppedFrames;
        }
    };

    if (!valid || body == nullptr)
    {
        r["magic"] = magicHex(magic);
        r["skipped"] = skipped;
        ++m_frameCounts["invalid"];
        push(std::move(r));
        return;
    }
    ++m_frameCounts[std::to_string(type)];
    // Bodies have a limit of their own, so a record can outlive its bytes.
    m_keptBodies.emplace_back(seq, *body);
    while (m_keptBodies.size() > kKeptFrameBodies)
        m_keptBodies.pop_front();

    if (type == kCommandFrame)
    {
        const std::string text = textOf(*body);
        const json command = json::parse(text, nullptr, /*allow_exceptions*/ false);
        r["text"] = text;
        r["nulTerminated"] = !body->empty() && body->back() == '\0';
        // A failed parse is stored as null, while "text" still shows what came.
        r["command"] = command.is_discarded() ? json(nullptr) : command;
        // Pushed before the command is carried out, so the record is there before a reply is
        // queued.
        push(std::move(r));
        if (command.is_discarded() || !command.is_object() || !command.contains("command")
            || !command["command"].is_string())
        {
            log("connection " + std::to_string(c.m_id) + ": unreadable command ignored");
            return;
        }
        onCommand(c, command);
        return;
    }

    if (type == kVideoFrame)
    {
        // Such a frame is counted by type, but it gets no index in m_videoFrames and no metadata.
        if (body->size() < kVideoHeaderSize)
        {
            r["shortVideoHeader"] = true;
            push(std::move(r));
            return;
        }
        const VideoHeader v = parseVideoHeader(body->data());
        const std::string_view data(body->data() + kVideoHeaderSize,
            body->size() - kVideoHeaderSize);
        r["codec"] = v.codec;
        r["width"] = v.width;
        r["height"] = v.height;
        r["dataSize"] = v.dataSize;
        r["flags"] = v.flags;
        r["timestampUs"] = v.timestampUs;
        r["dataLength"] = data.size();
        r["checksum"] = fnv1a32(data);
        r["head"] = toHex(data, 16);
        push(std::move(r));
        // The index starts at 0 for each connection and advances in each per-frame mode, also when
        // metadata is off.
        const uint64_t index = c.m_videoFrames++;
        if (m_perFrameMode == 3)
        {
            // A client that does not read would otherwise let the queue grow with each video
            // frame. The test comes before adding, so the backlog can pass the limit by one
            // document; skipped ones are counted for state().
            if (c.queuedBytes() > kMaxHostileBacklogBytes)
            {
                ++m_perFrameSkipped;
                return;
            }
            // The counter id is passed by pointer, so documents that use ids continue where the
            // previous one stopped, across connections too.
            std::string text = hostileMetadataDocument(m_perFrameHostile, v.timestampUs,
                &m_nextCounterId);
            if (m_perFrameNul)
                text.push_back('\0');
            ++c.m_metadataSent;
            c.send(encodeFrame(kMetadataFrame, text), false);
        }
        else if (m_perFrameMode != 0)
        {
            // Both kinds take the time stamp of the video frame just received; the generated scene
            // also depends on the frame's index.
            const json doc = m_perFrameMode == 1 ? stampTemplate(m_perFrameTemplate, v.timestampUs)
                                                 : generatedScene(index, v.timestampUs);
            std::string text = dumpJson(doc);
            if (m_perFrameNul)
                text.push_back('\0');
            ++c.m_metadataSent;
            c.send(encodeFrame(kMetadataFrame, text), false);
        }
        return;
    }

    r["head"] = toHex(*body, 16);
    r["checksum"] = fnv1a32(*body);
    push(std::move(r));
}

void StreamServer::onCommand(Connection& c, const json& command)
{
    const std::string name = command["command"].get<std::string>();
    if (name != "zylopen2")
    {
        const std::string reply = dumpJson(
            json{{"command", name}, {"result", false}, {"msg", "Unknown command"}});
        c.send(encodeFrame(kResultFrame, reply), false);
        return;
    }
    if (command.contains("deviceid") && command["deviceid"].is_string())
        c.m_deviceId = command["deviceid"].get<std::string>();
    if (command.contains("devicename") && command["devicename"].is_string())
        c.m_deviceName = command["devicename"].get<std::string>();

    OpenReplyConfig config = m_defaultReply;
    if (!m_oneShotReplies.empty())
    {
        config = m_oneShotReplies.front().first;
        if (--m_oneShotReplies.front().second <= 0)
            m_oneShotReplies.pop_front();
    }
    ++m_opens;

    std::string replyText;
    if (config.mode == "success")
    {
        int64_t ch = 0;
        if (config.channel)
        {
            ch = *config.channel;
        }
        else
        {
            // One channel per camera, kept across its reconnections.
            const auto it = m_deviceChannels.find(c.m_deviceId);
            if (it != m_deviceChannels.end())
                ch = it->second;
            else
                ch = m_deviceChannels[c.m_deviceId] = m_nextChannel++;
        }
        c.m_channel = ch;
        c.m_channelOpen = true;
        replyText = dumpJson(json{{"command", "zylopen2"}, {"result", true}, {"zylch", ch},
            {"web_port", config.webPort.value_or(m_defaultWebPort)}});
    }
    else if (config.mode == "refuse" && config.errMsgDepth)
    {
        replyText = nestedRefusal(config.errCode, config.msg, *config.errMsgDepth);
    }
    else if (config.mode == "refuse")
    {
        json reply{{"command", "zylopen2"}, {"result", false}};
        if (config.errCode)
            reply["err_code"] = *config.errCode;
        reply["err_msg"] = config.errMsg ? *config.errMsg
            : json("refused by the simulator (code "
                + (config.errCode ? std::to_string(*config.errCode) : std::string("none")) + ")");
        if (config.msg)
            reply["msg"] = *config.msg;
        replyText = dumpJson(reply);
    }
    else if (config.mode == "unknown")
    {
        replyText = dumpJson(json{{"command", "zylopen2"}, {"result", false},
            {"msg", "Unknown command"}});
    }
    else if (config.mode == "notJson")
    {
        replyText = "this is not JSON {";
    }
    else if (config.mode == "unreadable")
    {
        replyText = dumpJson(json{{"command", "zylopen2"}, {"result", "yes"}});
    }
    else if (config.mode == "raw")
    {
        replyText = config.body;
    }
    log("connection " + std::to_string(c.m_id) + " open command of \"" + c.m_deviceId
        + "\", reply " + config.mode);
    if (config.mode == "none")
    {
        if (config.closeAfter)
            c.close();
        return;
    }
    if (config.nul)
        replyText.push_back('\0');
    const std::string frame = encodeFrame(kResultFrame, replyText);
    // A repeated reply comes in a row, as one burst, or one per interval; only the last one
    // closes.
    for (int64_t i = 1; i <= config.repeat; ++i)
    {
        const bool last = i == config.repeat;
        const int64_t delayMs = config.delayMs + (i - 1) * config.intervalMs;
        if (delayMs > 0)
            c.sendLater(frame, last && config.closeAfter, delayMs);
        else
            c.send(frame, last && config.closeAfter);
    }
}

// Closes the listener and also all live connections. The io thread keeps running and m_port is
// kept, so startListening() can resume on the same port.
json StreamServer::stopListening()
{
    return runOnIo(
        [this]
        {
            const bool was = m_acceptor != nullptr;
            if (m_acceptor)
            {
                std::error_code ec;
                m_acceptor->close(ec);
                m_acceptor.reset();
            }
            // Counted first, as closeAll() empties the map.
            const size_t n = m_conns.size();
            closeAll();
            log("stream listener stopped");
            return json{{"listening", false}, {"wasListening", was}, {"closed", n}};
        });
}

// Calling it while listening is not an error and answers with "already" set. A new acceptor is
// stored after it listens, so a failure leaves the listener off and a later call can try again.
json StreamServer::startListening()
{
    return runOnIo(
        [this]
        {
            if (m_acceptor)
                return json{{"listening", true}, {"port", m_port}, {"already", true}};
            auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(m_io);
            const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), m_port);
            // Each step runs just when the one before succeeded, so ec still holds the first error
            // when it is reported.
            std::error_code ec;
            acceptor->open(endpoint.protocol(), ec);
            if (!ec)
                acceptor->set_option(asio::socket_base::reuse_address(true), ec);
            if (!ec)
                acceptor->bind(endpoint, ec);
            if (!ec)
                acceptor->listen(asio::socket_base::max_listen_connections, ec);
            if (ec)
                throw std::runtime_error("cannot listen again on port " + std::to_string(m_port)
                    + ": " + ec.message());
            // Must be set before doAccept(), which returns at once without an acceptor.
            m_acceptor = std::move(acceptor);
            doAccept();
            log("stream listener started");
            return json{{"listening", true}, {"port", m_port}, {"already", false}};
        });
}

// Collected in a single task on the io thread, so the connections, counts and settings belong to
// the same moment.
json StreamServer::state()
{
    return runOnIo(
        [this]
        {
            json live = json::array();
            for (const auto& [id, c]: m_conns)
                live.push_back(c->toJson());
            json closed = json::array();
            for (const auto& c: m_closedConns)
                closed.push_back(c);
            json oneShots = json::array();
            for (const auto& [config, count]: m_oneShotReplies)
            {
                json j = config.toJson();
                j["count"] = count;
                oneShots.push_back(j);
            }
            json channels = json::object();
            for (const auto& [device, ch]: m_deviceChannels)
                channels[device] = ch;
            json counts = json::object();
            for (const auto& [k, n]: m_frameCounts)
                counts[k] = n;
            static const char* kPerFrame[] = {"off", "template", "generated", "hostile"};
            return json{{"streamPort", m_port}, {"listening", m_acceptor != nullptr},
                {"connections", live}, {"closedConnections", closed},
                {"openReply", m_defaultReply.toJson()}, {"pendingOpenReplies", oneShots},
                {"opens", m_opens}, {"perFrame", kPerFrame[m_perFrameMode]},
                {"stallAll", m_stallAll}, {"frameCounts", counts},
                {"deviceChannels", channels}, {"defaultWebPort", m_defaultWebPort},
                {"perFrameHostile", m_perFrameMode == 3 ? m_perFrameHostile.toJson() : json()},
                {"perFrameSkipped", m_perFrameSkipped}, {"nextCounterId", m_nextCounterId}};
        });
}

// Lists records with a number above sinceSeq: with frames 5, 6 and 7, a value of 5 gives 6 and 7,
// and "nextSeq" is 8. Clearing drops the whole record, also entries the filters left out, but
// keeps the numbering and the count of dropped frames.
json StreamServer::frames(uint64_t sinceSeq, std::optional<uint64_t> conn, bool withData,
    bool clear)
{
    return runOnIo(
        [=, this]
        {
            json list = json::array();
            for (const auto& r: m_frames)
            {
                if (r["seq"].get<uint64_t>() <= sinceSeq)
                    continue;
                if (conn && r["conn"].get<uint64_t>() != *conn)
                    continue;
                json item = r;
                if (withData)
                {
                    const uint64_t seq = r["seq"].get<uint64_t>();
                    // When the bytes are no longer kept, the item simply has no hex member. The
                    // search is linear, over at most kKeptFrameBodies entries.
                    for (const auto& [keptSeq, bytes]: m_keptBodies)
                    {
                        if (keptSeq != seq)
                            continue;
                        // For video, the hex starts after the video header, matching the data that
                        // "checksum" covers. A video frame too short for that header gives its
                        // whole body.
                        if (r["type"] == kVideoFrame && bytes.size() >= kVideoHeaderSize)
                            item["dataHex"] = toHex(std::string_view(bytes).substr(kVideoHeaderSize));
                        else
                            item["bodyHex"] = toHex(bytes);
                    }
                }
                list.push_back(std::move(item));
            }
            json result{{"frames", std::move(list)}, {"nextSeq", m_nextFrameSeq},
                {"dropped", m_droppedFrames}};
            if (clear)
            {
                m_frames.clear();
                m_keptBodies.clear();
            }
            return result;
        });
}

// Checks everything before going to the io thread, so a bad request changes nothing. With "count"
// the reply is queued for that many opens; without it, it becomes the standing one.
json StreamServer::setOpenReply(const json& body)
{
    OpenReplyConfig config = OpenReplyConfig::fromJson(body);
    const auto count = numberMember(body, "count");
    if (count && *count < 1)
        throw std::invalid_argument("\"count\" must be a number of at least 1");
    return runOnIo(
        [this, config, count]
        {
            if (count)
                m_oneShotReplies.emplace_back(config, *count);
            else
            {
                m_defaultReply = config;
                // Pending one-shot replies would be served before the new standing reply, so they
                // are discarded.
                m_oneShotReplies.clear();
            }
            json j = config.toJson();
            j["count"] = count ? json(*count) : json(nullptr);
            return j;
        });
}

// Does one of two things: "perFrame" sets what is sent after each video frame from now on,
// otherwise one document goes out at once to the selected connections.
json StreamServer::metadata(const json& body)
{
    if (!body.is_object())
        throw std::invalid_argument("the request is a JSON object");
    if (body.contains("perFrame"))
    {
        const json& p = body["perFrame"];
        int mode = 0;
        HostileMetadata hostile;
        if (p.is_null() || (p.is_boolean() && !p.get<bool>()) || p == "off")
            mode = 0;
        else if (p == "generated")
            mode = 2;
        else if (p == "hostile")
        {
            mode = 3;
            if (!body.contains("hostile"))
                throw std::invalid_argument("\"perFrame\": \"hostile\" needs a \"hostile\" document");
            hostile = HostileMetadata::fromJson(body["hostile"]);
        }
        else if (p.is_object())
            mode = 1;
        else
            throw std::invalid_argument("\"perFrame\" is a template object, \"generated\", "
                "\"hostile\", or null/false/\"off\"");
        const bool nul = boolMember(body, "nul", false);
        return runOnIo(
            [this, mode, p, nul, hostile]
            {
                // Mode, template, document and NUL flag are replaced together in one task, so no
                // frame sees a mix of old and new settings.
                m_perFrameMode = mode;
                m_perFrameTemplate = mode == 1 ? p : json();
                m_perFrameHostile = hostile;
                m_perFrameNul = nul;
                static const char* kNames[] = {"off", "template", "generated", "hostile"};
                return json{{"perFrame", kNames[mode]}};
            });
    }
    std::string text;
    // "document" wins over "text". A text is sent as it is, so it need not be JSON.
    if (body.contains("document"))
        text = dumpJson(body["document"]);
    else if (const auto t = stringMember(body, "text"))
        text = *t;
    else
        throw std::invalid_argument("give \"document\", \"text\" or \"perFrame\"");
    if (boolMember(body, "nul", false))
        text.push_back('\0');
    return runOnIo(
        [this, body, text]
        {
            const auto targets = select(body);
            for (const auto& c: targets)
            {
                ++c->m_metadataSent;
                c->send(encodeFrame(kMetadataFrame, text), false);
            }
            // "bytes" is the size of one frame here, not the total over the connections.
            return json{{"sent", targets.size()}, {"matched", targets.size()},
                {"bytes", kFrameHeaderSize + text.size()}};
        });
}

// Queues the described document "frames" times for each selected connection, independently of
// video frames. The total size is estimated first, and a request above the limit is refused before
// anything is queued.
json StreamServer::hostile(const json& body)
{
    if (!body.is_object())
        throw std::invalid_argument("the request is a JSON object");
    const HostileMetadata what = HostileMetadata::fromJson(body);
    const int64_t frames = numberMember(body, "frames").value_or(1);
    if (frames < 1 || frames > kMaxHostileFrames)
    {
        throw std::invalid_argument("\"frames\" must be a number from 1 to "
            + std::to_string(kMaxHostileFrames));
    }
    const bool nul = boolMember(body, "nul", false);
    return runOnIo(
        [this, body, what, frames, nul]
        {
            const auto targets = select(body);
            // Everything is queued at once; the frames stay in memory until they are sent.
            const int64_t estimate = frames * static_cast<int64_t>(targets.size())
                * (what.kind == HostileMetadata::Kind::nestedDocument ? 2 * what.depth : what.bytes);
            if (estimate > kMaxHostileQueuedBytes)
            {
                throw std::invalid_argument("that would queue " + std::to_string(estimate)
                    + " bytes; at most " + std::to_string(kMaxHostileQueuedBytes) + " at once");
            }
            // Read before any document is built, so the answer gives the range of ids used: from
            // this one up to, but not including, "nextCounterId".
            const int64_t firstCounterId = m_nextCounterId;
            const int64_t nowUs = std::chrono::duration_cast<std::chrono::microseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
            uint64_t bytes = 0;
            // A counter flood takes new ids for every frame and connection; the other documents
            // are the same each time.
            const bool fresh = what.kind == HostileMetadata::Kind::counterFlood;
            std::string frame;
            for (int64_t i = 0; i < frames; ++i)
            {
                for (const auto& c: targets)
                {
                    if (frame.empty() || fresh)
                    {
                        std::string text = hostileMetadataDocument(what, nowUs, &m_nextCounterId);
                        if (nul)
                            text.push_back('\0');
                        frame = encodeFrame(kMetadataFrame, text);
                    }
                    ++c->m_metadataSent;
                    // Adds up over frames and connections, unlike the "bytes" in the answer of
                    // metadata().
                    bytes += frame.size();
                    c->send(frame, false);
                }
            }
            return json{{"sent", frames * static_cast<int64_t>(targets.size())},
                {"matched", targets.size()}, {"bytes", bytes},
                {"firstCounterId", firstCounterId}, {"nextCounterId", m_nextCounterId}};
        });
}

// Builds the bytes for the chosen kind on the calling thread, where an unusable value throws, and
// then queues the same bytes for each selected connection.
json StreamServer::inject(const json& body)
{
    if (!body.is_object())
        throw std::invalid_argument("the request is a JSON object");
    const auto kindText = stringMember(body, "kind");
    if (!kindText)
        throw std::invalid_argument("an injection needs a \"kind\"");
    const std::string kind = lower(*kindText);
    bool closeAfter = boolMember(body, "close", false);
    // "hex" takes precedence over "text", and the fallback is used when neither is given.
    const auto bodyText = [&](const char* fallback)
    {
        if (const auto hex = stringMember(body, "hex"))
        {
            const auto bytes = fromHex(*hex);
            if (!bytes)
                throw std::invalid_argument("\"hex\" is not hex");
            return *bytes;
        }
        return stringMember(body, "text").value_or(fallback);
    };

    std::string bytes;
    if (kind == "badmagic")
    {
        // The declared length and the body sent agree, so a receiver that skips the body finds the
        // next frame at the right place.
        const int64_t length = numberMember(body, "length").value_or(16);
        if (length < 0 || length > kMaxInjectedBody)
            throw std::invalid_argument("\"length\" must be from 0 to 67108864");
        const int64_t type = numberMember(body, "type").value_or(kMetadataFrame);
        bytes = encodeHeader(0x1122334455667788ull, static_cast<int32_t>(type),
            static_cast<int32_t>(length));
        bytes.append(static_cast<size_t>(length), 'x');
    }
    else if (kind == "oversized")
    {
        // The default is one byte above kMaxFrameBody. A negative length is allowed and sends just
        // the header, as does "sendBody": false.
        const int64_t length = numberMember(body, "length").value_or(kMaxFrameBody + 1);
        if (length > kMaxInjectedBody || length < INT32_MIN)
            throw std::invalid_argument("\"length\" must be at most 67108864");
        const int64_t type = numberMember(body, "type").value_or(kMetadataFrame);
        bytes = encodeHeader(kFrameMagic, static_cast<int32_t>(type), static_cast<int32_t>(length));
        if (boolMember(body, "sendBody", true) && length > 0)
            bytes.append(static_cast<size_t>(length), '\0');
    }
    else if (kind == "type4" || kind == "type5")
    {
        const int32_t type = kind == "type4" ? 4 : 5;
        bytes = encodeFrame(type, bodyText("{\"ignored\":true}"));
    }
    else if (kind == "frame")
    {
        const auto type = numberMember(body, "type");
        if (!type)
            throw std::invalid_argument("a \"frame\" injection needs a \"type\"");
        const std::string b = bodyText("");
        // An explicit length may differ from the body: 5 bytes of text with "length" 10 make the
        // receiver wait for 5 more, taken from whatever is sent next.
        const int64_t length = numberMember(body, "length").value_or(static_cast<int64_t>(b.size()));
        const uint64_t magic = [&]
        {
            const auto m = stringMember(body, "magic");
            if (!m)
                return kFrameMagic;
            const auto mb = fromHex(m->rfind("0x", 0) == 0 ? m->substr(2) : *m);
            if (!mb || mb->size() != 8)
                throw std::invalid_argument("\"magic\" is 16 hex digits");
            // The first hex pair becomes the highest byte, so "1122334455667788" gives
            // 0x1122334455667788.
            uint64_t v = 0;
            for (unsigned char ch: *mb)
                v = (v << 8) | ch;
            return v;
        }();
        bytes = encodeHeader(magic, static_cast<int32_t>(*type), static_cast<int32_t>(length));
        bytes += b;
    }
    else if (kind == "truncated")
    {
        const int64_t length = numberMember(body, "length").value_or(100);
        const int64_t partial = numberMember(body, "partial").value_or(10);
        if (length < 1 || length > kMaxFrameBody || partial < 0 || partial >= length)
            throw std::invalid_argument("a truncated frame needs 0 <= partial < length <= 4194304");
        const int64_t type = numberMember(body, "type").value_or(kMetadataFrame);
        bytes = encodeHeader(kFrameMagic, static_cast<int32_t>(type), static_cast<int32_t>(length));
        bytes.append(static_cast<size_t>(partial), '{');
        // Without the close, bytes sent later would fill up the missing part. By default the
        // header announces 100 bytes, 10 follow, and the connection ends.
        closeAfter = true;
    }
    else if (kind == "raw")
    {
        const auto hex = stringMember(body, "hex");
        const auto b = hex ? fromHex(*hex) : std::nullopt;
        if (!b)
            throw std::invalid_argument("a \"raw\" injection needs \"hex\" bytes");
        bytes = *b;
    }
    else
    {
        throw std::invalid_argument("unknown injection kind \"" + *kindText
            + "\" (badMagic, oversized, type4, type5, frame, truncated, raw)");
    }

    return runOnIo(
        [this, body, bytes, closeAfter]
        {
            const auto targets = select(body);
            for (const auto& c: targets)
                c->send(bytes, closeAfter);
            return json{{"sent", targets.size()}, {"matched", targets.size()},
                {"bytes", bytes.size()}, {"close", closeAfter}};
        });
}

// Without a filter the setting covers all current connections and, through m_stallAll, future
// ones. With a filter just the matching connections change, and new ones still follow the global
// setting.
json StreamServer::stall(const json& body)
{
    if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean())
        throw std::invalid_argument("give {\"on\": true|false}");
    const bool on = body["on"].get<bool>();
    const bool targeted = body.contains("conn") || body.contains("channel")
        || body.contains("deviceId");
    return runOnIo(
        [this, body, on, targeted]
        {
            if (!targeted)
                m_stallAll = on;
            const auto targets = select(body);
            for (const auto& c: targets)
                c->setStalled(on);
            json j{{"stalled", on}, {"matched", targets.size()}, {"stallAll", m_stallAll}};
            if (!targeted)
                j["global"] = true;
            return j;
        });
}

// A body without filters, or one that is not an object, closes all live connections. The listener
// stays open, so clients can connect again.
json StreamServer::closeConnections(const json& body)
{
    return runOnIo(
        [this, body]
        {
            const auto targets = select(body);
            for (const auto& c: targets)
                c->close();
            return json{{"closed", targets.size()}, {"matched", targets.size()}};
        });
}

} // namespace ai_server_sim
