/*
 * Routes a page's call by name to a command body and decides which window counts as the
 * application's own page. invoke_handler looks the name up in kCommands and either runs the body
 * before returning or hands a task to the runtime. The gate and ready commands answer with an
 * error unless is_own_page accepts the calling window. That check and tovra_open_app_window both
 * compare against the host from panel_address, so both refuse when the built-in address does not
 * parse.
 */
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
using AsyncBody = webshell::Task (*)(webshell::Invoke);

// A command runs its body at once on the event-loop thread, or starts its
// asynchronous body as a task of the runtime.
struct CommandRow {
  std::string_view name;
  Body body = nullptr;
  AsyncBody async_body = nullptr;
};

constexpr CommandRow run_now(std::string_view name, Body body) { return {name, body, nullptr}; }
constexpr CommandRow run_as_task(std::string_view name, AsyncBody body) { return {name, nullptr, body}; }

// Commands of the shell; names match byte for byte.
const std::array kCommands{
    run_now("tts_stop", tts_stop),
    run_now("tts_speak", tts_speak),
    run_now("tts_available", tts_available),
    run_now("tovra_gate_open", tovra_gate_open),
    run_now("tovra_gate_show", tovra_gate_open),
    run_now("tovra_app_ready", tovra_app_ready),
    run_as_task("tovra_window_ctl", tovra_window_ctl),
    run_as_task("tovra_open_window", tovra_open_window),
    run_as_task("tovra_signin_mint", tovra_signin_mint),
    run_now("tovra_update_begin", tovra_update_begin),
    run_now("tovra_update_chunk", tovra_update_chunk),
    run_as_task("tovra_signin_share", tovra_signin_share),
    run_now("tovra_signin_state", tovra_signin_state),
    run_as_task("tovra_signin_forget", tovra_signin_forget),
    run_now("tovra_update_install", tovra_update_install),
    run_now("tovra_open_app_window", tovra_open_app_window),
    run_as_task("tovra_signin_forget_here", tovra_signin_forget_here),
};

// Two absent hosts count as equal, while an absent host never equals a present one.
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
  // The cached answer cannot go stale: it depends only on the url text and on the panel address,
  // which is fixed for the life of the process.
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
  // The bounds are the lengths of the shortest and longest names in the table: "tts_stop" has 8
  // bytes and "tovra_signin_forget_here" has 24. A new command outside this range is never found
  // until the bounds are widened.
  if (name.size() < 8 || name.size() > 24) return false;
  for (const auto& row : kCommands) {
    if (row.name.size() != name.size() || row.name != name) continue;
    // An asynchronous body takes its Invoke by value, so the task owns a copy and does not depend
    // on the reference held here.
    if (row.async_body != nullptr)
      webshell::spawn_command_task(row.async_body(call));
    else
      row.body(call);
    return true;
  }
  return false;
}

void tovra_gate_open(webshell::Invoke& call) {
  auto window = call.calling_window();
  if (!window) return call.reply_error(window.error());
  if (!is_own_page(*window)) return call.reply_error("gate: not the application's own page");
  // The success reply comes after show, so a page that gets null knows that the call to show its
  // window reported no error.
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
  const auto& panel = panel_address();
  if (!panel) return call.reply_error("tovra_open_app_window: no panel address");
  auto address = webshell::parse_address(*url);
  if (!address) return call.reply_error("bad address");
  // Unlike same_host, this refuses an address without a host even when the panel address has none
  // either.
  if (address->scheme != "https" || !address->host || address->host != panel->host)
    return call.reply_error("foreign host refused");

  char exe[PATH_MAX];
  // readlink writes no terminator, so one byte of the buffer is held back for the NUL set at
  // exe[n]. The link names the running binary, which makes the new window a separate process of
  // this same program.
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return call.reply_error(os_error_text(errno));
  exe[n] = '\0';

  // The address goes to the new process as its only argument; no shell.
  auto started = start_detached({exe, address->text}, ChildOutput::inherit);
  if (!started) return call.reply_error(started.error());
  call.reply(nullptr);
}

}  // namespace tovra
