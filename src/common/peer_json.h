#pragma once

// The one reader for JSON text that comes from a peer: an AI server, or whatever listens at a
// configured address. That covers the stream's result and metadata frames, every REST answer and
// the JSON texts that a peer's document carries inside its strings (the probe's "user_data"
// entries).
//
// A peer's text is read exactly as nlohmann::json::parse reads it, with two limits more: the
// nesting of arrays and objects, and the number of values. A document past either is refused with
// the same exception type as text that is not JSON, so every caller treats it as an unreadable
// document. Every later walk of a document that was read here (dump, copy, comparison) recurses
// at most that deep and visits at most that many values.
//
// What a document costs once built is bounded for the process, not only per document: a REST
// answer that passes kLargeDocumentValues (or kLargeAnswerBytes of text) takes the large-document
// gate (LargeDocumentHold), so that the VMS process holds at most one large peer document at a
// time however many cameras read one; a stream frame past kLargeDocumentValues is built within a
// turn too (kPeerFrameMaxValues).
//
// JSON from the VMS (settings values) is not peer input and is read with nlohmann::json::parse.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace nx::vms_server_plugins::analytics::stub {

/**
 * Deepest nesting of arrays and objects accepted in a peer's JSON text ("[]" is 1, "[[]]" 2).
 * The deepest real documents (a metadata frame's segmented colour signature, an event's object
 * sub-items, "/api.json" with its observables) nest about ten levels; 128 leaves ample room for
 * server versions to come, while the recursion of dumping, copying or comparing such a document
 * stays within a few dozen kilobytes of a thread's stack.
 */
constexpr int kPeerJsonMaxDepth = 128;

/**
 * Most values (every scalar, every array and object, every member name) in one document: 512 Ki.
 * A built value costs up to about 80 bytes besides the bytes of its text, so a document at the
 * bound holds some 42 MB, and past kLargeDocumentValues one document at a time does (see
 * LargeDocumentHold). A server's "/api.json" holds about 2 600 values per channel configured as
 * fully as the settings allow (every area, line, rule and counter), so the bound leaves room for
 * some two hundred such channels.
 */
constexpr std::size_t kPeerJsonMaxValues = 512 * 1024;

/**
 * A document that passes this many values (64 Ki, some 5 MB once built) is large: its parse takes
 * the large-document gate before it builds more.
 */
constexpr std::size_t kLargeDocumentValues = 64 * 1024;

/**
 * A turn at the process-wide gate for large peer documents. A reader that finds its document large
 * (a REST answer beyond kLargeAnswerBytes, a parse beyond kLargeDocumentValues) calls take(),
 * which waits until no other thread holds a large document; the turn is given back when the hold
 * is destroyed. The owner of a document keeps the hold for as long as it keeps the document, and
 * sends no other request and pushes nothing to the VMS meanwhile, so that a turn lasts the rest
 * of one answer, its parse and a walk of it.
 *
 * A thread that already holds the gate through another hold is not held back again.
 */
class LargeDocumentHold
{
public:
    LargeDocumentHold() = default;
    ~LargeDocumentHold();
    LargeDocumentHold(const LargeDocumentHold&) = delete;
    LargeDocumentHold& operator=(const LargeDocumentHold&) = delete;

    /** Waits for the gate unless this thread holds it already. */
    void take();

    /** Whether this hold took the gate. */
    bool held() const { return m_held; }

private:
    bool m_held = false;
};

/**
 * Parses [first, last) as one JSON value. Throws what nlohmann::json::parse throws for text that
 * is not JSON (parse_error, or out_of_range for a number beyond a double), and parse_error 101
 * for a document nested deeper than kPeerJsonMaxDepth or holding more than kPeerJsonMaxValues.
 * A document beyond kLargeDocumentValues takes the gate through `hold`; without one, through a
 * hold of the parse's own, given back when the parse returns.
 */
nlohmann::json parsePeerJson(
    const char* first, const char* last, LargeDocumentHold* hold = nullptr);

/** The same for a NUL-terminated text (null reads as the empty text). */
nlohmann::json parsePeerJson(const char* text, LargeDocumentHold* hold = nullptr);

/** The same for a text held in a string. */
nlohmann::json parsePeerJson(const std::string& text, LargeDocumentHold* hold = nullptr);

/**
 * Most values in one frame of the stream (an open reply, a metadata document): 128 Ki, some 10 MB
 * once built. A busy metadata frame (dozens of objects with outlines and colour signatures) holds
 * a few thousand, and a frame of as many objects as a connection tracks (4096) fits. Every camera
 * may get such frames at once, 25 a second: a frame past kLargeDocumentValues is built within a
 * turn at the large-document gate that ends when it is read, so that the cameras' connections
 * together build at most one large frame at a time.
 */
constexpr std::size_t kPeerFrameMaxValues = 128 * 1024;

/**
 * Parses one frame's JSON text [first, last) as parsePeerJson does, with at most
 * kPeerFrameMaxValues values: parse_error 101 past them.
 */
nlohmann::json parsePeerFrameJson(const char* first, const char* last);

} // namespace nx::vms_server_plugins::analytics::stub
