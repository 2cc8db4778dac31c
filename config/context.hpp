#pragma once

#include "webshell/context.hpp"

namespace tovra {

// Builds the compiled-in configuration: product data, front end, icons,
// package information, permission manifests and the resolved capability.
webshell::Context generate_context();

}  // namespace tovra
