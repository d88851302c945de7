#include "common/peer_json.h"

#include <cstring>
#include <utility>

namespace nx::vms_server_plugins::analytics::stub {

namespace {

using nlohmann::json;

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

    BoundedBuilder(json& result, std::size_t maxValues, BudgetReservation& reservation):
        m_builder(result, /*allow_exceptions*/ true),
        m_maxValues(maxValues),
        m_reservation(reservation)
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
    bool string(string_t& value) { return count(value.size()) && m_builder.string(value); }
    bool binary(binary_t& value) { return count(value.size()) && m_builder.binary(value); }
    bool key(string_t& value) { return count(value.size()) && m_builder.key(value); }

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
    /**
     * Counts one value and its text's bytes; true, or a throw for the value past the bound or one
     * that finds no room in the budget.
     */
    bool count(std::size_t textBytes = 0)
    {
        if (++m_values > m_maxValues)
        {
            throw json::parse_error::create(101, 0,
                "syntax error while parsing value - more than " + std::to_string(m_maxValues)
                    + " values",
                nullptr);
        }
        m_reservation.require(kPeerJsonValueCost + textBytes);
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
    BudgetReservation& m_reservation;
    int m_depth = 0;
    std::size_t m_values = 0;
};

} // namespace

namespace {

json parseBounded(
    const char* first, const char* last, std::size_t maxValues, BudgetReservation* reservation)
{
    // Without a reservation of the caller's, nothing is counted (one without a budget).
    BudgetReservation uncounted;
    BudgetReservation& counted = reservation ? *reservation : uncounted;
    const std::size_t countedBefore = counted.counted();
    try
    {
        json result;
        BoundedBuilder builder(result, maxValues, counted);
        // Text that is not JSON throws from inside (the builder throws what the parser reports),
        // so a parse that returns has read one whole value; a false result would be a builder
        // that gave up without saying why, which ours never does.
        if (!json::sax_parse(first, last, &builder))
            throw json::parse_error::create(101, 0, "syntax error while parsing value", nullptr);
        return result;
    }
    catch (...)
    {
        // What was built is freed by now: the reservation keeps only what it counted before.
        counted.shrinkTo(countedBefore);
        throw;
    }
}

} // namespace

std::size_t builtCost(const json& value)
{
    std::size_t cost = kPeerJsonValueCost;
    if (value.is_string())
        cost += value.get_ref<const std::string&>().size();
    else if (value.is_object())
    {
        for (const auto& [key, member]: value.items())
            cost += kPeerJsonValueCost + key.size() + builtCost(member);
    }
    else if (value.is_array())
    {
        for (const json& element: value)
            cost += builtCost(element);
    }
    return cost;
}

json parsePeerJson(const char* first, const char* last, BudgetReservation* reservation)
{
    return parseBounded(first, last, kPeerJsonMaxValues, reservation);
}

json parsePeerFrameJson(const char* first, const char* last, BudgetReservation* reservation)
{
    return parseBounded(first, last, kPeerFrameMaxValues, reservation);
}

json parsePeerJson(const char* text, BudgetReservation* reservation)
{
    if (!text)
        text = "";
    return parsePeerJson(text, text + std::strlen(text), reservation);
}

json parsePeerJson(const std::string& text, BudgetReservation* reservation)
{
    return parsePeerJson(text.data(), text.data() + text.size(), reservation);
}

} // namespace nx::vms_server_plugins::analytics::stub
