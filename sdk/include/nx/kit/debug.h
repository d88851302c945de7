#pragma once

#include <ostream>
#include <string>

namespace nx::kit::debug {

/** The debug output stream: standard error unless redirected. */
std::ostream& stream();

/** Redirects the debug stream of this module; null restores standard error. */
void setStream(std::ostream* stream);

namespace detail {

/** Reports a failed assertion on the debug stream; execution goes on. */
void assertionFailed(const char* file, int line, const char* condition, const std::string& message);

} // namespace detail

} // namespace nx::kit::debug

/** A non-fatal assertion: reports a false condition and evaluates to the condition. */
#define NX_KIT_ASSERT(CONDITION, ...) \
    ((CONDITION) ? true \
        : (::nx::kit::debug::detail::assertionFailed( \
            __FILE__, __LINE__, #CONDITION, std::string(__VA_ARGS__)), false))
