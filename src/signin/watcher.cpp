/*
 * Notices a sign-out made by another process and brings this app's window back to the sign-in
 * wall. A detached thread polls the stored mark and a focus handler checks it at once; both
 * compare it with last_seen_sign_out.
 */
#include "src/signin/watcher.hpp"

#include <chrono>
#include <system_error>
#include <thread>

#include "net.hpp"
#include "src/signin/log.hpp"

namespace tovra {

std::atomic<std::int64_t> last_seen_sign_out{0};

bool check_signed_out_elsewhere(const webshell::Window& window, const std::string& wall) {
  std::int64_t mark = net::read_signed_out_at(net::signin_dir());
  if (mark > last_seen_sign_out.load()) {
    // Stored before the clearing, so the next check finds an equal mark and does nothing.
    last_seen_sign_out.exchange(mark);
    log_line("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
    (void)window.clear_browsing_data();
    // After a new mark the result is whether the navigation was accepted, so a refused one also
    // ends the watcher thread.
    if (auto address = webshell::parse_address(wall)) return window.navigate(*address).has_value();
  }
  // Still there? Tells the watcher when to stop.
  return window.url().has_value();
}

void signout_watcher_thread(SignoutWatch watch) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
    if (!check_signed_out_elsewhere(watch.window, watch.wall)) return;
  }
}

void on_main_window_event(const SignoutWatch& watch, const webshell::WindowEvent& event) {
  if (event.kind == webshell::WindowEvent::Kind::focus_changed && event.focused)
    (void)check_signed_out_elsewhere(watch.window, watch.wall);
}

bool start_signout_watch(const webshell::Window& main_window, const std::string& wall) {
  SignoutWatch focus_watch{main_window, wall};
  // The handler outlives this call, so it captures its own copy of the window and wall.
  webshell::add_window_event_handler(main_window, [focus_watch](const webshell::Window&,
                                                                const webshell::WindowEvent& event) {
    on_main_window_event(focus_watch, event);
  });
  try {
    std::thread(signout_watcher_thread, SignoutWatch{main_window, wall}).detach();
  } catch (const std::system_error&) {
    // The focus handler stays attached even when the thread could not start.
    return false;
  }
  return true;
}

}  // namespace tovra
