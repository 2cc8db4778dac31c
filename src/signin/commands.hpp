#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "webshell/app.hpp"
#include "webshell/runtime.hpp"

namespace tovra {

// A sign-in command's outcome: a bool, or the failure word.
using SigninOutcome = std::expected<bool, std::string>;

// Bodies run as tasks of the runtime; state runs on the event-loop thread.
webshell::Task tovra_signin_mint(webshell::Invoke call);
webshell::Task tovra_signin_share(webshell::Invoke call);
webshell::Task tovra_signin_forget(webshell::Invoke call);
webshell::Task tovra_signin_forget_here(webshell::Invoke call);
void tovra_signin_state(webshell::Invoke& call);

// Blocking work, run on the runtime's blocking pool.
SigninOutcome mint_blocking(std::filesystem::path dir, std::string access);
SigninOutcome adopt_blocking(std::filesystem::path dir, std::string ticket);
SigninOutcome forget_blocking(std::filesystem::path dir);
// Shared by both forget commands: awaits the sign-out on the blocking pool.
webshell::Async<SigninOutcome> forget_shared();

}  // namespace tovra
