#include "src/main/dispatcher.hpp"

#include <unistd.h>

#include <array>
#include <climits>

#include "src/main/own_page.hpp"
#include "src/main/process.hpp"
#include "src/main/speech.hpp"
#include "src/main/update.hpp"
#include "src/main/window_commands.hpp"
#include "src/signin/commands.hpp"
#include "tovra/build_settings.hpp"
#include "webshell/runtime.hpp"

namespace tovra {
namespace {

using Body = void (*)(webshell::Invoke&);
enum class Run { sync, async };

struct CommandRow {
  std::string_view name;
  Run run;
  Body body;
};

// Commands of the shell; names match byte for byte.
const std::array kCommands{
    CommandRow{"tts_stop", Run::sync, tts_stop},
    CommandRow{"tts_speak", Run::sync, tts_speak},
    CommandRow{"tts_available", Run::sync, tts_available},
    CommandRow{"tovra_gate_open", Run::sync, tovra_gate_open},
    CommandRow{"tovra_gate_show", Run::sync, tovra_gate_open},
    CommandRow{"tovra_app_ready", Run::sync, tovra_app_ready},
    CommandRow{"tovra_window_ctl", Run::async, tovra_window_ctl},
    CommandRow{"tovra_open_window", Run::async, tovra_open_window},
    CommandRow{"tovra_signin_mint", Run::async, tovra_signin_mint},
    CommandRow{"tovra_update_begin", Run::sync, tovra_update_begin},
    CommandRow{"tovra_update_chunk", Run::sync, tovra_update_chunk},
    CommandRow{"tovra_signin_share", Run::async, tovra_signin_share},
    CommandRow{"tovra_signin_state", Run::sync, tovra_signin_state},
    CommandRow{"tovra_signin_forget", Run::async, tovra_signin_forget},
    CommandRow{"tovra_update_install", Run::sync, tovra_update_install},
    CommandRow{"tovra_open_app_window", Run::sync, tovra_open_app_window},
    CommandRow{"tovra_signin_forget_here", Run::async, tovra_signin_forget_here},
};

bool same_host(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// The built-in panel address never changes, so it is parsed once; nothing
// when it does not parse.
const std::optional<webshell::Address>& panel_address() {
  static const std::optional<webshell::Address> panel = [] {
    auto parsed = webshell::parse_address(build::panel_address);
    return parsed ? std::optional<webshell::Address>(std::move(*parsed)) : std::nullopt;
  }();
  return panel;
}

// Whether `url` is https on the panel's host. A page asks from the same
// address call after call, so each thread keeps its last answer.
bool https_on_panel_host(const std::string& url) {
  thread_local std::optional<std::pair<std::string, bool>> last;
  if (last && last->first == url) return last->second;
  const auto& panel = panel_address();
  auto current = webshell::parse_address(url);
  bool answer = panel && current && current->scheme == "https" && same_host(current->host, panel->host);
  last.emplace(url, answer);
  return answer;
}

}  // namespace

bool is_own_page(const webshell::Window& window) {
  if (!panel_address()) return false;
  auto url = window.url();
  if (!url) return false;
  return https_on_panel_host(*url) && window.label() == "main";
}

bool invoke_handler(webshell::Invoke& call) {
  const std::string& name = call.name();
  if (name.size() < 8 || name.size() > 24) return false;
  for (const auto& row : kCommands) {
    if (row.name.size() != name.size() || row.name != name) continue;
    if (row.run == Run::sync) {
      row.body(call);
    } else {
      webshell::spawn_command_task([call, body = row.body]() mutable { body(call); });
    }
    return true;
  }
  return false;
}

void tovra_gate_open(webshell::Invoke& call) {
  auto window = call.calling_window();
  if (!window) return call.reply_error(window.error());
  if (!is_own_page(*window)) return call.reply_error("gate: not the application's own page");
  if (auto shown = window->show(); !shown) return call.reply_error(shown.error());
  call.reply(nullptr);
}

void tovra_app_ready(webshell::Invoke& call) {
  auto window = call.calling_window();
  if (!window) return call.reply_error(window.error());
  if (!is_own_page(*window)) return call.reply_error("ready: not the application's own page");
  call.reply(nullptr);
}

void tovra_open_app_window(webshell::Invoke& call) {
  auto url = call.text("url");
  if (!url) return call.reply_error(url.error());
  auto panel = webshell::parse_address(build::panel_address);
  if (!panel) return call.reply_error("tovra_open_app_window: no panel address");
  auto address = webshell::parse_address(*url);
  if (!address) return call.reply_error("bad address");
  if (address->scheme != "https" || !address->host || address->host != panel->host)
    return call.reply_error("foreign host refused");

  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return call.reply_error(os_error_text(errno));
  exe[n] = '\0';

  // The address goes to the new process as its only argument; no shell.
  auto started = start_detached({exe, address->text}, ChildOutput::inherit);
  if (!started) return call.reply_error(started.error());
  call.reply(nullptr);
}

}  // namespace tovra
