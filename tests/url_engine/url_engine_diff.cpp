// Compares the shell's address parser with the web engine's own reading of
// the same text. One web view evaluates `new URL(input)` for every input of
// the corpus in a single script run; each answer (or failure) must match
// what parse_address gives, part by part.
//
//   url_engine_diff CORPUS          exit 0 when every input agrees
//   url_engine_diff CORPUS --dump   also print every input with both answers
//
// CORPUS holds one JSON string per line (so that controls can be written);
// empty lines and lines that begin with "#" are skipped. Needs a display.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "webshell/address.hpp"

namespace {

using nlohmann::json;

constexpr std::size_t kPathname = 4, kOrigin = 7;  // indexes in an answer

bool differ_only_in(const json& engine, const json& shell, std::size_t part) {
  if (!engine.is_array() || !shell.is_array() || engine.size() != shell.size()) return false;
  for (std::size_t i = 0; i < engine.size(); ++i)
    if (i != part && engine[i] != shell[i]) return false;
  return true;
}

// The engine's text has "X|" where the shell's has "X:" after "/", and
// nothing else differs.
bool one_drive_bar(const std::string& theirs, const std::string& ours) {
  if (theirs.size() != ours.size()) return false;
  std::size_t at = 0, differences = 0;
  for (std::size_t i = 0; i < ours.size(); ++i)
    if (theirs[i] != ours[i]) at = i, ++differences;
  return differences == 1 && at >= 2 && ours[at] == ':' && theirs[at] == '|' && ours[at - 2] == '/' &&
         std::isalpha(static_cast<unsigned char>(ours[at - 1]));
}

// Where the shell deliberately gives another answer than the engine, the
// reason; nothing where the answers must agree.
std::optional<std::string_view> known_divergence(const json& engine, const json& shell) {
  // The engine writes the origin of a file address (and of a blob address
  // around one) as "file://"; the URL Standard leaves it opaque, and the
  // shell keeps "null", so that no local file passes for an origin.
  if (differ_only_in(engine, shell, kOrigin)) {
    std::string href = engine[0].get<std::string>();
    bool file = href.starts_with("file:") || href.starts_with("blob:file:");
    if (file && engine[kOrigin] == "file://" && shell[kOrigin] == "null")
      return "file origin: the engine writes \"file://\", the shell keeps the standard's opaque \"null\"";
  }
  // Same href, but the engine's pathname getter drops the first "/." of a
  // host-less path that begins with "/." ("sc:/.x" gives "x"), as if it were
  // the "/." that only the href puts before a path beginning "//".
  if (differ_only_in(engine, shell, kPathname)) {
    std::string theirs = engine[kPathname].get<std::string>(), ours = shell[kPathname].get<std::string>();
    if (engine[2] == "" && ours.starts_with("/.") && theirs == ours.substr(2))
      return "pathname of a host-less path beginning \"/.\": the engine's getter drops \"/.\", the href agrees";
  }
  // The engine turns the "|" of a leading drive letter ("file:///c|") into
  // ":" only after some spellings of the slashes before it, not after
  // "file:\\\\\\" or a dot segment ("file:///./c|"); the shell applies the
  // standard's rule to all of them. No rule of the shell reads file paths.
  if (engine.is_array() && shell.is_array() && engine.size() == shell.size() &&
      engine[1] == "file:" && shell[1] == "file:") {
    bool only_drive_bar = true;
    for (std::size_t i = 0; i < engine.size() && only_drive_bar; ++i)
      only_drive_bar = i == kOrigin || engine[i] == shell[i] ||
                       one_drive_bar(engine[i].get<std::string>(), shell[i].get<std::string>());
    if (only_drive_bar) return "file drive letter: the engine keeps \"c|\" after some slashes, the shell writes \"c:\"";
  }
  return std::nullopt;
}

std::vector<std::string> read_corpus(const char* path) {
  std::ifstream file(path);
  std::vector<std::string> inputs;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    if (line.empty() || line.front() == '#') continue;
    json value = json::parse(line, nullptr, false);
    if (!value.is_string()) {
      std::fprintf(stderr, "%s:%d: not a JSON string\n", path, number);
      std::exit(2);
    }
    inputs.push_back(value.get<std::string>());
  }
  if (!file.eof() || inputs.empty()) {
    std::fprintf(stderr, "%s: cannot read the corpus\n", path);
    std::exit(2);
  }
  return inputs;
}

// The engine's answer: [href, protocol, hostname, port, pathname, search,
// hash, origin], or null when `new URL` throws.
std::string engine_script(const std::vector<std::string>& inputs) {
  return "JSON.stringify(" + json(inputs).dump(-1, ' ', true) +
         ".map(s => { try { const u = new URL(s);"
         " return [u.href, u.protocol, u.hostname, u.port, u.pathname, u.search, u.hash, u.origin]; }"
         " catch (e) { return null; } }))";
}

json shell_answer(std::string_view input) {
  auto parsed = webshell::parse_address(input);
  if (!parsed) return nullptr;
  auto prefixed = [](std::string_view mark, const std::optional<std::string>& part) {
    return part && !part->empty() ? std::string(mark) + *part : std::string();
  };
  return json::array({parsed->text, parsed->scheme + ":", parsed->host.value_or(""), parsed->port.value_or(""),
                      parsed->path, prefixed("?", parsed->query), prefixed("#", parsed->fragment),
                      parsed->origin()});
}

struct Run {
  std::string script;
  std::string result;
  std::string error;
  bool evaluated = false;
};

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<Run*>(data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    run->error = error ? error->message : "no value";
  } else {
    g_autofree char* text = jsc_value_to_string(value);
    run->result = text ? text : "";
  }
  gtk_main_quit();
}

void on_web_view_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* run = static_cast<Run*>(data);
  if (event != WEBKIT_LOAD_FINISHED || run->evaluated) return;
  run->evaluated = true;
  webkit_web_view_evaluate_javascript(view, run->script.data(), gssize(run->script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, run);
}

gboolean on_deadline(gpointer data) {
  static_cast<Run*>(data)->error = "the engine did not answer within 60 s";
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

std::expected<json, std::string> ask_engine(const std::vector<std::string>& inputs) {
  Run run{engine_script(inputs), {}, {}, false};
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_web_view_load_changed), &run);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>url</title>", "about:blank");
  guint deadline = g_timeout_add_seconds(60, on_deadline, &run);
  gtk_main();
  g_source_remove(deadline);
  gtk_widget_destroy(window);
  if (!run.error.empty()) return std::unexpected(run.error);
  json answers = json::parse(run.result, nullptr, false);
  if (!answers.is_array() || answers.size() != inputs.size()) return std::unexpected("unreadable answer");
  return answers;
}

std::string shown(const json& value) { return value.dump(-1, ' ', true); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: url_engine_diff CORPUS [--dump]\n");
    return 2;
  }
  bool dump = argc > 2 && std::string_view(argv[2]) == "--dump";
  std::vector<std::string> inputs = read_corpus(argv[1]);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
  gtk_init(&argc, &argv);

  auto engine = ask_engine(inputs);
  if (!engine) {
    std::fprintf(stderr, "engine: %s\n", engine.error().c_str());
    return 2;
  }
  int agree = 0, differ = 0, listed = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const json& theirs = (*engine)[i];
    json ours = shell_answer(inputs[i]);
    if (dump) std::printf("%s\n  engine %s\n  shell  %s\n", shown(inputs[i]).c_str(), shown(theirs).c_str(),
                          shown(ours).c_str());
    if (theirs == ours) {
      ++agree;
      continue;
    }
    if (auto reason = known_divergence(theirs, ours)) {
      ++listed;
      if (dump) std::printf("  listed: %.*s\n", int(reason->size()), reason->data());
      continue;
    }
    ++differ;
    std::printf("DIFFER %s\n  engine %s\n  shell  %s\n", shown(inputs[i]).c_str(), shown(theirs).c_str(),
                shown(ours).c_str());
  }
  std::printf("%zu inputs: %d agree, %d listed divergences, %d unexplained\n", inputs.size(), agree, listed,
              differ);
  return differ == 0 ? 0 : 1;
}
