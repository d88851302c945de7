#include "rest_server.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "hostile.h"

namespace ai_server_sim {

namespace {

// Worker threads of the web port; held and hung requests each occupy one until released.
constexpr size_t kWorkerThreads = 64;

bool isControlPath(const std::string& path)
{
    return path == "/_sim" || path.rfind("/_sim/", 0) == 0;
}

// "/prefix<digits>" -> the number; nullopt for anything else or a number beyond an int.
std::optional<int64_t> idAfter(const std::string& path, const std::string& prefix)
{
    if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string digits = path.substr(prefix.size());
    if (digits.size() > 10)
        return std::nullopt;
    int64_t v = 0;
    for (char c: digits)
    {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v > INT32_MAX)
        return std::nullopt;
    return v;
}

std::string queryOf(const std::string& target)
{
    const size_t q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

RestReply notFound(const std::string& path)
{
    return {404, dumpJson(json{{"error", "no such resource " + path}})};
}

RestReply methodNotAllowed(const std::string& method, const std::string& path)
{
    return {405, dumpJson(json{{"error", method + " is not allowed on " + path}})};
}

} // namespace

void abortConnection(int localPort, int remotePort)
{
    // The HTTP library does not hand its sockets to handlers. Find ours by its two ports: the
    // kernel's TCP table names the socket's inode, and the process's descriptor links name
    // the inode of each descriptor. Only links are read, so no descriptor of another thread is
    // touched; the one found belongs to the worker thread held in our handler, so it cannot be
    // closed or reused meanwhile.
    static std::mutex scanMutex;
    std::lock_guard<std::mutex> lock(scanMutex);

    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    std::string inode;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid
            >> timeout >> node))
        {
            continue;
        }
        const auto port = [](const std::string& address)
        {
            const size_t colon = address.find(':');
            return colon == std::string::npos
                ? -1L : strtol(address.c_str() + colon + 1, nullptr, 16);
        };
        if (port(local) == localPort && port(remote) == remotePort)
        {
            inode = node;
            break;
        }
    }
    if (inode.empty() || inode == "0")
        return;
    const std::string wanted = "socket:[" + inode + "]";

    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return;
    int found = -1;
    while (dirent* entry = readdir(dir))
    {
        char target[128];
        const ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        if (std::string(target, static_cast<size_t>(n)) == wanted)
        {
            found = atoi(entry->d_name);
            break;
        }
    }
    closedir(dir);
    if (found < 0)
        return;
    // Reset rather than a polite end: a client that still waits sees the connection die
    // without any answer.
    linger lg{1, 0};
    setsockopt(found, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ::shutdown(found, SHUT_RDWR);
}

RestServer::RestServer(SimState& state, bool verbose): m_state(state), m_verbose(verbose)
{
    m_server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    // Address reuse only: the library's default also shares the port with another listener,
    // and a second simulator must fail on a busy port instead of splitting its requests.
    m_server.set_socket_options(
        [](int sock)
        {
            const int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        });
    // Short keep-alive and read waits, so that stopping never waits long for idle clients.
    m_server.set_keep_alive_timeout(1);
    m_server.set_read_timeout(5, 0);
    m_server.set_write_timeout(5, 0);
    const auto handler = [this](const httplib::Request& req, httplib::Response& res)
    {
        handle(req, res);
    };
    m_server.Get(".*", handler);
    m_server.Post(".*", handler);
    m_server.Put(".*", handler);
    m_server.Delete(".*", handler);
    m_server.Patch(".*", handler);
    m_server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep)
        {
            std::string what = "unknown error";
            try
            {
                if (ep)
                    std::rethrow_exception(ep);
            }
            catch (const std::exception& e)
            {
                what = e.what();
            }
            catch (...)
            {
            }
            res.status = 500;
            res.set_content(dumpJson(json{{"error", what}}), "application/json");
        });
}

RestServer::~RestServer()
{
    shutdown();
}

bool RestServer::bind(uint16_t port, std::string* error, const std::string& address)
{
    if (port == 0)
    {
        const int p = m_server.bind_to_any_port(address);
        if (p <= 0)
        {
            *error = "cannot listen on a free web port";
            return false;
        }
        m_port = static_cast<uint16_t>(p);
    }
    else
    {
        if (!m_server.bind_to_port(address, port))
        {
            *error = "cannot listen on the web port " + std::to_string(port);
            return false;
        }
        m_port = port;
    }
    return true;
}

bool RestServer::serve()
{
    m_started = true;
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // The library's stop() does nothing until its accept loop runs; a stop that came earlier
    // (a signal right after start) would leave that loop waiting for ever.
    for (int i = 0; i < 5000 && !m_server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return m_server.is_running();
}

void RestServer::shutdown()
{
    if (!m_started)
        return;
    m_started = false;
    m_state.stop();
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
}

RestReply RestServer::route(
    const std::string& method, const std::string& path, const std::string& body)
{
    if (path == "/api.json")
        return method == "GET" ? m_state.getApi() : methodNotAllowed(method, path);
    if (path == "/api/user_data.json")
        return method == "GET" ? m_state.getUserData() : methodNotAllowed(method, path);
    if (const auto ch = idAfter(path, "/api/channels/"))
    {
        if (method == "GET")
            return m_state.getChannel(*ch);
        if (method == "PUT")
            return m_state.putChannel(*ch, body);
        return methodNotAllowed(method, path);
    }
    for (const char* collection: {"zones", "observables"})
    {
        const std::string base = std::string("/api/") + collection;
        if (path == base + ".json")
        {
            if (method == "POST")
                return m_state.postItem(collection, body);
            if (method == "GET")
            {
                const json doc = m_state.document();
                return {200, dumpJson(doc.is_object() && doc.contains(collection)
                    ? doc[collection] : json::object())};
            }
            return methodNotAllowed(method, path);
        }
        if (path.rfind(base + "/", 0) == 0)
        {
            const auto id = idAfter(path, base + "/");
            if (!id)
                return notFound(path);
            if (method == "PUT")
                return m_state.putItem(collection, *id, body);
            if (method == "DELETE")
                return m_state.deleteItem(collection, *id);
            return methodNotAllowed(method, path);
        }
    }
    return notFound(path);
}

void RestServer::handle(const httplib::Request& req, httplib::Response& res)
{
    if (isControlPath(req.path))
    {
        if (m_control)
            m_control(req, res);
        else
            res.status = 404;
        return;
    }

    RequestRecord rec;
    rec.tMs = elapsedMs();
    rec.method = req.method;
    rec.path = req.path;
    rec.query = queryOf(req.target);
    rec.body = req.body;
    m_state.checkCredentials(
        req.get_header_value("Authorization"), &rec.credentials, &rec.credentialsOk);
    const bool authorized = !m_state.authRequired() || rec.credentialsOk;

    // Faults act on requests that passed authentication: a client's first request without
    // credentials (to learn the method) is refused as by a real server and uses up nothing.
    std::shared_ptr<Fault> fault;
    if (authorized)
        fault = m_state.takeFault(req.method, req.path);
    if (fault)
        rec.fault = fault->id;
    const uint64_t seq = m_state.recordRequest(rec);
    if (m_verbose)
        std::cerr << "ai_server_sim: " << req.method << " " << req.path << std::endl;

    const auto answer = [&](const RestReply& reply)
    {
        res.status = reply.status;
        res.set_content(reply.body, reply.contentType);
        m_state.completeRequest(seq, reply.status, "answered");
    };

    if (!authorized)
    {
        res.set_header("WWW-Authenticate", "Basic realm=\"ai_server_sim\"");
        answer({401, dumpJson(json{{"error", "unauthorized"}})});
        return;
    }

    if (fault)
    {
        if (fault->delayMs > 0)
            m_state.holdFor(fault, fault->delayMs);
        if (fault->hang)
        {
            m_state.completeRequest(seq, 0, "hung");
            m_state.holdFor(fault, -1);
            abortConnection(req.local_port, req.remote_port);
            m_state.completeRequest(seq, 0, "closed");
            res.status = 500;
            return;
        }
        if (fault->endless)
        {
            answerEndless(fault, seq, res);
            return;
        }
        if (fault->nestingDepth)
        {
            answer({fault->status.value_or(200), nestedObject(*fault->nestingDepth)});
            return;
        }
        if (fault->tinyValues)
        {
            answer({fault->status.value_or(200),
                tinyValuesDocument("{\"channels\":", fault->tinyValue, *fault->tinyValues, "}")});
            return;
        }
        if (!fault->apply && (fault->status || fault->body || fault->notJson))
        {
            RestReply reply;
            reply.status = fault->status.value_or(200);
            if (fault->body)
                reply.body = *fault->body;
            else if (fault->notJson)
                reply.body = "<html>this is not JSON</html>";
            if (fault->notJson)
                reply.contentType = "text/html";
            answer(reply);
            return;
        }
    }

    RestReply reply = route(req.method, req.path, req.body);
    if (fault && fault->apply)
    {
        if (fault->status)
            reply.status = *fault->status;
        if (fault->body)
            reply.body = *fault->body;
        else if (fault->notJson)
            reply.body = "<html>this is not JSON</html>";
        if (fault->notJson)
            reply.contentType = "text/html";
    }
    answer(reply);
}

} // namespace ai_server_sim

namespace ai_server_sim {

void RestServer::answerEndless(
    const std::shared_ptr<Fault>& fault, uint64_t seq, httplib::Response& res)
{
    // The answer goes out in pieces for as long as the client takes them: it ends only when the
    // client stops reading (the write time-out of the web port), goes away, or the fault is
    // cleared, so one endless answer holds one worker thread and no memory beyond one piece.
    struct Progress
    {
        uint64_t sent = 0;
        bool released = false;
    };
    const int status = fault->status.value_or(200);
    res.status = status;
    m_state.completeRequest(seq, status, "endless", 0);
    auto progress = std::make_shared<Progress>();
    SimState* state = &m_state;
    const std::string head = fault->body.value_or(kEndlessAnswerHead);
    res.set_chunked_content_provider("application/json",
        [state, fault, progress, head](size_t offset, httplib::DataSink& sink)
        {
            static const std::string filler(kEndlessBlockBytes, 'x');
            if (state->released(fault))
            {
                progress->released = true;
                return false;
            }
            std::string_view piece = offset == 0 && !head.empty() ? head : filler;
            if (fault->dribbleAfter && offset > 0)
            {
                // A slow server: the first bytes at once, then one byte per pause.
                const uint64_t first = (uint64_t) *fault->dribbleAfter;
                if (progress->sent >= first)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(fault->dribbleEveryMs));
                    piece = piece.substr(0, 1);
                }
                else
                {
                    piece = piece.substr(0, std::min<uint64_t>(piece.size(), first - progress->sent));
                }
            }
            if (!sink.write(piece.data(), piece.size()))
                return false;
            progress->sent += piece.size();
            return true;
        },
        [state, seq, status, progress](bool)
        {
            state->completeRequest(
                seq, status, progress->released ? "released" : "cut", progress->sent);
        });
}

} // namespace ai_server_sim
