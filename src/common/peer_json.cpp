#include "common/peer_json.h"

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace nx::vms_server_plugins::analytics::stub {

namespace {

using nlohmann::json;

/** The large-document gate: its mutex, and the thread that holds it (none when free). */
struct LargeDocumentGate
{
    std::mutex mutex;
    std::atomic<std::thread::id> owner{};
};

LargeDocumentGate& largeDocumentGate()
{
    static LargeDocumentGate gate;
    return gate;
}

/**
 * Builds the document as nlohmann::json::parse does (the library's own DOM builder behind its
 * SAX interface), and counts the nesting and the values on the way in: the parse stops at the
 * first container that would go one level too deep, or the first value past the bound, before
 * anything of it is built. Counting in the same pass keeps the metadata frames, which come 25
 * times a second per camera, as cheap as before.
 */
class BoundedBuilder
{
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    BoundedBuilder(json& result, std::size_t maxValues, LargeDocumentHold& hold):
        m_builder(result, /*allow_exceptions*/ true), m_maxValues(maxValues), m_hold(hold)
    {
    }

    bool null() { return count() && m_builder.null(); }
    bool boolean(bool value) { return count() && m_builder.boolean(value); }
    bool number_integer(number_integer_t value)
    {
        return count() && m_builder.number_integer(value);
    }
    bool number_unsigned(number_unsigned_t value)
    {
        return count() && m_builder.number_unsigned(value);
    }
    bool number_float(number_float_t value, const string_t& text)
    {
        return count() && m_builder.number_float(value, text);
    }
    bool string(string_t& value) { return count() && m_builder.string(value); }
    bool binary(binary_t& value) { return count() && m_builder.binary(value); }
    bool key(string_t& value) { return count() && m_builder.key(value); }

    bool start_object(std::size_t length)
    {
        count();
        enter();
        return m_builder.start_object(length);
    }
    bool end_object()
    {
        --m_depth;
        return m_builder.end_object();
    }
    bool start_array(std::size_t length)
    {
        count();
        enter();
        return m_builder.start_array(length);
    }
    bool end_array()
    {
        --m_depth;
        return m_builder.end_array();
    }

    /** A template, as the builder's own: it throws the exception with its own type. */
    template<class Exception>
    bool parse_error(std::size_t position, const std::string& lastToken, const Exception& error)
    {
        return m_builder.parse_error(position, lastToken, error);
    }

private:
    /** Counts one value; true, or a throw for the value past the bound. */
    bool count()
    {
        if (++m_values > m_maxValues)
        {
            throw json::parse_error::create(101, 0,
                "syntax error while parsing value - more than " + std::to_string(m_maxValues)
                    + " values",
                nullptr);
        }
        if (m_values == kLargeDocumentValues + 1)
            m_hold.take();
        return true;
    }

    void enter()
    {
        if (++m_depth > kPeerJsonMaxDepth)
        {
            // The SAX interface does not tell where in the text we are; the depth says enough.
            throw json::parse_error::create(101, 0,
                "syntax error while parsing value - nesting deeper than "
                    + std::to_string(kPeerJsonMaxDepth) + " levels",
                nullptr);
        }
    }

    nlohmann::detail::json_sax_dom_parser<json> m_builder;
    const std::size_t m_maxValues;
    LargeDocumentHold& m_hold;
    int m_depth = 0;
    std::size_t m_values = 0;
};

} // namespace

LargeDocumentHold::~LargeDocumentHold()
{
    if (!m_held)
        return;
#if defined(__GLIBC__)
    // The document was built of small blocks in this thread's malloc arena, which keeps them
    // once freed: without a trim, every thread that ever read a large document would go on
    // holding the memory of one, and the VMS's resident memory would grow with the cameras.
    malloc_trim(0);
#endif
    LargeDocumentGate& gate = largeDocumentGate();
    gate.owner.store(std::thread::id());
    gate.mutex.unlock();
}

void LargeDocumentHold::take()
{
    if (m_held)
        return;
    LargeDocumentGate& gate = largeDocumentGate();
    // Another hold of this thread has the gate (a document read within a request that took it):
    // that hold covers this one, and waiting for it would never end.
    if (gate.owner.load() == std::this_thread::get_id())
        return;
    gate.mutex.lock();
    gate.owner.store(std::this_thread::get_id());
    m_held = true;
}

namespace {

json parseBounded(
    const char* first, const char* last, std::size_t maxValues, LargeDocumentHold* hold)
{
    // Without a hold of the caller's, the turn lasts while the document is built.
    LargeDocumentHold ownHold;
    json result;
    BoundedBuilder builder(result, maxValues, hold ? *hold : ownHold);
    // Text that is not JSON throws from inside (the builder throws what the parser reports), so a
    // parse that returns has read one whole value; a false result would be a builder that gave up
    // without saying why, which ours never does.
    if (!json::sax_parse(first, last, &builder))
        throw json::parse_error::create(101, 0, "syntax error while parsing value", nullptr);
    return result;
}

} // namespace

json parsePeerJson(const char* first, const char* last, LargeDocumentHold* hold)
{
    return parseBounded(first, last, kPeerJsonMaxValues, hold);
}

json parsePeerFrameJson(const char* first, const char* last)
{
    return parseBounded(first, last, kPeerFrameMaxValues, nullptr);
}

json parsePeerJson(const char* text, LargeDocumentHold* hold)
{
    if (!text)
        text = "";
    return parsePeerJson(text, text + std::strlen(text), hold);
}

json parsePeerJson(const std::string& text, LargeDocumentHold* hold)
{
    return parsePeerJson(text.data(), text.data() + text.size(), hold);
}

} // namespace nx::vms_server_plugins::analytics::stub
