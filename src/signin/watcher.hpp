#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "webshell/app.hpp"

namespace tovra {

// The sign-out mark this process has last taken as seen.
extern std::atomic<std::int64_t> last_seen_sign_out;

struct SignoutWatch {
  webshell::Window window;
  std::string wall;
};

bool check_signed_out_elsewhere(const webshell::Window& window, const std::string& wall);
void signout_watcher_thread(SignoutWatch watch);
void on_main_window_event(const SignoutWatch& watch, const webshell::WindowEvent& event);

// Attaches the focus handler to the main window and starts the watcher
// thread; false when the thread cannot be started.
bool start_signout_watch(const webshell::Window& main_window, const std::string& wall);

}  // namespace tovra
