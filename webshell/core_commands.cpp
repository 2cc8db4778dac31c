#include "webshell/app_internal.hpp"

namespace webshell {

bool handle_core_command(Invoke& call) {
  (void)call;
  return false;
}

}  // namespace webshell
