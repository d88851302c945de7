// The control API of the simulator, on the web port under "/_sim/"; its endpoints and bodies
// are listed at the top of control.cpp.
#pragma once

#include <functional>

#include <httplib.h>

#include "sim_state.h"
#include "stream_server.h"

namespace ai_server_sim {

class Control
{
public:
    Control(SimState& state, StreamServer& stream, int webPort,
        std::function<void()> requestShutdown);

    void handle(const httplib::Request& req, httplib::Response& res);

private:
    json dispatch(const httplib::Request& req, int* status);

    SimState& m_state;
    StreamServer& m_stream;
    int m_webPort;
    std::function<void()> m_requestShutdown;
};

} // namespace ai_server_sim
