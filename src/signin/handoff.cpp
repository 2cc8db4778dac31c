#include "src/signin/handoff.hpp"

#include <array>

namespace tovra {

std::string_view own_signin_word(OwnSigninReason reason) {
  static constexpr std::array<std::string_view, 5> kWords{"no-record", "refused", "offline", "busy", "no-vault"};
  return kWords[static_cast<std::size_t>(reason)];
}

StartSigninOutcome start_shared_signin(std::string_view) { return {}; }

}  // namespace tovra
