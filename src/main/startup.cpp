#include "src/main/startup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "desktop-shell/shared-signin/src/env.hpp"
#include "tovra/build_settings.hpp"
#include "webshell/address.hpp"
#include "webshell/app.hpp"
#include "webshell/runtime.hpp"

namespace tovra {
namespace {

constexpr std::string_view kStateOption = "--tovra-signin-state";
constexpr std::string_view kSignoutOption = "--tovra-signout";

// Longer than the longest sign-in work, a sign-out: the 3 s lock wait, one
// 8 s service call and six secret-store calls of at most 10 s each.
constexpr auto kBlockingWorkAtExit = std::chrono::seconds(90);

bool has_entry(const std::vector<std::string>& args, std::string_view option) {
  return std::ranges::any_of(args, [option](const std::string& a) { return a == option; });
}

bool same_service_host(std::string_view candidate) {
  auto argument = webshell::parse_address(candidate);
  auto builtin = webshell::parse_address(build::panel_address);
  if (!argument || !builtin) return false;
  return argument->scheme == "https" && argument->host && builtin->host &&
         *argument->host == *builtin->host;
}

}  // namespace

Mode choose_mode(const std::vector<std::string>& args) {
  if (has_entry(args, kStateOption)) return Mode::state;
  if (has_entry(args, kSignoutOption)) return Mode::signout;
  return Mode::none;
}

bool args_are_utf8(const std::vector<std::string>& args) {
  return std::ranges::all_of(args, [](const std::string& a) { return env::valid_utf8(a); });
}

std::string choose_start_address(const std::vector<std::string>& args) {
  // Only the first argument counts; a second copy of the shell is started
  // with its address there, and later entries are never read.
  if (args.size() >= 2 && same_service_host(args[1])) return args[1];
  return std::string(build::panel_address);
}

void set_env_flag(std::string_view name) {
  if (env::set(name, "1")) return;
  std::string message = "failed to set environment variable " + std::string(name) + "\n";
  // Start-up cannot go on without it; nothing else is running yet.
  (void)!::write(STDERR_FILENO, message.data(), message.size());
  ::_exit(1);
}

void apply_webkit_env_defaults() {
  for (auto name : {"WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE"})
    if (!env::is_set(name)) set_env_flag(name);
}

void end_process(int code) {
  (void)webshell::finish_blocking_work(kBlockingWorkAtExit);
  webshell::exit_cleanup();
  std::_Exit(code);
}

}  // namespace tovra
