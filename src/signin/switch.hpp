#pragma once

namespace tovra {

// Shared sign-in is on unless TOVRA_SHARED_SIGNIN, trimmed, is exactly "0".
// Read anew at every call.
bool shared_signin_enabled();

}  // namespace tovra
