// The REST side of the simulated AI server: "/api.json", the channel documents and the zone
// and observable collections, with HTTP basic authentication, the request record and the
// injected faults. Paths under "/_sim/" go to the control API instead, which is never
// recorded, faulted or authenticated.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "sim_state.h"

namespace ai_server_sim {

class RestServer
{
public:
    using ControlHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

    RestServer(SimState& state, bool verbose);
    ~RestServer();
    RestServer(const RestServer&) = delete;
    RestServer& operator=(const RestServer&) = delete;

    void setControl(ControlHandler control) { m_control = std::move(control); }

    // Binds the web port on the address, 127.0.0.1 or ::1 (0: a free port).
    bool bind(uint16_t port, std::string* error, const std::string& address = "127.0.0.1");
    // Starts serving on the bound port; the control handler must be set before. Returns once
    // requests are being accepted (false when that does not happen).
    bool serve();
    uint16_t port() const { return m_port; }
    // Releases held requests, stops serving and waits for the worker threads.
    void shutdown();

    // The answer of the simulated server for a request that passed authentication and faults.
    RestReply route(const std::string& method, const std::string& path,
        const std::string& body);

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    void answerEndless(const std::shared_ptr<Fault>& fault, uint64_t seq, httplib::Response& res);

    SimState& m_state;
    bool m_verbose;
    ControlHandler m_control;
    httplib::Server m_server;
    std::thread m_thread;
    uint16_t m_port = 0;
    bool m_started = false;
};

// Closes the TCP connection of a request that is being held, without any answer: the
// simulator's way to accept a request and never answer it.
void abortConnection(int localPort, int remotePort);

} // namespace ai_server_sim
