#pragma once

#include "webshell/app.hpp"

namespace tovra {

// True when `window` is the main window and its page is https on the host of
// the built-in panel address.
bool is_own_page(const webshell::Window& window);

}  // namespace tovra
