/*
 * Builds the main window and attaches what depends on it. Two addresses run through setup:
 * window_address, which the sign-in hand-off may replace, decides what the window loads, while
 * capture.start_address stays unchanged for the script, the permission handler and the sign-out
 * watch.
 */
#include "src/main/setup.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "src/main/literal.hpp"
#include "src/main/locale.hpp"
#include "src/main/update.hpp"
#include "src/main/webview_media.hpp"
#include "src/signin/handoff.hpp"
#include "src/signin/log.hpp"
#include "src/signin/switch.hpp"
#include "src/signin/watcher.hpp"

namespace tovra {
namespace {

bool begins_with_http(std::string_view address) { return address.size() >= 4 && address.substr(0, 4) == "http"; }

// _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit flush.
[[noreturn]] void fail_start(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

webshell::Status setup(const SetupCapture& capture) {
  webshell::manage_state(std::make_shared<UpdateSlot>());

  std::string window_address = capture.start_address;
  if (!shared_signin_enabled()) {
    log_line("start: off");
  } else {
    auto outcome = start_shared_signin(capture.start_address);
    if (outcome.handoff_url) window_address = *outcome.handoff_url;
  }

  webshell::WindowOptions options;
  options.label = "main";
  if (begins_with_http(window_address)) {
    // The parse only validates; the window gets the address text as it was given.
    auto parsed = webshell::parse_address(window_address);
    if (!parsed) fail_start("invalid start address");
    options.url = window_address;
  } else {
    options.url = "index.html";
    options.local = true;
  }
  options.title = capture.panel_display_name;
  options.width = 1280;
  options.height = 800;
  options.min_size = std::pair{480.0, 360.0};
  options.focus = true;
  // The one attribute set beyond the builder's defaults: open centred.
  options.center = true;
  options.init_script = main_init_script(capture.start_address, boot_language());

  auto window = webshell::build_window(options);
  if (!window) return std::unexpected(window.error());

  (void)webshell::run_on_webview(*window, [](WebKitWebView* view) { configure_webview_media(view); });

  // When the start address does not parse, the handler is still attached, with an empty expected
  // host.
  if (begins_with_http(capture.start_address)) {
    std::optional<std::string> expected_host;
    if (auto parsed = webshell::parse_address(capture.start_address)) expected_host = parsed->host;
    (void)webshell::run_on_webview(*window, [expected_host](WebKitWebView* view) {
      attach_permission_handler(expected_host, view);
    });
  }

  if (shared_signin_enabled()) {
    if (!start_signout_watch(*window, capture.start_address)) fail_start("failed to spawn thread");
  }
  return {};
}

}  // namespace tovra
