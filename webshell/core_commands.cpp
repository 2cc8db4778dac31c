// The layer's own commands, "plugin:NAME|COMMAND": application data, events,
// path helpers and read-only window and web-view queries. Menus, trays,
// images and resources have no meaning in this layer and say so.
#include <glib.h>

#include <array>
#include <atomic>
#include <filesystem>

#include "webshell/app_internal.hpp"

namespace webshell {
namespace {

constexpr std::string_view kLayerVersion = "0.1.0";

using Handler = void (*)(Invoke&, const std::string& command);

std::string arg_string(const Invoke& call, const char* key) {
  const Json& args = call.args();
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return {};
}

// ---- app ------------------------------------------------------------------

void app_command(Invoke& call, const std::string& command) {
  const Context& ctx = app_context();
  if (command == "name") return call.reply(ctx.package.name);
  if (command == "version") return call.reply(ctx.version);
  if (command == "identifier") return call.reply(ctx.identifier);
  if (command == "webshell_version") return call.reply(std::string(kLayerVersion));
  if (command == "bundle_type") return call.reply(nullptr);
  if (command == "supports_multiple_windows") return call.reply(true);
  if (command == "register_listener" || command == "remove_listener") return call.reply(nullptr);
  call.reply_error("command plugin:app|" + command + " not found");
}

// ---- event ----------------------------------------------------------------

void event_command(Invoke& call, const std::string& command) {
  static std::atomic<std::uint64_t> next_id{1};
  const Json& args = call.args();
  std::string event = arg_string(call, "event");
  if (command == "listen") {
    if (event.empty()) return call.reply_error("invalid args `event` for command `listen`: missing required key");
    return call.reply(next_id.fetch_add(1));
  }
  if (command == "unlisten") return call.reply(nullptr);
  if (event.empty())
    return call.reply_error("invalid args `event` for command `" + command + "`: missing required key");
  Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
  if (command == "emit") {
    if (auto sent = emit_event(event, payload); !sent) return call.reply_error(sent.error());
    return call.reply(nullptr);
  }
  if (command == "emit_to") {
    std::string target = arg_string(call, "target");
    if (args.is_object() && args.contains("target") && args["target"].is_object() &&
        args["target"].contains("label") && args["target"]["label"].is_string())
      target = args["target"]["label"].get<std::string>();
    auto window = find_window(target);
    if (!window) return call.reply(nullptr);
    std::string script = "window.__WEBSHELL__&&window.__WEBSHELL__.__dispatch(" + dump_json(event) + "," +
                         dump_json(payload) + ");";
    run_on_webview(*window, [script](WebKitWebView* view) {
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
    return call.reply(nullptr);
  }
  call.reply_error("command plugin:event|" + command + " not found");
}

// ---- path -----------------------------------------------------------------

std::vector<std::string> arg_paths(const Invoke& call) {
  std::vector<std::string> out;
  const Json& args = call.args();
  if (args.is_object() && args.contains("paths") && args["paths"].is_array())
    for (const auto& p : args["paths"])
      if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

std::optional<std::string> base_directory(std::string_view name) {
  const Context& ctx = app_context();
  if (name == "home") return g_get_home_dir();
  if (name == "temp") return g_get_tmp_dir();
  if (name == "data") return g_get_user_data_dir();
  if (name == "cache") return g_get_user_cache_dir();
  if (name == "config") return g_get_user_config_dir();
  if (name == "appData") return std::string(g_get_user_data_dir()) + "/" + ctx.identifier;
  if (name == "appCache") return std::string(g_get_user_cache_dir()) + "/" + ctx.identifier;
  if (name == "appConfig") return std::string(g_get_user_config_dir()) + "/" + ctx.identifier;
  return std::nullopt;
}

void path_command(Invoke& call, const std::string& command) {
  namespace fs = std::filesystem;
  std::string path = arg_string(call, "path");
  if (command == "basename") {
    std::string base = fs::path(path).filename().string();
    std::string ext = arg_string(call, "ext");
    if (!ext.empty() && base.size() > ext.size() && base.ends_with(ext)) base.resize(base.size() - ext.size());
    return call.reply(base);
  }
  if (command == "dirname") return call.reply(fs::path(path).parent_path().string());
  if (command == "extname") {
    std::string ext = fs::path(path).extension().string();
    return call.reply(ext.empty() ? ext : ext.substr(1));
  }
  if (command == "is_absolute") return call.reply(fs::path(path).is_absolute());
  if (command == "normalize") return call.reply(fs::path(path).lexically_normal().string());
  if (command == "join") {
    fs::path joined;
    for (const auto& p : arg_paths(call)) joined /= fs::path(p).relative_path().empty() ? fs::path(p) : fs::path(p);
    return call.reply(joined.lexically_normal().string());
  }
  if (command == "resolve") {
    fs::path resolved = fs::current_path();
    for (const auto& p : arg_paths(call)) resolved /= p;
    return call.reply(resolved.lexically_normal().string());
  }
  if (command == "resolve_directory") {
    auto base = base_directory(arg_string(call, "directory"));
    if (!base) return call.reply_error("unknown base directory");
    fs::path out(*base);
    if (!path.empty()) out /= path;
    return call.reply(out.lexically_normal().string());
  }
  call.reply_error("command plugin:path|" + command + " not found");
}

// ---- window and webview queries ---------------------------------------------

Window target_window(const Invoke& call) {
  std::string label = arg_string(call, "label");
  if (!label.empty())
    if (auto found = find_window(label)) return *found;
  return call.window();
}

void window_command(Invoke& call, const std::string& command) {
  if (command == "get_all_windows" || (command == "get_all_webviews")) {
    Json labels = Json::array();
    for (const auto& w : all_windows()) labels.push_back(w.label());
    return call.reply(labels);
  }
  Window window = target_window(call);
  if (command == "internal_toggle_maximize") {
    auto maximized = window.query("is_maximized");
    if (!maximized) return call.reply_error(maximized.error());
    auto done = maximized->get<bool>() ? window.unmaximize() : window.maximize();
    if (!done) return call.reply_error(done.error());
    return call.reply(nullptr);
  }
  if (command == "internal_toggle_devtools") return call.reply_error("developer tools are not supported");
  if (command == "activity_name" || command == "scene_identifier")
    return call.reply_error("plugin:window|" + command + " is not supported on this platform");
  auto value = window.query(command);
  if (!value) return call.reply_error(value.error());
  call.reply(*value);
}

void unsupported(Invoke& call, const std::string& command) {
  call.reply_error(call.name() + " is not supported by this application");
  (void)command;
}

struct PluginRow {
  std::string_view plugin;
  Handler handler;
};

constexpr std::array<PluginRow, 9> kPlugins{{{"app", app_command},
                                              {"event", event_command},
                                              {"path", path_command},
                                              {"window", window_command},
                                              {"webview", window_command},
                                              {"menu", unsupported},
                                              {"tray", unsupported},
                                              {"image", unsupported},
                                              {"resources", unsupported}}};

}  // namespace

bool handle_core_command(Invoke& call) {
  std::string_view name = call.name();
  if (!name.starts_with("plugin:")) return false;
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view plugin = name.substr(7, bar - 7);
  std::string command(name.substr(bar + 1));
  for (const auto& row : kPlugins) {
    if (row.plugin != plugin) continue;
    row.handler(call, command);
    return true;
  }
  return false;
}

}  // namespace webshell
