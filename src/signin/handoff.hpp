#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovra {

enum class OwnSigninReason { no_record, refused, offline, busy, no_vault };
std::string_view own_signin_word(OwnSigninReason reason);

// Either a hand-off address for the main window, or why the page signs in itself.
struct StartSigninOutcome {
  std::optional<std::string> handoff_url;
  OwnSigninReason reason = OwnSigninReason::no_record;
};

// The start-up hand-off of a shared session; runs on the event loop before
// the main window exists.
StartSigninOutcome start_shared_signin(std::string_view start_address);

}  // namespace tovra
