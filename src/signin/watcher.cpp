#include "src/signin/watcher.hpp"

namespace tovra {

std::atomic<std::int64_t> last_seen_sign_out{0};

bool start_signout_watch(const webshell::Window&, const std::string&) { return true; }

}  // namespace tovra
