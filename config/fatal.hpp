#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tovra {

// The configuration is made of constants: a value that fails to build is a
// fault of the build itself, so start-up ends at once.
[[noreturn]] inline void fatal_config(std::string_view what) {
  std::fprintf(stderr, "built-in configuration: %.*s\n", int(what.size()), what.data());
  std::abort();
}

}  // namespace tovra
