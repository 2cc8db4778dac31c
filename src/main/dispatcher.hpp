#pragma once

#include "webshell/app.hpp"

namespace tovra {

// The shell's one command handler: true when `call` names one of its
// commands (the body has replied, or a task will).
bool invoke_handler(webshell::Invoke& call);

void tovra_gate_open(webshell::Invoke& call);
void tovra_app_ready(webshell::Invoke& call);
void tovra_open_app_window(webshell::Invoke& call);

}  // namespace tovra
