// A bare TCP client of the simulator's stream port for its tests: builds frames byte by byte
// (independently of the simulator's own code) and reads what comes back with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace sim_test {

// Sent low byte first, so a frame starts with the bytes 44 33 22 11 CC BB AA 99.
constexpr uint64_t kMagic = 0x99AABBCC11223344ull;

// Shifts instead of copying memory, so the result doesn't depend on the host's byte order:
// 0x01020304 in 4 bytes becomes 04 03 02 01. At most 8 bytes may be asked for.
inline void appendLe(std::string& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The caller must ensure that at + bytes lies within the string. Going through unsigned char
// prevents sign extension, where a byte of 0x80 would set all the higher bits of the result.
inline uint64_t readLe(const std::string& s, size_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// Gives 24 bytes: magic at 0, type at 8, length at 12 and eight zero bytes at 16. The length is
// written as given, so it can disagree with the body that follows.
inline std::string header(int32_t type, int32_t length, uint64_t magic = kMagic)
{
    std::string h;
    appendLe(h, magic, 8);
    appendLe(h, static_cast<uint32_t>(type), 4);
    appendLe(h, static_cast<uint32_t>(length), 4);
    appendLe(h, 0, 8);
    return h;
}

inline std::string frame(int32_t type, const std::string& body)
{
    return header(type, static_cast<int32_t>(body.size())) + body;
}

// The arguments are inserted without JSON escaping, so they must not contain quotes, backslashes
// or control characters.
inline std::string openCommand(const std::string& deviceId, const std::string& deviceName)
{
    // Members in key order, compact, followed by a NUL.
    const std::string text = "{\"command\":\"zylopen2\",\"deviceid\":\"" + deviceId
        + "\",\"devicename\":\"" + deviceName + "\"}";
    // The NUL counts towards the frame's length. It is built with an explicit count because
    // appending the literal "\0" would add nothing.
    return frame(0, text + std::string(1, '\0'));
}

// Data byte j of frame i is (i + j) mod 256.
inline std::string patternData(int frameIndex, size_t size)
{
    // Frame 255 starts with 255, 0, 1, as the value wraps after one byte.
    std::string d(size, '\0');
    for (size_t j = 0; j < size; ++j)
        d[j] = static_cast<char>((frameIndex + j) % 256);
    return d;
}

// The body holds the codec at 0, width at 32, height at 36, data size at 40, flags at 44,
// timestamp at 48 and data from 56. Four data bytes thus give a body of 60 and a frame of 84
// bytes.
inline std::string videoFrame(const std::string& codec, int32_t width, int32_t height,
    uint32_t flags, int64_t timestampUs, const std::string& data)
{
    std::string body(32, '\0');
    // Overwrites the start of the zero-filled field, so the rest stays NUL. A codec of more than
    // 32 characters would lengthen the body and shift the later fields.
    body.replace(0, codec.size(), codec);
    appendLe(body, static_cast<uint32_t>(width), 4);
    appendLe(body, static_cast<uint32_t>(height), 4);
    appendLe(body, static_cast<uint32_t>(data.size()), 4);
    appendLe(body, flags, 4);
    appendLe(body, static_cast<uint64_t>(timestampUs), 8);
    body += data;
    return frame(2, body);
}

// 32-bit FNV-1a: each byte is XORed in before the multiplication, which wraps modulo 2^32. An
// empty string gives the starting value.
inline uint32_t fnv1a(const std::string& s)
{
    uint32_t h = 2166136261u;
    for (unsigned char c: s)
    {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

inline std::string hex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    // Unsigned bytes keep the table index within 0 to 15; byte 0x0A gives "0a".
    for (unsigned char c: s)
    {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// length is what the header claimed and can differ from body.size() when the body was not read.
// Without a NUL, text() returns the whole body.
struct Frame
{
    uint64_t magic = 0;
    int32_t type = 0;
    int32_t length = 0;
    std::string body;
    // The body's text up to the first NUL.
    std::string text() const { return body.substr(0, body.find('\0')); }
};

// Owns one loopback connection, which starts in blocking mode. Time-outs become a deadline for the
// whole call, so data trickling in doesn't extend them.
class RawStreamClient
{
public:
    explicit RawStreamClient(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        {
            // Saved first because close() may overwrite errno. The close is needed here since a
            // throwing constructor never reaches the destructor.
            const int e = errno;
            close(m_fd);
            m_fd = -1;
            throw std::runtime_error(std::string("connect failed: ") + strerror(e));
        }
        const int one = 1;
        // Turns off Nagle's algorithm, so small frames are not held back waiting for
        // acknowledgements.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }

    ~RawStreamClient()
    {
        if (m_fd >= 0)
            close(m_fd);
    }

    // A copy would close the same descriptor twice.
    RawStreamClient(const RawStreamClient&) = delete;
    RawStreamClient& operator=(const RawStreamClient&) = delete;

    int fd() const { return m_fd; }

    // Makes a real connection and drops it at once, so the peer sees a short-lived client.
    static bool canConnect(uint16_t port)
    {
        try
        {
            RawStreamClient c(port);
            return true;
        }
        catch (const std::exception&)
        {
            return false;
        }
    }

    // The deadline is consulted only when send() reports that it would block, which takes
    // setNonBlocking() first. After false, part of the bytes may already be sent.
    bool sendAll(const std::string& bytes, int timeoutMs = 5000)
    {
        const auto deadline = now() + std::chrono::milliseconds(timeoutMs);
        size_t sent = 0;
        while (sent < bytes.size())
        {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0)
            {
                sent += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                if (!waitFor(POLLOUT, deadline))
                    return false;
                continue;
            }
            return false;
        }
        return true;
    }

    // Reads exactly n bytes; false on the end of the stream, an error or the time-out.
    bool readExact(size_t n, std::string* out, int timeoutMs = 5000)
    {
        const auto deadline = now() + std::chrono::milliseconds(timeoutMs);
        out->clear();
        out->reserve(n);
        char buf[65536];
        while (out->size() < n)
        {
            if (!waitFor(POLLIN, deadline))
                return false;
            // Never asks for more than is missing, so the bytes of the next frame stay in the
            // socket for the next read.
            const size_t want = std::min(sizeof(buf), n - out->size());
            const ssize_t got = recv(m_fd, buf, want, 0);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (got <= 0)
                return false;
            out->append(buf, static_cast<size_t>(got));
        }
        return true;
    }

    // Header and body each get the full time-out, so a call can take up to twice as long. Magic
    // and type are passed on unchecked.
    std::optional<Frame> readFrame(int timeoutMs = 5000)
    {
        std::string h;
        if (!readExact(24, &h, timeoutMs))
            return std::nullopt;
        Frame f;
        f.magic = readLe(h, 0, 8);
        f.type = static_cast<int32_t>(readLe(h, 8, 4));
        f.length = static_cast<int32_t>(readLe(h, 12, 4));
        // Above 64 MiB or below zero the body stays unread in the stream, so a later readFrame()
        // would not start at a frame boundary.
        if (f.length < 0 || f.length > 64 * 1024 * 1024)
            return f; // the body cannot be read as such; the caller looks at the header
        if (!readExact(static_cast<size_t>(f.length), &f.body, timeoutMs))
            return std::nullopt;
        return f;
    }

    // True when the peer ends the connection within the time (whatever arrives first is
    // dropped).
    bool waitClosed(int timeoutMs = 5000)
    {
        const auto deadline = now() + std::chrono::milliseconds(timeoutMs);
        char buf[65536];
        for (;;)
        {
            if (!waitFor(POLLIN, deadline))
                return false;
            const ssize_t got = recv(m_fd, buf, sizeof(buf), 0);
            if (got == 0)
                return true;
            if (got < 0 && errno != EINTR && errno != EAGAIN)
                return true; // reset
        }
    }

    // True when nothing arrives during the time and the connection stays open.
    bool quietFor(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        // Zero means the poll timed out. Data, a close or an error all make it non-zero, and
        // nothing is consumed.
        return poll(&p, 1, ms) == 0;
    }

    void setNonBlocking()
    {
        // Keeps the flags already set and adds the non-blocking one.
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }

private:
    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    // True means that the next call won't wait, not that data is there: poll also reports hang-ups
    // and errors, which recv() then reveals.
    bool waitFor(short events, std::chrono::steady_clock::time_point deadline)
    {
        for (;;)
        {
            // Recomputed after each interruption, so signals don't prolong the wait. The cast
            // truncates, so less than a millisecond left counts as expired.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - now()).count();
            if (left <= 0)
                return false;
            pollfd p{m_fd, events, 0};
            const int n = poll(&p, 1, static_cast<int>(left));
            if (n < 0 && errno == EINTR)
                continue;
            return n > 0;
        }
    }

    int m_fd = -1;
};

} // namespace sim_test
