#include "src/main/window_commands.hpp"

#include "src/main/literal.hpp"
#include "tovra/build_settings.hpp"

namespace tovra {

double clamp_dimension(std::optional<double> value, double fallback, double low, double high) {
  double v = value.value_or(fallback);
  if (v < low) v = low;
  if (v > high) v = high;
  return v;
}

namespace {

void window_ctl(webshell::Invoke& call) {
  auto window = call.calling_window();
  if (!window) return call.reply_error(window.error());
  auto op = call.text("op");
  if (!op) return call.reply_error(op.error());
  auto width = call.optional_number("width");
  if (!width) return call.reply_error(width.error());
  auto height = call.optional_number("height");
  if (!height) return call.reply_error(height.error());

  auto answer = [&call](const webshell::Status& status) {
    if (!status) return call.reply_error(status.error());
    call.reply(nullptr);
  };

  if (*op == "size") {
    double w = clamp_dimension(*width, 1280, 320, 7680);
    double h = clamp_dimension(*height, 800, 240, 4320);
    (void)window->set_fullscreen(false);
    (void)window->unmaximize();
    if (auto sized = window->set_size(w, h); !sized) return call.reply_error(sized.error());
    (void)window->center();
    return call.reply(nullptr);
  }
  if (*op == "close") return answer(window->close());
  if (*op == "front") {
    (void)window->show();
    return answer(window->focus());
  }
  if (*op == "framed") return answer(window->set_decorations(true));
  if (*op == "frameless") return answer(window->set_decorations(false));
  if (*op == "maximize") return answer(window->maximize());
  if (*op == "fullscreen") return answer(window->set_fullscreen(true));
  call.reply_error("tovra_window_ctl: unknown op");
}

}  // namespace

// Runs as a task: its window operations wait for the event loop, never for
// blocking work, so it has nothing to await.
webshell::Task tovra_window_ctl(webshell::Invoke call) {
  window_ctl(call);
  co_return;
}

std::string clean_window_label(const std::optional<std::string>& label) {
  std::string source = label && !label->empty() ? *label : "tovra-game";
  std::string out;
  for (char c : source) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!keep) continue;
    out.push_back(c);
    if (out.size() == 48) break;
  }
  return out.empty() ? "tovra-game" : out;
}

std::string default_window_title(const std::optional<std::string>& title) {
  return title ? *title : "\u062A\u0648\u0648\u0631\u0627";  // "توورا"
}

namespace {
std::string window_build_error_text(const std::string& error) { return error; }
}  // namespace

namespace {

void open_window(webshell::Invoke& call) {
  auto url = call.text("url");
  if (!url) return call.reply_error(url.error());
  auto width = call.optional_number("width");
  if (!width) return call.reply_error(width.error());
  auto height = call.optional_number("height");
  if (!height) return call.reply_error(height.error());
  auto label = call.optional_text("label");
  if (!label) return call.reply_error(label.error());
  auto title = call.optional_text("title");
  if (!title) return call.reply_error(title.error());

  auto panel = webshell::parse_address(build::panel_address);
  if (!panel) return call.reply_error("tovra_open_window: no panel address");
  auto address = webshell::parse_address(*url);
  if (!address) return call.reply_error("tovra_open_window: bad address");
  if (address->scheme != "https" || !address->host || address->host != panel->host)
    return call.reply_error("tovra_open_window: foreign host refused");

  std::string clean = clean_window_label(*label);
  if (auto existing = webshell::find_window(clean)) {
    (void)existing->show();
    (void)existing->focus();
    return call.reply(nullptr);
  }

  webshell::WindowOptions options;
  options.label = clean;
  options.url = address->text;
  options.title = default_window_title(*title);
  options.width = clamp_dimension(*width, 1280, 480, 7680);
  options.height = clamp_dimension(*height, 800, 360, 4320);
  options.focus = true;
  auto script = opened_window_init_script();
  if (!script) return call.reply_error("tovra_open_window: no panel address");
  options.init_script = std::move(*script);
  auto built = webshell::build_window(options);
  if (!built) return call.reply_error(window_build_error_text(built.error()));
  (void)built->focus();
  call.reply(nullptr);
}

}  // namespace

webshell::Task tovra_open_window(webshell::Invoke call) {
  open_window(call);
  co_return;
}

}  // namespace tovra
