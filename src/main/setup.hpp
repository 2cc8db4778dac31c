#pragma once

#include <string>

#include "webshell/app.hpp"

namespace tovra {

// What main hands to setup.
struct SetupCapture {
  std::string panel_display_name;
  std::string start_address;
};

// Runs once on the event loop before any window exists: registers the
// shell's state, runs the start-up sign-in hand-off and builds the main window.
webshell::Status setup(const SetupCapture& capture);

}  // namespace tovra
