#pragma once

#include <string_view>

namespace tovra {

// One sign-in line on standard error: "[tovra-signin] " + text.
void log_line(std::string_view text);

}  // namespace tovra
