#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <typeindex>

#include <libsoup/soup.h>

#include "webshell/app_internal.hpp"
#include "webshell/page_api.hpp"
#include "webshell/runtime.hpp"

namespace webshell {
namespace {

struct AppState {
  Context context;
  InvokeHandler handler;
  SetupFn setup;
  std::string invoke_key;
  std::string page_api;
  std::string carrier_script;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;  // loop thread only
  int exit_code = 0;
  bool setup_failed = false;
  std::string setup_error;
};

AppState* g_app = nullptr;
std::thread::id g_loop_thread;
std::atomic<bool> g_loop_accepting{false};

std::mutex g_state_mutex;
std::map<std::type_index, std::shared_ptr<void>>& state_map() {
  static auto* map = new std::map<std::type_index, std::shared_ptr<void>>();
  return *map;
}

const char* kClosed = "window is closed";

gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Queues `fn` on the loop even when called there.
bool queue_on_loop(std::function<void()> fn) {
  if (!g_loop_accepting.load()) return false;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)),
                             delete_queued);
  return true;
}

// Runs `op` with the live record on the loop. Waits when `wait` is set.
Status window_op(const std::shared_ptr<WindowRecord>& record, bool wait,
                 std::function<Status(WindowRecord&)> op) {
  if (!record || !record->alive.load()) return std::unexpected(std::string(kClosed));
  if (!wait) {
    bool sent = send_runtime_message([record, op = std::move(op)] {
      if (record->alive.load() && record->window) (void)op(*record);
    });
    if (!sent) return std::unexpected(std::string("the event loop is not running"));
    return {};
  }
  Status result = std::unexpected(std::string(kClosed));
  bool ran = run_on_loop_and_wait([&] {
    if (record->alive.load() && record->window) result = op(*record);
  });
  if (!ran) return std::unexpected(std::string("the event loop is not running"));
  return result;
}

void notify(const std::shared_ptr<WindowRecord>& record, const WindowEvent& event) {
  Window handle(record);
  auto handlers = record->handlers;  // a handler may add another
  for (auto& h : handlers) h(handle, event);
}

gboolean on_window_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto record = static_cast<WindowRecord*>(data);
  if (!g_app) return FALSE;
  auto it = g_app->windows.find(record->label);
  if (it == g_app->windows.end() || it->second.get() != record) return FALSE;
  record->focused = true;
  notify(it->second, {WindowEvent::Kind::focus_changed, true});
  return FALSE;
}

gboolean on_window_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto record = static_cast<WindowRecord*>(data);
  if (!g_app) return FALSE;
  auto it = g_app->windows.find(record->label);
  if (it == g_app->windows.end() || it->second.get() != record) return FALSE;
  record->focused = false;
  notify(it->second, {WindowEvent::Kind::focus_changed, false});
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto record = static_cast<WindowRecord*>(data);
  record->maximized = event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
  record->fullscreen = event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto record = static_cast<WindowRecord*>(data);
  if (!g_app) return;
  auto it = g_app->windows.find(record->label);
  std::shared_ptr<WindowRecord> keep;
  if (it != g_app->windows.end() && it->second.get() == record) {
    keep = it->second;
    g_app->windows.erase(it);
  }
  record->alive.store(false);
  record->window = nullptr;
  record->webview = nullptr;
  if (keep) notify(keep, {WindowEvent::Kind::destroyed, false});
  if (g_app->windows.empty()) gtk_main_quit();
}

// A page's window.close() closes its window.
void on_webview_close(WebKitWebView*, gpointer data) {
  auto record = static_cast<WindowRecord*>(data);
  if (record->window) gtk_widget_destroy(GTK_WIDGET(record->window));
}

// ---- The command channel ---------------------------------------------------

std::string header_value(SoupMessageHeaders* headers, const char* name) {
  if (!headers) return {};
  const char* value = soup_message_headers_get_one(headers, name);
  return value ? value : "";
}

void finish_request(WebKitURISchemeRequest* request, const std::string& origin, int status,
                    const std::string& body) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Only the calling origin may read the reply.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.empty() ? "null" : origin.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

std::shared_ptr<WindowRecord> record_of_webview(WebKitWebView* webview) {
  if (!g_app || !webview) return nullptr;
  for (auto& [label, record] : g_app->windows)
    if (record->webview == webview) return record;
  return nullptr;
}

std::string decode_component(std::string_view text) {
  g_autofree char* decoded = g_uri_unescape_string(std::string(text).c_str(), nullptr);
  return decoded ? decoded : "";
}

// Every call, whichever transport carried it: the access check by the
// engine's view of the caller, then the layer's or the shell's handler.
void dispatch_call(const std::shared_ptr<WindowRecord>& record, const std::string& origin, std::string name,
                   Json args, std::shared_ptr<Responder> responder) {
  Caller caller;
  caller.window_label = record->label;
  caller.webview_label = record->label;
  caller.local = origin == kLocalOrigin;
  caller.address = origin.empty() ? "null" : origin;

  Invoke call(name, Window(record), std::move(args), std::move(responder));
  if (!access_allowed(g_app->context.capability, name, caller)) {
    call.reply_error("Command " + name + " not allowed by ACL");
    return;
  }
  if (name.starts_with("plugin:")) {
    if (!handle_core_command(call)) call.reply_error("command " + name + " not found");
    return;
  }
  if (!g_app->handler || !g_app->handler(call)) call.reply_error("command " + name + " not found");
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
  std::string origin = header_value(webkit_uri_scheme_request_get_http_headers(request), "Origin");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!method || std::string_view(method) != "POST") {
    finish_request(request, origin, 405, "\"method not allowed\"");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  std::string name = decode_component(path.size() > 0 && path[0] == '/' ? path.substr(1) : path);

  std::string body_text;
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[65536];
    for (;;) {
      gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
      if (n <= 0) break;
      body_text.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  Json envelope = Json::parse(body_text, nullptr, false);
  if (envelope.is_discarded()) {
    // Without a readable body the key cannot be checked: the call is dropped.
    std::fprintf(stderr, "webshell: dropped a call of `%s`: its body is not valid JSON\n", name.c_str());
    finish_request(request, origin, 400, dump_json("the call's body is not valid JSON"));
    return;
  }
  const Json* key = envelope.is_object() && envelope.contains("key") ? &envelope["key"] : nullptr;
  if (!key || !key->is_string() || key->get_ref<const std::string&>() != g_app->invoke_key) {
    std::fprintf(stderr, "webshell: dropped a call of `%s` with a wrong invoke key\n", name.c_str());
    finish_request(request, origin, 403, "");
    return;
  }

  auto record = record_of_webview(webkit_uri_scheme_request_get_web_view(request));
  if (!record) {
    finish_request(request, origin, 400, dump_json("the calling web view is not part of a window"));
    return;
  }

  g_object_ref(request);
  auto responder = std::make_shared<Responder>([request, origin](bool ok, std::string body) {
    // Finishing touches the engine: always on the loop. If the loop is gone
    // the request is simply dropped with the process.
    send_runtime_message([request, origin, ok, body = std::move(body)] {
      finish_request(request, origin, ok ? 200 : 400, body);
      g_object_unref(request);
    });
  });
  Json args = Json::object();
  if (envelope.contains("args")) args = envelope["args"];
  dispatch_call(record, origin, std::move(name), std::move(args), std::move(responder));
}

// The fast transport: a script message with reply, posted by the layer's
// script in its own isolated world (so no page script can reach the key or
// the handler). That script sends the frame's origin as its engine sees it:
// "KEY\nORIGIN\nNAME-AS-JSON\nARGS-AS-JSON". The answer is "1" + JSON value
// or "0" + JSON string.
void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& answer) {
  g_autoptr(JSCValue) result = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
}

gboolean on_script_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto* weak = static_cast<WindowRecord*>(data);
  std::shared_ptr<WindowRecord> record;
  if (g_app) {
    auto it = g_app->windows.find(weak->label);
    if (it != g_app->windows.end() && it->second.get() == weak) record = it->second;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed call");
    return TRUE;
  }
  g_autofree char* raw = jsc_value_to_string(value);
  std::string_view text(raw);
  std::array<std::string_view, 3> fields;
  for (auto& field : fields) {
    auto newline = text.find('\n');
    if (newline == std::string_view::npos) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return TRUE;
    }
    field = text.substr(0, newline);
    text.remove_prefix(newline + 1);
  }
  Json name = Json::parse(fields[2], nullptr, false);
  std::string name_text = name.is_string() ? name.get<std::string>() : std::string();
  if (fields[0] != g_app->invoke_key) {
    std::fprintf(stderr, "webshell: dropped a call of `%s` with a wrong invoke key\n", name_text.c_str());
    webkit_script_message_reply_return_error_message(reply, "dropped");
    return TRUE;
  }
  Json args = Json::parse(text, nullptr, false);
  if (!name.is_string() || args.is_discarded()) {
    std::fprintf(stderr, "webshell: dropped a call of `%s`: it is not valid JSON\n", name_text.c_str());
    reply_now(reply, value, "0" + dump_json("the call is not valid JSON"));
    return TRUE;
  }
  if (!record) {
    reply_now(reply, value, "0" + dump_json("the calling web view is not part of a window"));
    return TRUE;
  }
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  auto responder = std::make_shared<Responder>([reply, context](bool ok, std::string body) {
    send_runtime_message([reply, context, ok, body = std::move(body)] {
      std::string answer = (ok ? "1" : "0") + body;
      g_autoptr(JSCValue) result = jsc_value_new_string(context, answer.c_str());
      webkit_script_message_reply_return_value(reply, result);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  dispatch_call(record, std::string(fields[1]), std::move(name_text), std::move(args), std::move(responder));
  return TRUE;
}

// ---- The local front end ---------------------------------------------------

void on_local_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  if (path.empty() || path == "/") path = "/index.html";
  auto it = g_app->context.assets.find(path);
  std::optional<std::string> page;
  if (it != g_app->context.assets.end()) page = brotli_unpack(it->second.brotli);
  if (!page) {
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  GBytes* bytes = g_bytes_new(page->data(), page->size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page->size()),
                                   it->second.mime_type.empty() ? "text/html" : it->second.mime_type.c_str());
}

std::string data_directory(const char* base, const std::string& identifier) {
  g_autofree char* path = g_build_filename(base, identifier.c_str(), nullptr);
  return path;
}

void make_web_context() {
  const std::string& id = g_app->context.identifier.empty() ? std::string("webshell") : g_app->context.identifier;
  std::string data_dir = data_directory(g_get_user_data_dir(), id);
  std::string cache_dir = data_directory(g_get_user_cache_dir(), id);
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  g_app->web_context = webkit_web_context_new_with_website_data_manager(manager);
  std::string cookies = data_dir + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(g_app->web_context),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  std::string ipc(kIpcScheme), local(kLocalScheme);
  webkit_web_context_register_uri_scheme(g_app->web_context, ipc.c_str(), on_ipc_request, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(g_app->web_context, local.c_str(), on_local_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_app->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, local.c_str());
}

void set_default_icon() {
  const RgbaImage& icon = g_app->context.default_window_icon;
  if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                          int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  gtk_window_set_default_icon(pixbuf);
}

gboolean run_setup(gpointer) {
  if (g_app->setup) {
    auto result = g_app->setup();
    if (!result) {
      g_app->setup_failed = true;
      g_app->setup_error = result.error();
      gtk_main_quit();
    } else if (g_app->windows.empty()) {
      gtk_main_quit();
    }
  }
  return G_SOURCE_REMOVE;
}

Status build_on_loop(const WindowOptions& options, std::shared_ptr<WindowRecord>& out) {
  if (g_app->windows.contains(options.label))
    return std::unexpected("a window with the label `" + options.label + "` already exists");
  if (options.label.empty()) return std::unexpected(std::string("a window needs a label"));

  auto record = std::make_shared<WindowRecord>(options.label);
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  g_autoptr(WebKitUserScript) api = webkit_user_script_new(
      g_app->page_api.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  std::string world(kScriptWorld);
  g_autoptr(WebKitUserScript) carrier = webkit_user_script_new_for_world(
      g_app->carrier_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, carrier);
  std::string handler_name(kScriptHandler);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(on_script_call), record.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(),
                                                                         world.c_str());
  if (!options.init_script.empty()) {
    g_autoptr(WebKitUserScript) init = webkit_user_script_new(
        options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
  }

  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_app->web_context,
                                               "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = GTK_WINDOW(window);
  record->webview = webview;

  gtk_window_set_title(record->window, options.title.c_str());
  gtk_window_set_default_size(record->window, int(options.width + 0.5), int(options.height + 0.5));
  if (options.min_size) {
    GdkGeometry hints{};
    hints.min_width = int(options.min_size->first + 0.5);
    hints.min_height = int(options.min_size->second + 0.5);
    gtk_window_set_geometry_hints(record->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.center) gtk_window_set_position(record->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));

  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), record.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_window_focus_in), record.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_window_focus_out), record.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), record.get());
  g_signal_connect(webview, "close", G_CALLBACK(on_webview_close), record.get());

  g_app->windows.emplace(options.label, record);

  if (options.local) {
    std::string url = std::string(kLocalOrigin) + "/" + options.url;
    webkit_web_view_load_uri(webview, url.c_str());
  } else {
    webkit_web_view_load_uri(webview, options.url.c_str());
  }
  gtk_widget_show_all(window);
  if (options.focus) {
    gtk_window_present(record->window);
    gtk_widget_grab_focus(GTK_WIDGET(webview));
  }
  out = record;
  return {};
}

}  // namespace

// ---- Responder and Invoke ----------------------------------------------------

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Responder::~Responder() {
  if (!sent_.exchange(true) && sink_) sink_(false, dump_json("the command ended without a reply"));
}

void Responder::send(bool ok, std::string body) {
  if (sent_.exchange(true)) return;
  if (sink_) sink_(ok, std::move(body));
}

Invoke::Invoke(std::string name, Window window, Json args, std::shared_ptr<Responder> responder)
    : name_(std::move(name)), window_(std::move(window)), args_(std::move(args)), responder_(std::move(responder)) {}

void Invoke::reply(Json value) const {
  if (responder_) responder_->send(true, dump_json(value));
}

void Invoke::reply_error(std::string_view text) const {
  if (responder_) responder_->send(false, dump_json(std::string(text)));
}

std::expected<Window, std::string> Invoke::calling_window() const {
  if (!window_.alive()) return std::unexpected(std::string("the calling web view is not part of a window"));
  return window_;
}

namespace {
const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  if (it == args.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string arg_error(const std::string& command, std::string_view key, std::string_view what) {
  return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(what);
}
}  // namespace

std::expected<std::string, std::string> Invoke::text(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value) return std::unexpected(arg_error(name_, key, "missing required key"));
  if (!value->is_string()) return std::unexpected(arg_error(name_, key, "expected a string"));
  return value->get_ref<const std::string&>();
}

std::expected<std::optional<std::string>, std::string> Invoke::optional_text(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value) return std::optional<std::string>();
  if (!value->is_string()) return std::unexpected(arg_error(name_, key, "expected a string"));
  return std::optional<std::string>(value->get_ref<const std::string&>());
}

std::expected<std::optional<double>, std::string> Invoke::optional_number(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value) return std::optional<double>();
  if (!value->is_number()) return std::unexpected(arg_error(name_, key, "expected a number"));
  if (value->is_number_unsigned()) return std::optional<double>(double(value->get<std::uint64_t>()));
  if (value->is_number_integer()) return std::optional<double>(double(value->get<std::int64_t>()));
  return std::optional<double>(value->get<double>());
}

std::expected<std::optional<std::uint64_t>, std::string> Invoke::optional_u64(std::string_view key) const {
  const Json* value = find_arg(args_, key);
  if (!value) return std::optional<std::uint64_t>();
  if (value->is_number_unsigned()) return std::optional<std::uint64_t>(value->get<std::uint64_t>());
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>(std::uint64_t(value->get<std::int64_t>()));
  return std::unexpected(arg_error(name_, key, "expected an unsigned 64-bit integer"));
}

namespace testing {
Invoke make_invoke(std::string name, Window window, Json args, std::function<void(bool ok, Json value)> on_reply) {
  auto responder = std::make_shared<Responder>([on_reply = std::move(on_reply)](bool ok, std::string body) {
    if (on_reply) on_reply(ok, Json::parse(body, nullptr, false));
  });
  return Invoke(std::move(name), std::move(window), std::move(args), std::move(responder));
}
}  // namespace testing

// ---- Window --------------------------------------------------------------------

const std::string& Window::label() const {
  static const std::string none;
  return record_ ? record_->label : none;
}

bool Window::alive() const { return record_ && record_->alive.load(); }

Status Window::show() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    gtk_widget_show_all(GTK_WIDGET(r.window));
    return {};
  });
}

Status Window::focus() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    if (gtk_widget_get_visible(GTK_WIDGET(r.window))) {
      gtk_window_present(r.window);
      gtk_widget_grab_focus(GTK_WIDGET(r.webview));
    }
    return {};
  });
}

Status Window::maximize() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    gtk_window_maximize(r.window);
    return {};
  });
}

Status Window::unmaximize() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    gtk_window_unmaximize(r.window);
    return {};
  });
}

Status Window::set_fullscreen(bool on) const {
  return window_op(record_, false, [on](WindowRecord& r) -> Status {
    if (on)
      gtk_window_fullscreen(r.window);
    else
      gtk_window_unfullscreen(r.window);
    return {};
  });
}

Status Window::set_decorations(bool on) const {
  return window_op(record_, false, [on](WindowRecord& r) -> Status {
    gtk_window_set_decorated(r.window, on);
    return {};
  });
}

namespace {

// What `set_size` and `center` asked of one window, kept on the GtkWindow so
// that it goes with it. The window manager carries out a resize, and restores
// its own geometry when a window leaves the maximized or full-screen state,
// only some time after the request: the size is asked for again once the
// window is back to its normal state, and the centring waits for the size
// that actually arrives. Touched on the event-loop thread only.
struct Placement {
  int width = 0, height = 0;   // the inner size last asked for
  bool reapply = false;        // asked for while maximized or full screen
  bool resize_queued = false;  // no allocation seen since the request
  bool centre = false;         // centre once the size has arrived
  gint64 centre_until = 0;     // monotonic deadline; 0 while still in a special state
};

// Centre on sizes that arrive within this time of the request; a later
// resize (for example by the user) leaves the window where it is.
constexpr gint64 kCentreWindowUs = 3000 * 1000;
constexpr GdkWindowState kSpecialStates = GdkWindowState(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);

bool in_special_state(GtkWindow* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk_window && (gdk_window_get_state(gdk_window) & kSpecialStates);
}

// Places the outer frame of a window with this inner size in the middle of
// the work area of the window's monitor.
void centre_now(GtkWindow* window, int width, int height) {
  GtkWidget* widget = GTK_WIDGET(window);
  GdkWindow* gdk_window = gtk_widget_get_window(widget);
  if (!gdk_window) return;
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk_window);
  if (!monitor) return;
  GdkRectangle area, frame;
  gdk_monitor_get_workarea(monitor, &area);
  gdk_window_get_frame_extents(gdk_window, &frame);
  int border_w = frame.width - gdk_window_get_width(gdk_window);
  int border_h = frame.height - gdk_window_get_height(gdk_window);
  int outer_w = width + (border_w > 0 ? border_w : 0);
  int outer_h = height + (border_h > 0 ? border_h : 0);
  // With the default north-west gravity the position is the frame's corner.
  gtk_window_move(window, area.x + (area.width - outer_w) / 2, area.y + (area.height - outer_h) / 2);
}

gboolean on_placed_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* placement = static_cast<Placement*>(data);
  bool left = (event->changed_mask & kSpecialStates) && !(event->new_window_state & kSpecialStates);
  if (!left) return FALSE;
  if (placement->reapply) {
    placement->reapply = false;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    gtk_window_resize(GTK_WINDOW(widget), placement->width, placement->height);
    // GTK does not repeat a request equal to its last one, even when the
    // window manager has since put back the old size: ask the window itself.
    if (gdk_window && (gdk_window_get_width(gdk_window) != placement->width ||
                       gdk_window_get_height(gdk_window) != placement->height))
      gdk_window_resize(gdk_window, placement->width, placement->height);
    placement->resize_queued = true;
  }
  if (placement->centre) {
    placement->centre_until = g_get_monotonic_time() + kCentreWindowUs;
    gtk_widget_queue_resize(widget);  // so that an allocation follows even without a new size
  }
  return FALSE;
}

void on_placed_size_allocate(GtkWidget* widget, GdkRectangle* allocation, gpointer data) {
  auto* placement = static_cast<Placement*>(data);
  placement->resize_queued = false;
  if (!placement->centre || placement->centre_until == 0) return;
  if (in_special_state(GTK_WINDOW(widget))) return;
  if (g_get_monotonic_time() > placement->centre_until) {
    placement->centre = false;
    return;
  }
  centre_now(GTK_WINDOW(widget), allocation->width, allocation->height);
}

Placement& placement_of(GtkWindow* window) {
  static const char* const kKey = "webshell-placement";
  if (auto* found = static_cast<Placement*>(g_object_get_data(G_OBJECT(window), kKey))) return *found;
  auto* placement = new Placement();
  g_object_set_data_full(G_OBJECT(window), kKey, placement, [](gpointer p) { delete static_cast<Placement*>(p); });
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_placed_window_state), placement);
  g_signal_connect_after(window, "size-allocate", G_CALLBACK(on_placed_size_allocate), placement);
  return *placement;
}

}  // namespace

Status Window::center() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    Placement& placement = placement_of(r.window);
    if (in_special_state(r.window) || placement.reapply) {
      placement.centre = true;
      placement.centre_until = 0;  // armed when the window is back to normal
      return {};
    }
    if (placement.resize_queued) {
      placement.centre = true;
      placement.centre_until = g_get_monotonic_time() + kCentreWindowUs;
      return {};
    }
    int width = 0, height = 0;
    gtk_window_get_size(r.window, &width, &height);
    centre_now(r.window, width, height);
    return {};
  });
}

Status Window::close() const {
  if (!record_ || !record_->alive.load()) return std::unexpected(std::string(kClosed));
  auto record = record_;
  if (!queue_on_loop([record] {
        if (record->alive.load() && record->window) gtk_widget_destroy(GTK_WIDGET(record->window));
      }))
    return std::unexpected(std::string("the event loop is not running"));
  return {};
}

Status Window::set_size(double width, double height) const {
  return window_op(record_, true, [width, height](WindowRecord& r) -> Status {
    int w = int(width + 0.5), h = int(height + 0.5);
    Placement& placement = placement_of(r.window);
    placement.width = w < 1 ? 1 : w;
    placement.height = h < 1 ? 1 : h;
    placement.centre = false;
    placement.reapply = in_special_state(r.window);
    placement.resize_queued = true;
    gtk_window_resize(r.window, placement.width, placement.height);
    return {};
  });
}

Status Window::navigate(const Address& address) const {
  return window_op(record_, false, [text = address.text](WindowRecord& r) -> Status {
    webkit_web_view_load_uri(r.webview, text.c_str());
    return {};
  });
}

Status Window::clear_browsing_data() const {
  return window_op(record_, false, [](WindowRecord& r) -> Status {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(r.webview);
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr, nullptr);
    return {};
  });
}

std::expected<std::string, std::string> Window::url() const {
  std::string url;
  auto status = window_op(record_, true, [&url](WindowRecord& r) -> Status {
    const char* uri = webkit_web_view_get_uri(r.webview);
    if (!uri) return std::unexpected(std::string("the web view has no address"));
    url = uri;
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return url;
}

// ---- Application -----------------------------------------------------------------

bool on_event_loop_thread() { return g_app && std::this_thread::get_id() == g_loop_thread; }

bool send_runtime_message(std::function<void()> fn) {
  if (on_event_loop_thread()) {
    fn();
    return true;
  }
  return queue_on_loop(std::move(fn));
}

bool run_on_loop_and_wait(const std::function<void()>& fn) {
  if (on_event_loop_thread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  if (!queue_on_loop([&fn, done] {
        fn();
        done->set_value();
      }))
    return false;
  // The loop may end before it gets to the message: do not wait for ever.
  while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (!g_loop_accepting.load()) {
      // The message may still be running right now; it references `fn`.
      // Nothing iterates the loop's context once the loop has ended, so a
      // message still queued now never runs.
      return future.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
    }
  }
  return true;
}

bool request_exit(int code) {
  if (!g_loop_accepting.load()) return false;
  return send_runtime_message([code] {
    if (!g_app) return;
    g_app->exit_code = code;
    gtk_main_quit();
  });
}

void exit_cleanup() {
  std::fflush(stdout);
  std::fflush(stderr);
}

std::expected<Window, std::string> build_window(const WindowOptions& options) {
  std::shared_ptr<WindowRecord> record;
  Status status = std::unexpected(std::string("the event loop is not running"));
  if (!run_on_loop_and_wait([&] { status = build_on_loop(options, record); }))
    return std::unexpected(std::string("the event loop is not running"));
  if (!status) return std::unexpected(status.error());
  return Window(record);
}

std::optional<Window> find_window(std::string_view label) {
  std::optional<Window> found;
  run_on_loop_and_wait([&] {
    auto it = g_app->windows.find(label);
    if (it != g_app->windows.end()) found = Window(it->second);
  });
  return found;
}

std::vector<Window> all_windows() {
  std::vector<Window> out;
  run_on_loop_and_wait([&] {
    for (auto& [label, record] : g_app->windows) out.emplace_back(record);
  });
  return out;
}

bool add_window_event_handler(const Window& window,
                              std::function<void(const Window&, const WindowEvent&)> handler) {
  auto record = window.record();
  if (!record) return false;
  return send_runtime_message([record, handler = std::move(handler)]() mutable {
    if (record->alive.load()) record->handlers.push_back(std::move(handler));
  });
}

bool run_on_webview(const Window& window, std::function<void(WebKitWebView*)> fn) {
  auto record = window.record();
  if (!record || !record->alive.load()) return false;
  return queue_on_loop([record, fn = std::move(fn)] {
    if (record->alive.load() && record->webview) fn(record->webview);
  });
}

Status emit_event(std::string_view name, const Json& payload) {
  std::string script = "window.__WEBSHELL__&&window.__WEBSHELL__.__dispatch(" + dump_json(std::string(name)) +
                       "," + dump_json(payload) + ");";
  bool sent = send_runtime_message([script = std::move(script)] {
    for (auto& [label, record] : g_app->windows) {
      if (!record->webview) continue;
      webkit_web_view_evaluate_javascript(record->webview, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  });
  if (!sent) return std::unexpected(std::string("the event loop is not running"));
  return {};
}

const Context& app_context() {
  static const Context empty;
  return g_app ? g_app->context : empty;
}

void manage_state_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(g_state_mutex);
  state_map().try_emplace(type, std::move(value));
}

std::shared_ptr<void> managed_state_any(std::type_index type) {
  std::lock_guard lock(g_state_mutex);
  auto it = state_map().find(type);
  return it == state_map().end() ? nullptr : it->second;
}

std::expected<int, std::string> run_app(Context context, InvokeHandler handler, SetupFn setup) {
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  // Lives until the process ends: detached threads may still ask for it.
  g_app = new AppState();
  g_app->context = std::move(context);
  g_app->handler = std::move(handler);
  g_app->setup = std::move(setup);
  g_app->invoke_key = make_invoke_key();
  g_app->page_api = page_api_script();
  g_app->carrier_script = carrier_script(g_app->invoke_key);
  g_loop_thread = std::this_thread::get_id();
  make_web_context();
  set_default_icon();

  g_loop_accepting.store(true);
  g_idle_add(run_setup, nullptr);
  gtk_main();
  g_loop_accepting.store(false);

  if (g_app->setup_failed) return std::unexpected(g_app->setup_error);
  return g_app->exit_code;
}

}  // namespace webshell
