// ai_server_sim: a simulated AI server on loopback, the peer of the plug-in in the project's
// end-to-end tests and in the demo. It speaks the stream protocol on the stream port and the
// REST interface on the web port, keeps the channels, zones and observables in memory, and
// records every request and frame for the tests (control API: see control.cpp).
//
// Usage:
//   ai_server_sim [--stream-port N] [--web-port M] [--api FILE.json] [--auth user:password]
//                 [--auth-file FILE] [--version TEXT] [--package-version TEXT] [--channels N]
//                 [--reply-web-port P] [--open-reply MODE] [--channel N]
//                 [--metadata-per-frame FILE.json|generated] [--fault FAULT]...
//                 [--hostile-per-frame HOSTILE] [--listed-zones LISTED] [--verbose]
//                 [--exit-with-stdin] [--listen ADDRESS] [--help]
//
//   --stream-port N        stream port (default 0: a free port)
//   --web-port M           web port of REST and the control API (default 0: a free port)
//   --api FILE.json        the server document ("/api.json") to start from; by default a
//                          document with the software version, a "user_data" entry of the
//                          plug-in server with its "package_version", --channels channels and
//                          empty zone and observable collections
//   --auth user:password   require HTTP basic authentication with these credentials on every
//                          REST path (not on the control API)
//   --auth-file FILE       the same, read from the first line of FILE (keeps the password out
//                          of the process list)
//   --version TEXT         software version "major.minor.patch" (default 2.1.0)
//   --package-version TEXT the plug-in server's package version (default: the version)
//   --channels N           channel documents of the default document (default 4)
//   --reply-web-port P     the "web_port" of success replies (default: the web port)
//   --open-reply MODE      success | refuse:CODE[:MSG] | unknown | notjson | unreadable | none
//                          (default success), or a REPLY of POST /_sim/open-reply as JSON text,
//                          e.g. '{"mode":"refuse","errMsgDepth":150000}' (a nested refusal) or
//                          '{"mode":"success","repeat":2000}' (a flood of "opened" answers)
//                          or '{"mode":"success","intervalMs":1}' ("opened" every millisecond)
//   --channel N            the channel of every success reply (default one per device id)
//   --metadata-per-frame FILE.json|generated
//                          answer every received video frame with one metadata document:
//                          the file's document with the frame's "timestamp", or a generated
//                          scene
//   --fault FAULT          a standing REST fault, a FAULT of POST /_sim/faults as JSON text;
//                          may be given more than once, e.g.
//                          '{"path":"/api.json","nestingDepth":100000}' (a nesting bomb) or
//                          '{"path":"/api.json","endless":true}' (an answer without end)
//   --hostile-per-frame HOSTILE
//                          answer every received video frame with a hostile metadata
//                          document, a HOSTILE of POST /_sim/hostile as JSON text, e.g.
//                          '{"kind":"counterFlood"}' or '{"kind":"wideUnknownEvent","depth":78}'
//   --listed-zones LISTED  a channel that lists many zones in "/api.json" beyond the document's
//                          own, a body of POST /_sim/listed-zones as JSON text, e.g.
//                          '{"channel":0,"count":200000}'; each answers its DELETE with 200
//   --verbose              log connections and requests on standard error
//   --exit-with-stdin      stop when standard input reaches its end (a test that spawns the
//                          sim keeps a pipe open there, so the sim never outlives the test)
//   --listen ADDRESS       the loopback address both ports are bound on: 127.0.0.1 (default)
//                          or ::1, for a server that the plug-in reaches over IPv6
//
// Both ports are bound on the listen address only, 127.0.0.1 unless --listen names ::1. Once
// both listen, one line goes to standard output:
//   {"streamPort":N,"webPort":M}
// SIGTERM, SIGINT or POST /_sim/shutdown stop it cleanly with exit status 0. A bad command
// line gives status 2, a port that cannot be bound status 1.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "control.h"
#include "rest_server.h"
#include "sim_state.h"
#include "sim_util.h"
#include "stream_server.h"

using namespace ai_server_sim;

namespace {

const char* kUsage =
    "usage: ai_server_sim [--stream-port N] [--web-port M] [--api FILE.json]\n"
    "                     [--auth user:password] [--auth-file FILE] [--version TEXT]\n"
    "                     [--package-version TEXT] [--channels N] [--reply-web-port P]\n"
    "                     [--open-reply MODE] [--channel N]\n"
    "                     [--metadata-per-frame FILE.json|generated] [--fault FAULT]...\n"
    "                     [--hostile-per-frame HOSTILE] [--listed-zones LISTED]\n"
    "                     [--verbose] [--exit-with-stdin] [--listen ADDRESS] [--help]\n"
    "\n"
    "  --stream-port N        stream port (0: a free port; default 0)\n"
    "  --web-port M           REST and control port (0: a free port; default 0)\n"
    "  --api FILE.json        server document to start from (default: a built-in one)\n"
    "  --auth user:password   require HTTP basic authentication on the REST paths\n"
    "  --auth-file FILE       the same, from the first line of FILE\n"
    "  --version TEXT         software version major.minor.patch (default 2.1.0)\n"
    "  --package-version TEXT package version of the plug-in server (default: the version)\n"
    "  --channels N           channels of the default document (default 4)\n"
    "  --reply-web-port P     web_port of success replies (default: the web port)\n"
    "  --open-reply MODE      success | refuse:CODE[:MSG] | unknown | notjson | unreadable |\n"
    "                         none (default success), or a REPLY object as JSON text\n"
    "  --channel N            channel of every success reply (default: one per device)\n"
    "  --metadata-per-frame FILE.json|generated\n"
    "                         one metadata document per received video frame\n"
    "  --fault FAULT          a standing REST fault (a FAULT object as JSON text); repeatable\n"
    "  --hostile-per-frame HOSTILE\n"
    "                         one hostile metadata document (a HOSTILE object as JSON text)\n"
    "                         per received video frame\n"
    "  --listed-zones LISTED  {\"channel\":N,\"count\":K}: channel N lists K more zones in\n"
    "                         /api.json (ids from 100000000), each deletable once\n"
    "  --verbose              log connections and requests on standard error\n"
    "  --exit-with-stdin      stop when standard input reaches its end\n"
    "  --listen ADDRESS       loopback address of both ports: 127.0.0.1 (default) or ::1\n"
    "\n"
    "Prints {\"streamPort\":N,\"webPort\":M} once both ports listen.\n"
    "Control API under /_sim/ on the web port (see control.cpp). Stops on SIGTERM, SIGINT\n"
    "or POST /_sim/shutdown.\n";

std::atomic<bool> g_shutdownRequested{false};

int usageError(const std::string& message)
{
    std::cerr << "ai_server_sim: " << message << " (see --help)" << std::endl;
    return 2;
}

bool parsePort(const std::string& text, uint16_t* port)
{
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 0 || v > 65535)
        return false;
    *port = static_cast<uint16_t>(v);
    return true;
}

bool parseInt(const std::string& text, long minValue, long maxValue, long* out)
{
    char* end = nullptr;
    const long v = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < minValue || v > maxValue)
        return false;
    *out = v;
    return true;
}

std::optional<json> readJsonFile(const std::string& path, std::string* error)
{
    const auto text = readFile(path);
    if (!text)
    {
        *error = "cannot read " + path;
        return std::nullopt;
    }
    json value = json::parse(*text, nullptr, /*allow_exceptions*/ false);
    if (value.is_discarded())
    {
        *error = path + " is not JSON";
        return std::nullopt;
    }
    return value;
}

// True once standard input has reached its end; what arrives before is read and dropped.
bool stdinEnded()
{
    pollfd p{STDIN_FILENO, POLLIN, 0};
    while (poll(&p, 1, 0) > 0)
    {
        if ((p.revents & (POLLIN | POLLHUP)) == 0)
            return (p.revents & (POLLERR | POLLNVAL)) != 0;
        char buf[256];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
        if (n <= 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    uint16_t streamPort = 0;
    uint16_t webPort = 0;
    std::optional<uint16_t> replyWebPort;
    SimState::Options stateOptions;
    StreamServer::Options streamOptions;
    bool verbose = false;
    bool exitWithStdin = false;
    std::vector<Fault> faults;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i)
    {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h")
        {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--verbose")
        {
            verbose = true;
            continue;
        }
        if (a == "--exit-with-stdin")
        {
            exitWithStdin = true;
            continue;
        }
        static const std::set<std::string> kWithValue = {"--stream-port", "--web-port",
            "--reply-web-port", "--api", "--auth", "--auth-file", "--version",
            "--package-version", "--channels", "--open-reply", "--channel",
            "--metadata-per-frame", "--fault", "--hostile-per-frame", "--listed-zones",
            "--listen"};
        if (kWithValue.count(a) == 0)
            return usageError("unknown argument " + a);
        if (i + 1 >= args.size())
            return usageError(a + " needs a value");
        const std::string& v = args[++i];
        std::string error;
        if (a == "--stream-port")
        {
            if (!parsePort(v, &streamPort))
                return usageError("bad --stream-port " + v);
        }
        else if (a == "--web-port")
        {
            if (!parsePort(v, &webPort))
                return usageError("bad --web-port " + v);
        }
        else if (a == "--reply-web-port")
        {
            uint16_t p = 0;
            if (!parsePort(v, &p))
                return usageError("bad --reply-web-port " + v);
            replyWebPort = p;
        }
        else if (a == "--api")
        {
            auto doc = readJsonFile(v, &error);
            if (!doc)
                return usageError(error);
            if (!doc->is_object())
                return usageError(v + " is not a JSON object");
            stateOptions.document = std::move(*doc);
        }
        else if (a == "--auth")
        {
            if (v.find(':') == std::string::npos)
                return usageError("--auth needs user:password");
            stateOptions.auth = v;
        }
        else if (a == "--auth-file")
        {
            auto text = readFile(v);
            if (!text)
                return usageError("cannot read the --auth-file");
            const std::string line = text->substr(0, text->find_first_of("\r\n"));
            if (line.find(':') == std::string::npos)
                return usageError("the --auth-file does not hold user:password");
            stateOptions.auth = line;
        }
        else if (a == "--version")
        {
            stateOptions.version = v;
        }
        else if (a == "--package-version")
        {
            stateOptions.packageVersion = v;
        }
        else if (a == "--channels")
        {
            long n = 0;
            if (!parseInt(v, 0, 1024, &n))
                return usageError("bad --channels " + v);
            stateOptions.channels = static_cast<int>(n);
        }
        else if (a == "--open-reply")
        {
            try
            {
                const auto channel = streamOptions.openReply.channel;
                streamOptions.openReply = OpenReplyConfig::fromText(v);
                streamOptions.openReply.channel = channel;
            }
            catch (const std::exception& e)
            {
                return usageError(std::string("bad --open-reply: ") + e.what());
            }
        }
        else if (a == "--channel")
        {
            long n = 0;
            if (!parseInt(v, 0, INT32_MAX, &n))
                return usageError("bad --channel " + v);
            streamOptions.openReply.channel = n;
        }
        else if (a == "--metadata-per-frame")
        {
            if (v == "generated")
            {
                streamOptions.perFrameGenerated = true;
            }
            else
            {
                auto doc = readJsonFile(v, &error);
                if (!doc)
                    return usageError(error);
                streamOptions.perFrameTemplate = std::move(*doc);
            }
        }
        else if (a == "--fault")
        {
            const json fault = json::parse(v, nullptr, /*allow_exceptions*/ false);
            try
            {
                faults.push_back(Fault::fromJson(fault.is_discarded() ? json(v) : fault));
            }
            catch (const std::exception& e)
            {
                return usageError(std::string("bad --fault: ") + e.what());
            }
        }
        else if (a == "--hostile-per-frame")
        {
            const json what = json::parse(v, nullptr, /*allow_exceptions*/ false);
            try
            {
                streamOptions.perFrameHostile =
                    HostileMetadata::fromJson(what.is_discarded() ? json(v) : what);
            }
            catch (const std::exception& e)
            {
                return usageError(std::string("bad --hostile-per-frame: ") + e.what());
            }
        }
        else if (a == "--listen")
        {
            // Loopback only: the simulator is never a server of any other network.
            if (v != "127.0.0.1" && v != "::1")
                return usageError("bad --listen " + v + " (127.0.0.1 or ::1)");
            streamOptions.listenAddress = v;
        }
        else if (a == "--listed-zones")
        {
            const json what = json::parse(v, nullptr, /*allow_exceptions*/ false);
            try
            {
                stateOptions.listedZones = ListedZones::fromJson(what);
            }
            catch (const std::exception& e)
            {
                return usageError(std::string("bad --listed-zones: ") + e.what());
            }
        }
        else
        {
            return usageError("unknown argument " + a);
        }
    }
    if (streamOptions.perFrameHostile
        && (streamOptions.perFrameGenerated || streamOptions.perFrameTemplate))
    {
        return usageError("--hostile-per-frame and --metadata-per-frame exclude each other");
    }
    if (replyWebPort)
        streamOptions.openReply.webPort = *replyWebPort;
    streamOptions.port = streamPort;
    streamOptions.verbose = verbose;

    // Signals are taken by the main thread alone: block them before any thread starts.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    SimState state(stateOptions);
    for (auto& fault: faults)
        state.addFault(std::move(fault));
    StreamServer stream(streamOptions);
    RestServer rest(state, verbose);

    std::string error;
    if (!stream.start(&error))
    {
        std::cerr << "ai_server_sim: " << error << std::endl;
        return 1;
    }
    if (!rest.bind(webPort, &error, streamOptions.listenAddress))
    {
        std::cerr << "ai_server_sim: " << error << std::endl;
        stream.shutdown();
        return 1;
    }
    stream.setDefaultWebPort(rest.port());
    Control control(state, stream, rest.port(), [] { g_shutdownRequested = true; });
    rest.setControl([&control](const httplib::Request& req, httplib::Response& res)
    {
        control.handle(req, res);
    });
    if (!rest.serve())
    {
        std::cerr << "ai_server_sim: the web port does not accept requests" << std::endl;
        rest.shutdown();
        stream.shutdown();
        return 1;
    }

    std::cout << dumpJson(json{{"streamPort", stream.port()}, {"webPort", rest.port()}})
              << std::endl;

    while (!g_shutdownRequested)
    {
        timespec wait{0, 100 * 1000 * 1000};
        const int sig = sigtimedwait(&stopSignals, nullptr, &wait);
        if (sig == SIGTERM || sig == SIGINT)
            break;
        if (exitWithStdin && stdinEnded())
            break;
    }
    if (verbose)
        std::cerr << "ai_server_sim: stopping" << std::endl;

    // Give a shutdown request's own answer a moment to leave before the web port closes.
    if (g_shutdownRequested)
        usleep(50 * 1000);
    rest.shutdown();
    stream.shutdown();
    return 0;
}
