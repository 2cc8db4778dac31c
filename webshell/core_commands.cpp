// The layer's own commands, "plugin:NAME|COMMAND": application data, events,
// path helpers and read-only window and web-view queries. Menus, trays,
// images and resources have no meaning in this layer and say so.
#include <glib.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "webshell/app_internal.hpp"

namespace webshell {
namespace {

namespace fs = std::filesystem;

// Answers "webshell_version" only; "version" gives the application's own.
constexpr std::string_view kLayerVersion = "0.1.0";

using Handler = void (*)(Invoke&, const std::string& command);

// Quotes the full command name, plugin part included: a bad "paths" gives "invalid args `paths`
// for command `plugin:path|join`: expected an array of strings".
std::string arg_error(const Invoke& call, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + call.name() + "`: " + std::string(what);
}

// The same wording as dispatch uses when handle_core_command returns false, so an unknown command
// and an unknown plugin read alike to the page.
void not_found(Invoke& call) { call.reply_error("command " + call.name() + " not found"); }

// ---- app ------------------------------------------------------------------

void app_command(Invoke& call, const std::string& command) {
  const Context& ctx = app_context();
  if (command == "name") return call.reply(ctx.package.name);
  if (command == "version") return call.reply(ctx.version);
  if (command == "identifier") return call.reply(ctx.identifier);
  if (command == "webshell_version") return call.reply(std::string(kLayerVersion));
  // Not an installed bundle of any kind.
  if (command == "bundle_type") return call.reply(nullptr);
  if (command == "supports_multiple_windows") return call.reply(true);
  // The layer sends no application events to pages, so there is nothing to register.
  if (command == "register_listener" || command == "remove_listener") return call.reply(nullptr);
  not_found(call);
}

// ---- event ----------------------------------------------------------------

// The target of emit_to: a label, or an object with one ({"label": ...}).
std::expected<std::string, std::string> target_label(const Invoke& call) {
  const Json& args = call.args();
  // For arguments that are no object the iterator is a mere placeholder; the is_object() test in
  // the next condition comes first, so it is not looked at. A null target counts as a missing one.
  auto it = args.is_object() ? args.find("target") : args.end();
  if (!args.is_object() || it == args.end() || it->is_null())
    return std::unexpected(arg_error(call, "target", "missing required key"));
  if (it->is_string()) return it->get_ref<const std::string&>();
  if (it->is_object()) {
    auto label = it->find("label");
    if (label != it->end() && label->is_string()) return label->get_ref<const std::string&>();
  }
  return std::unexpected(arg_error(call, "target", "expected a label or an object with a label"));
}

const Json& payload_of(const Invoke& call) {
  // Static because a reference is returned: a call without a payload gets this null value, which
  // outlives it. Otherwise the reference points into the call's arguments and must not be kept
  // beyond the call.
  static const Json none;
  const Json& args = call.args();
  if (!args.is_object()) return none;
  auto it = args.find("payload");
  return it == args.end() ? none : *it;
}

// A frame listens through the channel, so the access check has judged it
// like any other call; its events then reach that frame's document only.
void event_listen(Invoke& call, const std::string& event) {
  // The shared pointer keeps the record in memory but not its window, hence the test of alive as
  // well. This has to run on the event-loop thread, to which the frames changed by listen_in_frame
  // belong.
  auto record = call.window().record();
  if (!record || !record->alive.load()) return call.reply_error(kWindowClosed);
  auto id = listen_in_frame(*record, call.frame(), call.origin(), event);
  if (!id) return call.reply_error(id.error());
  call.reply(*id);
}

void event_unlisten(Invoke& call) {
  auto id = call.optional_u64("eventId");
  if (!id) return call.reply_error(id.error());
  // The test of *id asks whether an id was given, so an id of 0 still goes through. The frame is
  // the caller's own, not one named in the arguments. Without an id or a record nothing is
  // removed, and the page still gets null.
  if (auto record = call.window().record(); record && *id) unlisten_in_frame(*record, call.frame(), **id);
  call.reply(nullptr);
}

void event_command(Invoke& call, const std::string& command) {
  // Comes before the event name is read, as this command needs only "eventId". The commands below
  // all need the name, so even an unknown command is first told about a missing "event".
  if (command == "unlisten") return event_unlisten(call);
  auto event = call.text("event");
  if (!event) return call.reply_error(event.error());
  if (event->empty()) return call.reply_error(arg_error(call, "event", "an event name cannot be empty"));
  if (command == "listen") return event_listen(call, *event);
  if (command == "emit") {
    if (auto sent = emit_event(*event, payload_of(call)); !sent) return call.reply_error(sent.error());
    return call.reply(nullptr);
  }
  if (command == "emit_to") {
    auto label = target_label(call);
    if (!label) return call.reply_error(label.error());
    // An event for a window that does not exist reaches nobody, as for emit without listeners.
    if (auto sent = emit_event_to(&*label, *event, payload_of(call)); !sent) return call.reply_error(sent.error());
    return call.reply(nullptr);
  }
  not_found(call);
}

// ---- path -----------------------------------------------------------------

// "a/b/" names the same entry as "a/b" (the root stays "/").
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An empty result means the current directory, as "." does.
std::string normal_text(const fs::path& path) {
  // Works on the text alone: no link is followed and nothing has to exist on disk. "a/./b/../c"
  // becomes "a/c".
  std::string text = path.lexically_normal().string();
  return text.empty() ? std::string(".") : text;
}

// One item that is not a string fails the whole list. An empty list passes: join then answers "."
// and resolve the current directory.
std::expected<std::vector<std::string>, std::string> arg_paths(const Invoke& call) {
  const Json& args = call.args();
  auto it = args.is_object() ? args.find("paths") : args.end();
  if (!args.is_object() || it == args.end() || it->is_null())
    return std::unexpected(arg_error(call, "paths", "missing required key"));
  if (!it->is_array()) return std::unexpected(arg_error(call, "paths", "expected an array of strings"));
  std::vector<std::string> out;
  for (const auto& p : *it) {
    if (!p.is_string()) return std::unexpected(arg_error(call, "paths", "expected an array of strings"));
    out.push_back(p.get_ref<const std::string&>());
  }
  return out;
}

// A fixed set of names; anything else gives nothing, which the caller reports as an error. The
// three "app" names add the application's identifier: data in "/home/u/.local/share" and the
// identifier "demo" make "/home/u/.local/share/demo". The directory is not created here.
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

void path_join(Invoke& call) {
  auto paths = arg_paths(call);
  if (!paths) return call.reply_error(paths.error());
  // Segments are put one after another; a later absolute segment does not
  // throw away what came before it.
  std::string joined;
  for (const auto& p : *paths) {
    if (p.empty()) continue;
    // Doubled slashes and dots are left for normal_text: "/a", "/b", "..", "c" join to
    // "/a//b/../c", which is answered as "/a/c".
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += p;
  }
  call.reply(normal_text(joined));
}

void path_resolve(Invoke& call) {
  auto paths = arg_paths(call);
  if (!paths) return call.reply_error(paths.error());
  std::error_code error;
  // The overload with an error code does not throw when the current directory cannot be read, for
  // example after it was removed, so the page gets the system's message as its reply.
  fs::path resolved = fs::current_path(error);
  if (error) return call.reply_error(error.message());
  for (const auto& p : *paths) resolved /= p;  // an absolute segment starts again, as in a shell
  call.reply(normal_text(resolved));
}

void path_resolve_directory(Invoke& call) {
  auto directory = call.text("directory");
  if (!directory) return call.reply_error(directory.error());
  auto path = call.optional_text("path");
  if (!path) return call.reply_error(path.error());
  auto base = base_directory(*directory);
  if (!base) return call.reply_error("unknown base directory `" + *directory + "`");
  fs::path out(*base);
  // An empty path is skipped because appending one would leave a slash at the end: "/home/u" would
  // become "/home/u/".
  if (*path && !(*path)->empty()) out /= **path;
  call.reply(normal_text(out));
}

void path_command(Invoke& call, const std::string& command) {
  // These three read arguments of their own and must branch off before "path" is demanded below.
  if (command == "join") return path_join(call);
  if (command == "resolve") return path_resolve(call);
  if (command == "resolve_directory") return path_resolve_directory(call);

  auto text = call.text("path");
  if (!text) return call.reply_error(text.error());
  // Without the trimming, "/a/b/" would have an empty file name and "/a/b" as its parent; trimmed,
  // it gives "b" and "/a".
  fs::path path(without_trailing_slashes(*text));
  if (command == "basename") {
    auto ext = call.optional_text("ext");
    if (!ext) return call.reply_error(ext.error());
    std::string base = path.filename().string();
    // The ending is cut only when something remains: "a.txt" with ".txt" gives "a", while a file
    // named just ".txt" keeps its name. The dot is not implied, so "txt" would leave "a.".
    if (*ext && !(*ext)->empty() && base.size() > (*ext)->size() && base.ends_with(**ext))
      base.resize(base.size() - (*ext)->size());
    return call.reply(base);
  }
  if (command == "dirname") {
    if (text->empty()) return call.reply(std::string("."));
    // A bare name such as "b" has no parent in its text and lies in the current directory, hence
    // "."; the root is its own parent and stays "/".
    std::string parent = path.parent_path().string();
    return call.reply(parent.empty() ? std::string(".") : parent);
  }
  if (command == "extname") {
    // The extension comes with its dot, which is dropped: "a.tar.gz" gives "gz". A leading dot
    // starts no extension, so ".profile" gives an empty text.
    std::string ext = path.extension().string();
    return call.reply(ext.empty() ? ext : ext.substr(1));
  }
  if (command == "is_absolute") return call.reply(path.is_absolute());
  // Uses the text as it was sent, not the trimmed path, so a slash at the end survives: "a//b/"
  // becomes "a/b/".
  if (command == "normalize") return call.reply(text->empty() ? std::string(".") : normal_text(*text));
  not_found(call);
}

// ---- window and webview queries ---------------------------------------------

// The window named by `label`, or the caller's own window.
std::expected<Window, std::string> target_window(const Invoke& call) {
  auto label = call.optional_text("label");
  if (!label) return std::unexpected(label.error());
  // Only an absent label means the caller's window; a label that matches no window is an error and
  // does not fall back to it.
  if (!*label) return call.window();
  if (auto found = find_window(**label)) return *found;
  return std::unexpected("window `" + **label + "` not found");
}

void window_command(Invoke& call, const std::string& command) {
  if (command == "get_all_windows" || command == "get_all_webviews") {
    Json labels = Json::array();
    // Pages get labels only, and can pass one back as "label" to ask about that window.
    for (const auto& w : all_windows()) labels.push_back(w.label());
    return call.reply(labels);
  }
  if (command == "internal_toggle_devtools") return call.reply_error("developer tools are not supported");
  if (command == "activity_name" || command == "scene_identifier")
    return call.reply_error(call.name() + " is not supported on this platform");
  if (command == "monitor_from_point") {
    // A screen point belongs to no window, so this is answered before a target is looked up. An
    // absent coordinate counts as 0, and the reply is null when no monitor holds the point.
    auto x = call.optional_number("x");
    if (!x) return call.reply_error(x.error());
    auto y = call.optional_number("y");
    if (!y) return call.reply_error(y.error());
    return call.reply(monitor_at_point(int(x->value_or(0)), int(y->value_or(0))));
  }
  // From here on the command concerns one window, and an unknown label ends it.
  auto window = target_window(call);
  if (!window) return call.reply_error(window.error());
  if (command == "internal_toggle_maximize") {
    // The present state decides the direction: a maximized window is restored, any other is
    // maximized. A state that is not a boolean ends the command, as it would give no direction to
    // choose.
    auto maximized = window->query("is_maximized");
    if (!maximized) return call.reply_error(maximized.error());
    if (!maximized->is_boolean()) return call.reply_error("the window's state is unknown");
    auto done = maximized->get<bool>() ? window->unmaximize() : window->maximize();
    if (!done) return call.reply_error(done.error());
    return call.reply(nullptr);
  }
  // Every other name goes to the window's query as it came, so a new query needs no branch here,
  // and a name that query refuses is answered with query's own error.
  auto value = window->query(command);
  if (!value) return call.reply_error(value.error());
  call.reply(*value);
}

// These plugins are listed so that a page learns they are unsupported, whatever the command, and
// not that the command was not found.
void unsupported(Invoke& call, const std::string&) {
  call.reply_error(call.name() + " is not supported by this application");
}

struct PluginRow {
  std::string_view plugin;
  Handler handler;
};

// Both "window" and "webview" share a handler, so their commands are interchangeable. Keep the
// size equal to the number of rows: a spare row would have an empty name and a null handler, and
// "plugin:|x" would match it and call null.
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

// True means that a handler took the call and has replied, even if with an error. False means that
// nothing was sent, and dispatch then replies itself. A handler for a new row must therefore reply
// on each of its paths.
bool handle_core_command(Invoke& call) {
  std::string_view name = call.name();
  if (!name.starts_with("plugin:")) return false;
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  // The prefix "plugin:" is 7 characters long. In "plugin:path|join" the bar is at 11, so the
  // plugin is the 4 characters "path" and the command is "join". The first bar splits; later ones
  // stay in the command.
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
