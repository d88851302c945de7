#pragma once

// The one reader for JSON text that comes from a peer: an AI server, or whatever listens at a
// configured address. That covers the stream's result and metadata frames, every REST answer and
// the JSON texts that a peer's document carries inside its strings (the probe's "user_data"
// entries).
//
// A peer's text is read exactly as nlohmann::json::parse reads it, with one limit more: the
// nesting of arrays and objects. A document that nests deeper is refused with the same exception
// type as text that is not JSON, so every caller treats it as an unreadable document. Every later
// walk of a document that was read here (dump, copy, comparison) recurses at most that deep.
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
 * Parses [first, last) as one JSON value. Throws what nlohmann::json::parse throws for text that
 * is not JSON (parse_error, or out_of_range for a number beyond a double), and parse_error 101
 * for a document nested deeper than kPeerJsonMaxDepth.
 */
nlohmann::json parsePeerJson(const char* first, const char* last);

/** The same for a NUL-terminated text (null reads as the empty text). */
nlohmann::json parsePeerJson(const char* text);

/** The same for a text held in a string. */
nlohmann::json parsePeerJson(const std::string& text);

} // namespace nx::vms_server_plugins::analytics::stub
