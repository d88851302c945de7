// The stream side of the simulated AI server: accepts the plug-in's connections on the stream
// port, answers the open command as configured, records every frame it receives, sends
// metadata documents (scripted, or one per received video frame) and injects bad frames.
//
// Everything of the stream side lives on one event-loop thread; the public functions may be
// called from any thread and run their work on that thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio.hpp>

#include "hostile.h"
#include "sim_util.h"

namespace ai_server_sim {

// How the server answers an open command.
struct OpenReplyConfig
{
    // "success", "refuse", "unknown", "notJson", "unreadable", "none" or "raw".
    std::string mode = "success";
    std::optional<int64_t> channel; //< success: fixed channel; default one per device id
    std::optional<int64_t> webPort; //< success: default the server's REST port
    std::optional<int64_t> errCode = 1; //< refuse: nullopt leaves "err_code" out
    std::optional<std::string> msg; //< refuse: "msg" when given
    std::optional<json> errMsg; //< refuse: "err_msg"; a text of the simulator by default
    std::optional<int64_t> errMsgDepth; //< refuse: "err_msg" nested this deep instead
    std::string body; //< raw: the reply text exactly
    int64_t delayMs = 0;
    bool nul = false; //< end the reply text with a NUL byte
    bool closeAfter = false; //< close the connection once the reply is sent
    int64_t repeat = 1; //< the reply is sent this many times in a row
    int64_t intervalMs = 0; //< a repeated reply: the pause between two of them (0: in a row)

    json toJson() const;
    // Throws std::invalid_argument with the reason.
    static OpenReplyConfig fromJson(const json& j);
    // The command-line form: success | refuse:CODE[:MSG] | unknown | notjson | unreadable | none,
    // or a REPLY object of the control API as JSON text.
    static OpenReplyConfig fromText(const std::string& text);
};

class Connection;

class StreamServer
{
public:
    struct Options
    {
        uint16_t port = 0;
        OpenReplyConfig openReply;
        std::optional<json> perFrameTemplate;
        bool perFrameGenerated = false;
        std::optional<HostileMetadata> perFrameHostile;
        bool verbose = false;
    };

    explicit StreamServer(Options options);
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    // Binds the stream port on 127.0.0.1 and starts the event-loop thread.
    bool start(std::string* error);
    uint16_t port() const { return m_port; }
    // The REST port named in success replies unless the reply sets its own.
    void setDefaultWebPort(int port);
    // Closes the listener and every connection and ends the event-loop thread.
    void shutdown();

    // Control functions; each returns the JSON answer of its control endpoint and throws
    // std::invalid_argument for a malformed request.
    json stopListening();
    json startListening();
    json state();
    json frames(uint64_t sinceSeq, std::optional<uint64_t> conn, bool withData, bool clear);
    json setOpenReply(const json& body);
    json metadata(const json& body);
    json hostile(const json& body);
    json inject(const json& body);
    json stall(const json& body);
    json closeConnections(const json& body);

private:
    friend class Connection;

    template<typename F>
    auto runOnIo(F f) -> decltype(f());

    void doAccept();
    std::vector<std::shared_ptr<Connection>> select(const json& body) const;
    void closeAll();

    // Called by connections on the event-loop thread.
    void onFrame(Connection& c, int type, int32_t length, bool magicOk, bool valid,
        uint64_t magic, const std::string* body, int64_t skipped);
    void onCommand(Connection& c, const json& command);
    void onConnectionClosed(Connection& c);
    void log(const std::string& line) const;

    Options m_options;
    uint16_t m_port = 0;
    int m_defaultWebPort = 0;

    asio::io_context m_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::thread m_thread;
    std::unique_ptr<asio::ip::tcp::acceptor> m_acceptor;
    std::atomic<bool> m_running{false};

    // Event-loop thread only from here on.
    uint64_t m_nextConnId = 1;
    std::map<uint64_t, std::shared_ptr<Connection>> m_conns;
    std::deque<json> m_closedConns;
    std::map<std::string, int64_t> m_deviceChannels;
    int64_t m_nextChannel = 0;
    uint64_t m_opens = 0;

    OpenReplyConfig m_defaultReply;
    std::deque<std::pair<OpenReplyConfig, int64_t>> m_oneShotReplies;

    int m_perFrameMode = 0; //< 0 off, 1 template, 2 generated, 3 hostile
    json m_perFrameTemplate;
    HostileMetadata m_perFrameHostile;
    uint64_t m_perFrameSkipped = 0; //< hostile documents not queued behind a full backlog
    int64_t m_nextCounterId = 1000000; //< counter floods never use an id twice
    bool m_perFrameNul = false;
    bool m_stallAll = false;

    std::deque<json> m_frames;
    std::deque<std::pair<uint64_t, std::string>> m_keptBodies;
    uint64_t m_nextFrameSeq = 1;
    uint64_t m_droppedFrames = 0;
    std::map<std::string, uint64_t> m_frameCounts;
};

constexpr size_t kMaxFrameRecords = 10000;
constexpr size_t kKeptFrameBodies = 8;
constexpr size_t kMaxClosedConnections = 1000;
// One open command is answered at most this many times in a row.
constexpr int64_t kMaxOpenReplyRepeat = 100000;
// One hostile request sends at most this many frames to each connection.
constexpr int64_t kMaxHostileFrames = 10000;

} // namespace ai_server_sim
