// The sign-in lines on standard error.
#pragma once

#include <string_view>

namespace tovra::net {

// "[tovra-signin] " + text + line feed, written at once, so that lines of
// several threads never interleave.
void log_line(std::string_view text);

}  // namespace tovra::net
