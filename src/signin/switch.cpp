/*
 * Compares the trimmed variable with "0", so " 0 " switches off while "false" and "00" leave it
 * on.
 */
#include "src/signin/switch.hpp"

#include "env.hpp"
#include "src/main/locale.hpp"

namespace tovra {

bool shared_signin_enabled() {
  auto value = env::get_utf8("TOVRA_SHARED_SIGNIN");
  if (!value) return true;
  return trim_unicode_space(*value) != "0";
}

}  // namespace tovra
