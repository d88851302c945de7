// Control API of ai_server_sim, for tests and the demo.
//
// It lives on the web port under "/_sim/". Its requests are never recorded, never faulted and
// never authenticated. Every answer is a JSON object. Errors come as {"error": TEXT} with 400
// (a malformed body or parameter), 404 (an unknown endpoint, or no connection matched the
// target) or 500 (the stream side could not do it). Bodies are JSON. This list is stable:
// tests are written against it.
//
// Stream connections are chosen by a target, which some bodies below carry: {"conn": ID} picks
// one connection (ids as in GET /_sim/state), {"channel": N} those whose open reply gave
// channel N, {"deviceId": TEXT} those whose open command named that device. With no target,
// every live connection is meant.
//
// REST record and faults
//   GET    /_sim/requests[?since=SEQ][&clear=1]
//          -> {"requests": [REQUEST...], "dropped": N, "nextSeq": SEQ}
//          REQUEST = {"seq", "tMs", "method", "path", "query", "body",
//                     "credentials": an Authorization header came,
//                     "credentialsOk": it carried the configured user and password,
//                     "status": the status answered (0 while held or hung),
//                     "outcome": "pending" | "answered" | "hung" | "closed",
//                     "fault": id of the fault applied, or null}
//          With since, only requests with a larger seq; clear=1 empties the record after
//          reading. The credentials themselves are never kept.
//   DELETE /_sim/requests                    -> {"cleared": true}
//   GET    /_sim/faults                      -> {"faults": [FAULT...]} (with "hits" and
//                                               "remaining")
//   POST   /_sim/faults  FAULT or {"faults": [FAULT...]}   -> {"id": N} or {"ids": [N...]}
//          FAULT = {"path": "/api.json" (exact) or "/api/zones/*" (prefix),
//                   "method": "GET" | "PUT" | ... (optional, any method by default),
//                   "status": CODE (answer this status without running the handler),
//                   "body": TEXT or JSON (answer this body, with status 200 unless
//                           "status" is given; default empty),
//                   "notJson": true (answer a body that is not JSON),
//                   "delayMs": MS (wait first; alone it only delays the normal answer),
//                   "hang": true (accept and never answer; the connection is closed without
//                                 an answer once the fault is cleared or the sim stops),
//                   "apply": true (run the normal handler, then replace its status/body),
//                   "count": K (only the next K matching requests; default every one)}
//          The first matching fault in the order of adding applies. Faults apply to requests
//          that passed authentication only.
//   DELETE /_sim/faults                      -> {"cleared": N}; releases hung/held requests
//   DELETE /_sim/faults/ID                   -> {"cleared": 1}, 404 when there is no such fault
//
// REST document and credentials
//   GET    /_sim/api                         -> the whole document, as "/api.json" has it
//   PUT    /_sim/api     DOCUMENT (object)   -> {"ok": true}; replaces the document; ids of
//                                               later POSTs stay above every id it holds
//   POST   /_sim/auth    {"auth": "user:password"} or {"auth": null}
//                                            -> {"authRequired": BOOL}
//
// State
//   GET    /_sim/state
//          -> {"webPort", "streamPort", "authRequired", "requestCount", "faultCount",
//              "nextZoneId", "nextObservableId",
//              "stream": {"streamPort", "listening", "connections": [CONN...],
//                         "closedConnections": [CONN...], "openReply": REPLY,
//                         "pendingOpenReplies": [REPLY...], "opens": N,
//                         "perFrame": "off" | "template" | "generated", "stallAll": BOOL,
//                         "frameCounts": {"0": N, "2": N, ..., "invalid": N},
//                         "deviceChannels": {DEVICEID: CHANNEL}, "defaultWebPort": PORT}}
//          CONN = {"id", "deviceId", "deviceName", "channel" (null before a success reply),
//                  "channelOpen", "remotePort", "connectedMs", "closedMs", "framesIn",
//                  "videoFrames", "bytesIn", "framesOut", "bytesOut", "metadataSent",
//                  "stalled", "closed"}
//
// Stream record
//   GET    /_sim/frames[?since=SEQ][&conn=ID][&data=1][&clear=1]
//          -> {"frames": [FRAME...], "nextSeq": SEQ, "dropped": N}
//          FRAME = {"seq", "conn", "tMs", "type", "length", "magicOk", "valid", ...}
//            invalid header: "magic" ("0x" + 16 hex digits), "skipped" (body bytes dropped;
//                            a negative length ends the connection)
//            command (0):    "text" (up to the first NUL), "nulTerminated", "command"
//                            (the parsed JSON, or null)
//            video (2):      "codec", "width", "height", "dataSize", "flags", "timestampUs",
//                            "dataLength" (bytes after the 56-byte video header),
//                            "checksum" (FNV-1a 32 of those bytes), "head" (hex of the first
//                            16 of them); "shortVideoHeader": true when the body has < 56
//            other types:    "head" and "checksum" of the body
//          data=1 adds "dataHex" (video data) or "bodyHex" to the last 8 frames received.
//   DELETE /_sim/frames                      -> {"cleared": true}
//
// Stream behaviour
//   POST   /_sim/open-reply  REPLY [+ "count": K]
//          REPLY = {"mode": "success" | "refuse" | "unknown" | "notJson" | "unreadable" |
//                           "none" | "raw",
//                   "channel": N (success: this channel; default one per device id, from 0),
//                   "webPort": P (success: default the sim's web port or --reply-web-port),
//                   "errCode": N or null (refuse: "err_code"; default 1; null leaves it out),
//                   "msg": TEXT (refuse: "msg"), "errMsg": JSON (refuse: "err_msg"),
//                   "body": TEXT (raw: the reply text exactly),
//                   "delayMs": MS, "nul": BOOL (end the text with a NUL; default false),
//                   "closeAfter": BOOL (close the connection after the reply)}
//          success    {"command":"zylopen2","result":true,"zylch":N,"web_port":P}
//          refuse     {"command":"zylopen2","result":false,"err_code":N,"err_msg":..,"msg":..}
//          unknown    {"command":"zylopen2","result":false,"msg":"Unknown command"}
//          notJson    a text that is not JSON; unreadable {"command":"zylopen2","result":"yes"}
//          none       no answer at all
//          Without "count" it becomes the behaviour for every later open command (and drops
//          pending one-shot replies); with "count" it is used for the next K open commands,
//          after earlier one-shot replies, and the standing behaviour returns afterwards.
//          -> REPLY as understood, with "count"
//   POST   /_sim/metadata  {TARGET..., "document": JSON} or {TARGET..., "text": TEXT},
//                          optional "nul": BOOL
//          -> {"sent": N, "matched": N, "bytes": FRAME_BYTES}; sends one metadata frame now
//   POST   /_sim/metadata  {"perFrame": TEMPLATE | "generated" | null | false | "off",
//                           "nul": BOOL}
//          -> {"perFrame": "template" | "generated" | "off"}; from now on every received
//          video frame is answered by one metadata frame: the template with its "timestamp"
//          set to the frame's time stamp ("YYYY-MM-DDTHH:MM:SS.ffffffZ"), or the generated
//          scene of that frame; on every connection
//   POST   /_sim/inject  {TARGET..., "kind": KIND, ...}
//          -> {"sent": N, "matched": N, "bytes": B, "close": BOOL}
//          KIND "badMagic"   header with the magic 0x1122334455667788, "type" (3), "length"
//                            (16), then that many 'x' bytes
//               "oversized"  valid magic, "type" (3), "length" (4194305; may be negative),
//                            then that many zero bytes unless "sendBody": false
//               "type4", "type5"  a valid frame of that type with "text" or "hex" as body
//                            (default {"ignored":true})
//               "frame"      a frame of any "type", with "text"/"hex" body, optional
//                            "length" (the header's claim) and "magic" (16 hex digits)
//               "truncated"  valid header of "type" (3) claiming "length" (100), then only
//                            "partial" (10) bytes, then the connection is closed
//               "raw"        exactly the bytes of "hex"
//          "close": true closes the connection after any kind.
//   POST   /_sim/stall  {"on": BOOL [, TARGET...]}
//          -> {"stalled": BOOL, "matched": N, "stallAll": BOOL}; a stalled connection reads
//          nothing more (after the frame it is in), so the client's writes back up; without
//          a target it applies to every connection, new ones included
//   POST   /_sim/close  {TARGET...}          -> {"closed": N, "matched": N}
//   POST   /_sim/stream/stop                 -> {"listening": false, "wasListening", "closed"}
//          closes the stream listener and every live connection
//   POST   /_sim/stream/start                -> {"listening": true, "port", "already"}
//          listens again on the same stream port
//   POST   /_sim/shutdown                    -> {"shutdown": true}; the sim then exits with 0
#include "control.h"

#include <stdexcept>

namespace ai_server_sim {

namespace {

json parseBody(const httplib::Request& req)
{
    if (req.body.empty())
        return json::object();
    json value = json::parse(req.body, nullptr, /*allow_exceptions*/ false);
    if (value.is_discarded())
        throw std::invalid_argument("the body is not JSON");
    return value;
}

bool flag(const httplib::Request& req, const char* name)
{
    if (!req.has_param(name))
        return false;
    const std::string v = req.get_param_value(name);
    return v.empty() || v == "1" || v == "true";
}

uint64_t unsignedParam(const httplib::Request& req, const char* name, uint64_t fallback)
{
    if (!req.has_param(name))
        return fallback;
    const std::string v = req.get_param_value(name);
    char* end = nullptr;
    const unsigned long long n = strtoull(v.c_str(), &end, 10);
    if (v.empty() || *end != '\0' || v[0] == '-')
        throw std::invalid_argument(std::string("parameter ") + name + " must be a number");
    return n;
}

// Answers with 404 when a targeted stream request reached no connection.
json checkMatched(json result, int* status)
{
    if (result.contains("matched") && result["matched"] == 0)
    {
        *status = 404;
        result["error"] = "no connection matched";
    }
    return result;
}

} // namespace

Control::Control(SimState& state, StreamServer& stream, int webPort,
    std::function<void()> requestShutdown):
    m_state(state), m_stream(stream), m_webPort(webPort),
    m_requestShutdown(std::move(requestShutdown))
{
}

void Control::handle(const httplib::Request& req, httplib::Response& res)
{
    int status = 200;
    json answer;
    try
    {
        answer = dispatch(req, &status);
    }
    catch (const std::invalid_argument& e)
    {
        status = 400;
        answer = json{{"error", e.what()}};
    }
    catch (const json::exception& e)
    {
        status = 400;
        answer = json{{"error", e.what()}};
    }
    catch (const std::exception& e)
    {
        status = 500;
        answer = json{{"error", e.what()}};
    }
    res.status = status;
    res.set_content(dumpJson(answer), "application/json");
}

json Control::dispatch(const httplib::Request& req, int* status)
{
    const std::string& m = req.method;
    const std::string& p = req.path;

    if (p == "/_sim/requests")
    {
        if (m == "GET")
            return m_state.requests(unsignedParam(req, "since", 0), flag(req, "clear"));
        if (m == "DELETE")
        {
            m_state.clearRequests();
            return json{{"cleared", true}};
        }
    }
    else if (p == "/_sim/faults")
    {
        if (m == "GET")
            return m_state.faults();
        if (m == "POST")
        {
            const json body = parseBody(req);
            if (body.is_object() && body.contains("faults"))
            {
                if (!body["faults"].is_array())
                    throw std::invalid_argument("\"faults\" must be a list");
                std::vector<Fault> faults;
                for (const auto& f: body["faults"])
                    faults.push_back(Fault::fromJson(f)); // all checked before any is added
                json ids = json::array();
                for (auto& f: faults)
                    ids.push_back(m_state.addFault(std::move(f)));
                return json{{"ids", ids}};
            }
            return json{{"id", m_state.addFault(Fault::fromJson(body))}};
        }
        if (m == "DELETE")
            return json{{"cleared", m_state.clearFaults(std::nullopt)}};
    }
    else if (p.rfind("/_sim/faults/", 0) == 0 && m == "DELETE")
    {
        const std::string idText = p.substr(13);
        char* end = nullptr;
        const long id = strtol(idText.c_str(), &end, 10);
        if (idText.empty() || *end != '\0')
            throw std::invalid_argument("a fault id is a number");
        const size_t n = m_state.clearFaults(static_cast<int>(id));
        if (n == 0)
        {
            *status = 404;
            return json{{"error", "no such fault"}, {"cleared", 0}};
        }
        return json{{"cleared", n}};
    }
    else if (p == "/_sim/api")
    {
        if (m == "GET")
            return m_state.document();
        if (m == "PUT")
        {
            m_state.replaceDocument(parseBody(req));
            return json{{"ok", true}};
        }
    }
    else if (p == "/_sim/auth" && m == "POST")
    {
        const json body = parseBody(req);
        if (!body.is_object() || !body.contains("auth"))
            throw std::invalid_argument("give {\"auth\": \"user:password\"} or {\"auth\": null}");
        if (body["auth"].is_null())
        {
            m_state.setAuth(std::nullopt);
        }
        else
        {
            if (!body["auth"].is_string()
                || body["auth"].get<std::string>().find(':') == std::string::npos)
            {
                throw std::invalid_argument("\"auth\" is a text user:password");
            }
            m_state.setAuth(body["auth"].get<std::string>());
        }
        return json{{"authRequired", m_state.authRequired()}};
    }
    else if (p == "/_sim/state" && m == "GET")
    {
        json s = m_state.idState();
        s["webPort"] = m_webPort;
        s["streamPort"] = m_stream.port();
        s["authRequired"] = m_state.authRequired();
        s["requestCount"] = m_state.requestCount();
        s["faultCount"] = m_state.faults()["faults"].size();
        s["stream"] = m_stream.state();
        return s;
    }
    else if (p == "/_sim/frames")
    {
        if (m == "GET")
        {
            std::optional<uint64_t> conn;
            if (req.has_param("conn"))
                conn = unsignedParam(req, "conn", 0);
            return m_stream.frames(unsignedParam(req, "since", 0), conn, flag(req, "data"),
                flag(req, "clear"));
        }
        if (m == "DELETE")
        {
            m_stream.frames(UINT64_MAX, std::nullopt, false, true);
            return json{{"cleared", true}};
        }
    }
    else if (m == "POST")
    {
        if (p == "/_sim/open-reply")
            return m_stream.setOpenReply(parseBody(req));
        if (p == "/_sim/metadata")
            return checkMatched(m_stream.metadata(parseBody(req)), status);
        if (p == "/_sim/inject")
            return checkMatched(m_stream.inject(parseBody(req)), status);
        if (p == "/_sim/stall")
        {
            const json body = parseBody(req);
            json r = m_stream.stall(body);
            return r.contains("global") ? r : checkMatched(r, status);
        }
        if (p == "/_sim/close")
            return checkMatched(m_stream.closeConnections(parseBody(req)), status);
        if (p == "/_sim/stream/stop")
            return m_stream.stopListening();
        if (p == "/_sim/stream/start")
            return m_stream.startListening();
        if (p == "/_sim/shutdown")
        {
            m_requestShutdown();
            return json{{"shutdown", true}};
        }
    }
    *status = 404;
    return json{{"error", "no control endpoint " + m + " " + p}};
}

} // namespace ai_server_sim
