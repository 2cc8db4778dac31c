// The window-less sign-in modes of the command line.
#pragma once

namespace tovra {

// --tovra-signin-state: one line on standard output, then exit 0.
[[noreturn]] void cli_signin_state();
// --tovra-signout: the shared sign-out, one line, then exit 0 or 2.
[[noreturn]] void cli_sign_out();

// The same modes without the exit: they print their line and give the code.
int run_cli_signin_state();
int run_cli_sign_out();

}  // namespace tovra
