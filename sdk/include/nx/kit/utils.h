#pragma once

#include <string>

namespace nx::kit::utils {

/** The text in double quotes, with quotes, backslashes and control characters escaped C-style. */
std::string toString(const std::string& text);
std::string toString(const char* text);

} // namespace nx::kit::utils
