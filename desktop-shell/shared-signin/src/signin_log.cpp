/*
 * Builds the whole line in memory, then writes it unbuffered to standard error, resuming after a
 * short write.
 */
#include "signin_log.hpp"

#include <unistd.h>

#include <string>

namespace tovra::net {

void log_line(std::string_view text) {
  std::string line = "[tovra-signin] ";
  line.append(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // On failure the rest of the line is dropped, and the caller is not told.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tovra::net
