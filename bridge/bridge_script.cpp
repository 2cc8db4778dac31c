/*
 * Exposes the script bytes linked in from another object as a view, without copying them.
 */
#include "bridge/bridge_script.hpp"

#include <cstddef>

extern const unsigned char tovra_bridge_js[];
extern const std::size_t tovra_bridge_js_size;

namespace tovra {

std::string_view bridge_script() {
  return {reinterpret_cast<const char*>(tovra_bridge_js), tovra_bridge_js_size};
}

}  // namespace tovra
