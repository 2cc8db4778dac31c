#pragma once

#include <string_view>

namespace tovra {

// The speech bridge and scope guard, injected into every page of the shell's
// windows behind the start values.
std::string_view bridge_script();

}  // namespace tovra
