/*
 * Passes each line on unchanged to the net library's log_line.
 */
#include "src/signin/log.hpp"

#include "signin_log.hpp"

namespace tovra {

void log_line(std::string_view text) { net::log_line(text); }

}  // namespace tovra
