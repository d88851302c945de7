#pragma once

// Turns values of the AI server's metadata documents into the plug-in's values: frame time
// stamps, object and event type ids, dominant colours. Stateless; callable from any thread.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

/**
 * Microseconds since 1970-01-01 00:00:00 UTC of an ISO 8601 date-time with a zone designator
 * ("2023-06-15T12:34:56.789Z", "...+01:00"); 0 when the text does not have that form. The
 * seconds with their fraction are computed in single precision, as the server's time stamps
 * always have been: sub-second parts are exact to a few microseconds only, and a fraction very
 * close to the next second becomes that second. A zone designator other than "Z" that does not
 * read as hours and minutes counts as UTC.
 */
int64_t ISO8601toUs(const std::string& text);

/** The object type id of a class name, compared ignoring ASCII case; kUnclassifiedObjectType for
 * any name it does not know (and for a null pointer). */
std::string GetClassTypeId(const char* className);

/** The event type id of an event name of an area (isArea true) or a line; kUnknownEventType for
 * any name it does not know (and for a null pointer). */
std::string GetEventTypeId(const char* eventName, bool isArea);

/**
 * The "colour_name" of the element with the largest "proportion" (strictly above 0; the first of
 * equal ones) among the elements of a colour signature, an array or an object of such elements;
 * empty for null or when no proportion is above 0. Throws the JSON library's type_error for a
 * signature or element of the wrong type, for a "proportion" that is missing or not a number (a
 * boolean included), and for a winning element's "colour_name" that is missing or not a string.
 */
std::string getColorName(const nlohmann::json& colours);

/** True when the text is not empty and holds only the ASCII digits 0 to 9. */
bool is_number(const std::string& text);
