// The application: the event loop, the registry of windows, the web context
// with the layer's schemes, managed state and events.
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

// Everything one run of the application needs. run_app fills the texts and callbacks before the
// loop starts, the window functions below read them on the loop thread, and exit_code,
// setup_failed and setup_error carry the outcome back to run_app once gtk_main returns. The entry
// in `windows` is what keeps a record alive for the GTK callbacks, which hold it as a raw pointer.
struct AppState {
  Context context;
  InvokeHandler handler;
  SetupFn setup;
  // Built into carrier_script, so it has to exist before that script is made.
  std::string invoke_key;
  std::string page_api;
  std::string carrier_script;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, std::shared_ptr<WindowRecord>, std::less<>> windows;  // loop thread only
  int exit_code = 0;
  bool setup_failed = false;
  std::string setup_error;
};

// Null until run_app sets it and not reset afterwards, so functions that can be called earlier
// test it first.
AppState* g_app = nullptr;
std::thread::id g_loop_thread;
// Atomic because any thread may ask whether the loop takes messages. run_app raises it just before
// gtk_main and lowers it just after.
std::atomic<bool> g_loop_accepting{false};

std::mutex g_state_mutex;
// Callers hold g_state_mutex while they use the returned map. The map is allocated once and not
// destroyed at exit, so a thread still running then can go on looking up state.
std::map<std::type_index, std::shared_ptr<void>>& state_map() {
  static auto* map = new std::map<std::type_index, std::shared_ptr<void>>();
  return *map;
}


gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // One run per message: returning the continue value would make GLib call the same function
  // again.
  return G_SOURCE_REMOVE;
}

// The destroy notification that goes with run_queued. GLib calls it when it is done with the
// message, so the callable is freed here and not in run_queued.
void delete_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }


// Runs on the loop thread. The handle holds a share of the record, so a handler may close the
// window without the record vanishing under the loop below.
void notify(const std::shared_ptr<WindowRecord>& record, const WindowEvent& event) {
  Window handle(record);
  auto handlers = record->handlers;  // a handler may add another
  for (auto& h : handlers) h(handle, event);
}

gboolean on_window_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto record = static_cast<WindowRecord*>(data);
  if (!g_app) return FALSE;
  auto it = g_app->windows.find(record->label);
  // The label alone is not enough: after a window "main" has closed, another may be registered as
  // "main". Only the same record pointer proves that the signal belongs to the registered window.
  if (it == g_app->windows.end() || it->second.get() != record) return FALSE;
  record->focused = true;
  notify(it->second, {WindowEvent::Kind::focus_changed, true});
  // FALSE lets GTK go on with its own focus handling.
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

// Keeps the two flags in step with what the window manager really did, which may differ from what
// was asked for. It sends no event to the handlers.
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
    // Erasing drops the registry's share of the record, so this copy keeps it alive for the rest
    // of the function.
    keep = it->second;
    g_app->windows.erase(it);
  }
  // Cleared before the handlers run, so a window operation started by one of them, or by another
  // thread, reports a closed window instead of touching the dead widgets.
  record->alive.store(false);
  forget_frames(*record);
  record->window = nullptr;
  record->webview = nullptr;
  if (keep) notify(keep, {WindowEvent::Kind::destroyed, false});
  // Tested after the handlers: one that opens a new window in answer to `destroyed` keeps the
  // application running.
  if (g_app->windows.empty()) gtk_main_quit();
}

// A page's window.close() closes its window.
void on_webview_close(WebKitWebView*, gpointer data) {
  auto record = static_cast<WindowRecord*>(data);
  // Destroying the widget emits "destroy", so the bookkeeping happens in on_window_destroy, as for
  // any other way of closing.
  if (record->window) gtk_widget_destroy(GTK_WIDGET(record->window));
}

// ---- The local front end ---------------------------------------------------

// Served only to the layer's own loads: the scheme is registered as local,
// so the engine refuses it to every page of another scheme (no frame, no
// fetch, no navigation from an outside page).
void on_local_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
  // Asset keys start with a slash, so the bare origin and "/" both become "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  auto it = g_app->context.assets.find(path);
  std::optional<std::string> page;
  if (it != g_app->context.assets.end()) page = brotli_unpack(it->second.brotli);
  // Reached with no page both when the path has no asset and when unpacking gives none; either way
  // the load fails with "not found". Past this point `it` is a valid entry.
  if (!page) {
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  // g_bytes_new copies the data, since the engine may read the stream after `page` has gone out of
  // scope.
  g_autoptr(GBytes) bytes = g_bytes_new(page->data(), page->size());
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page->size()));
  webkit_uri_scheme_response_set_content_type(
      response, it->second.mime_type.empty() ? "text/html" : it->second.mime_type.c_str());
  // The policy travels as a response header, so it is attached to each asset served here, whatever
  // its type.
  if (const auto& csp = g_app->context.csp; csp && !csp->empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
}

std::string data_directory(const char* base, const std::string& identifier) {
  // GLib allocates the joined path and g_autofree releases it after the return value has been
  // copied. For example, "/home/u/.local/share" and "demo" give "/home/u/.local/share/demo".
  g_autofree char* path = g_build_filename(base, identifier.c_str(), nullptr);
  return path;
}

void make_web_context() {
  // The two branches differ in kind, so the result is a temporary string whose life the reference
  // extends to the end of the function. The fallback name keeps an application without an
  // identifier out of the bare user data and cache directories.
  const std::string& id = g_app->context.identifier.empty() ? std::string("webshell") : g_app->context.identifier;
  std::string data_dir = data_directory(g_get_user_data_dir(), id);
  std::string cache_dir = data_directory(g_get_user_cache_dir(), id);
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  g_app->web_context = webkit_web_context_new_with_website_data_manager(manager);
  std::string cookies = data_dir + "/cookies.sqlite";
  // Without a storage file the cookies would live in memory and be lost when the process ends.
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(g_app->web_context),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  std::string local(kLocalScheme);
  webkit_web_context_register_uri_scheme(g_app->web_context, local.c_str(), on_local_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_app->web_context);
  // Counts the front end's pages as a secure origin, as https pages are, so the engine does not
  // treat them as insecure content.
  webkit_security_manager_register_uri_scheme_as_secure(security, local.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, local.c_str());
}

void set_default_icon() {
  const RgbaImage& icon = g_app->context.default_window_icon;
  // The pixbuf reads four bytes per pixel, so a size that does not match would make it read past
  // the data: a 32 by 32 icon needs exactly 4096 bytes. The cast widens the product before it can
  // overflow. A rejected icon just leaves the default one in place.
  if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return;
  g_autoptr(GBytes) bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // Eight bits per channel with alpha; the last argument is the length of a row, 128 bytes for a
  // width of 32.
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                          int(icon.height), int(icon.width) * 4);
  gtk_window_set_default_icon(pixbuf);
}

// The page API in every frame, and the carrier with its message handler in
// the layer's isolated world of every frame.
void add_channel(WebKitUserContentManager* content, WindowRecord* record) {
  g_autoptr(WebKitUserScript) api = webkit_user_script_new(
      g_app->page_api.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  std::string world(kScriptWorld);
  // The page's own scripts run in another world and share the document with the carrier but not
  // its variables, among them the key it was built with.
  g_autoptr(WebKitUserScript) carrier = webkit_user_script_new_for_world(
      g_app->carrier_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, carrier);
  std::string handler_name(kScriptHandler);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // signal detail limits the callback to this handler's name.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler_name).c_str(),
                   G_CALLBACK(on_script_call), record);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name.c_str(),
                                                                         world.c_str());
}

// A new document in the main frame: every frame of the old one is gone, and
// its event registrations with it.
void on_webview_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Commit is the moment the new document replaces the old one. A load that has merely started may
  // still fail and leave the old page, with its listeners, in place.
  if (event == WEBKIT_LOAD_COMMITTED) forget_frames(*static_cast<WindowRecord*>(data));
}

// Runs as the first idle work inside gtk_main, because gtk_main_quit needs a running loop and
// because build_window, called from setup on this thread, then builds directly.
gboolean run_setup(gpointer) {
  if (g_app->setup) {
    auto result = g_app->setup();
    if (!result) {
      // run_app turns these two into its error result after the loop has ended.
      g_app->setup_failed = true;
      g_app->setup_error = result.error();
      gtk_main_quit();
    } else if (g_app->windows.empty()) {
      // The loop otherwise ends when the last window is destroyed; with no window that signal
      // would never come.
      gtk_main_quit();
    }
  }
  return G_SOURCE_REMOVE;
}

// Builds the window in a fixed order: record, scripts, web view, signals, registration, load.
// `out` is set only on success, and both refusals come before any widget exists.
Status build_on_loop(const WindowOptions& options, std::shared_ptr<WindowRecord>& out) {
  if (g_app->windows.contains(options.label))
    return std::unexpected("a window with the label `" + options.label + "` already exists");
  if (options.label.empty()) return std::unexpected(std::string("a window needs a label"));

  auto record = std::make_shared<WindowRecord>(options.label);
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  // Scripts for the same moment run in the order they were added, so the page API is there when
  // the init script starts.
  if (g_app->context.global_page_api) add_channel(content, record.get());
  if (!options.init_script.empty()) {
    g_autoptr(WebKitUserScript) init = webkit_user_script_new(
        options.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, init);
  }

  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties instead of setters.
  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", g_app->web_context,
                                               "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  record->window = GTK_WINDOW(window);
  record->webview = webview;

  gtk_window_set_title(record->window, options.title.c_str());
  // Adding a half before the cut rounds to the nearest pixel: 800.6 becomes 801 and 800.4 becomes
  // 800.
  gtk_window_set_default_size(record->window, int(options.width + 0.5), int(options.height + 0.5));
  if (options.min_size) {
    GdkGeometry hints{};
    hints.min_width = int(options.min_size->first + 0.5);
    hints.min_height = int(options.min_size->second + 0.5);
    gtk_window_set_geometry_hints(record->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.center) gtk_window_set_position(record->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webview));

  // The callbacks get the raw pointer and take no share of the record; the map entry made below is
  // what keeps it valid until "destroy".
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), record.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_window_focus_in), record.get());
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_window_focus_out), record.get());
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), record.get());
  g_signal_connect(webview, "close", G_CALLBACK(on_webview_close), record.get());
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_webview_load_changed), record.get());

  // Registered before the load and before the window is shown, because the focus callbacks and
  // live_record ignore a record that the map does not hold.
  g_app->windows.emplace(options.label, record);

  if (options.local) {
    // For "index.html" this asks for the path "/index.html", the form in which on_local_request
    // looks up assets.
    std::string url = std::string(kLocalOrigin) + "/" + options.url;
    webkit_web_view_load_uri(webview, url.c_str());
  } else {
    webkit_web_view_load_uri(webview, options.url.c_str());
  }
  gtk_widget_show_all(window);
  if (options.focus) {
    gtk_window_present(record->window);
    // Presenting raises the window; this sends the keyboard to the page inside it.
    gtk_widget_grab_focus(GTK_WIDGET(webview));
  }
  out = record;
  return {};
}

}  // namespace

// Queues `fn` on the loop even when called there.
bool queue_on_loop(std::function<void()> fn) {
  if (!g_loop_accepting.load()) return false;
  // The callable moves to the heap because it must outlive this call; GLib hands it to run_queued
  // and then to delete_queued.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(fn)),
                             delete_queued);
  return true;
}

// Runs `op` with the live record on the loop. Waits when `wait` is set.
Status window_op(const std::shared_ptr<WindowRecord>& record, bool wait,
                 std::function<Status(WindowRecord&)> op) {
  if (!record || !record->alive.load()) return std::unexpected(std::string(kWindowClosed));
  if (!wait) {
    bool sent = send_runtime_message([record, op = std::move(op)] {
      // Checked again on the loop, since the window may close between the call and this moment.
      // The operation's own status is dropped: without waiting, success means no more than that
      // the message was accepted.
      if (record->alive.load() && record->window) (void)op(*record);
    });
    if (!sent) return std::unexpected(std::string("the event loop is not running"));
    return {};
  }
  // Stays as it is when the window closes before the message runs, so the caller then gets the
  // closed-window error.
  Status result = std::unexpected(std::string(kWindowClosed));
  bool ran = run_on_loop_and_wait([&] {
    if (record->alive.load() && record->window) result = op(*record);
  });
  if (!ran) return std::unexpected(std::string("the event loop is not running"));
  return result;
}

// Turns the raw pointer of a callback into a share of the record, or null once that window is no
// longer registered. It reads the windows map, so it belongs on the loop thread, and it reads the
// label through `record`, which must still exist.
std::shared_ptr<WindowRecord> live_record(const WindowRecord* record) {
  if (!g_app || !record) return nullptr;
  auto it = g_app->windows.find(record->label);
  if (it == g_app->windows.end() || it->second.get() != record) return nullptr;
  return it->second;
}

const std::string& app_invoke_key() { return g_app->invoke_key; }

bool run_handler(Invoke& call) { return g_app && g_app->handler && g_app->handler(call); }

// ---- Application -----------------------------------------------------------------

bool on_event_loop_thread() { return g_app && std::this_thread::get_id() == g_loop_thread; }

bool send_runtime_message(std::function<void()> fn) {
  // Direct execution keeps the order of calls made on the loop thread, and their effects are
  // visible as soon as the call returns.
  if (on_event_loop_thread()) {
    fn();
    return true;
  }
  return queue_on_loop(std::move(fn));
}

bool run_on_loop_and_wait(const std::function<void()>& fn) {
  // Waiting here on the loop's own thread would block for ever, as that thread is the one that
  // would have to run the message.
  if (on_event_loop_thread()) {
    fn();
    return true;
  }
  // Shared with the queued message, so the promise still exists when the message fulfils it, even
  // if the caller has stopped waiting.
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
  // Asked here as well because send_runtime_message does not look at the flag on the loop thread,
  // and gtk_main_quit needs a running loop.
  if (!g_loop_accepting.load()) return false;
  return send_runtime_message([code] {
    if (!g_app) return;
    g_app->exit_code = code;
    gtk_main_quit();
  });
}

void exit_cleanup() {
  // Output still in the stdio buffers would be lost if the process then ended without the normal
  // exit steps.
  std::fflush(stdout);
  std::fflush(stderr);
}

std::expected<Window, std::string> build_window(const WindowOptions& options) {
  std::shared_ptr<WindowRecord> record;
  Status status = std::unexpected(std::string("the event loop is not running"));
  // Two failures stay apart: the message never ran, or it ran and build_on_loop refused, for
  // instance because the label was taken.
  if (!run_on_loop_and_wait([&] { status = build_on_loop(options, record); }))
    return std::unexpected(std::string("the event loop is not running"));
  if (!status) return std::unexpected(status.error());
  return Window(record);
}

std::optional<Window> find_window(std::string_view label) {
  std::optional<Window> found;
  // The map belongs to the loop thread, so the lookup goes there. A stopped loop gives the same
  // empty result as an unknown label.
  run_on_loop_and_wait([&] {
    auto it = g_app->windows.find(label);
    if (it != g_app->windows.end()) found = Window(it->second);
  });
  return found;
}

std::vector<Window> all_windows() {
  std::vector<Window> out;
  run_on_loop_and_wait([&] {
    // The map is sorted, so the windows come out in the order of their labels and not of their
    // creation.
    for (auto& [label, record] : g_app->windows) out.emplace_back(record);
  });
  return out;
}

bool add_window_event_handler(const Window& window,
                              std::function<void(const Window&, const WindowEvent&)> handler) {
  auto record = window.record();
  if (!record) return false;
  // Handlers are added on the loop thread, where notify reads them, so the list needs no lock.
  // True means the message was accepted; a window that has closed by then takes no handler. The
  // lambda is mutable so that the handler can be moved out of it.
  return send_runtime_message([record, handler = std::move(handler)]() mutable {
    if (record->alive.load()) record->handlers.push_back(std::move(handler));
  });
}

bool run_on_webview(const Window& window, std::function<void(WebKitWebView*)> fn) {
  auto record = window.record();
  if (!record || !record->alive.load()) return false;
  return queue_on_loop([record, fn = std::move(fn)] {
    // When the window has closed in the meantime `fn` is dropped without a call, so true is no
    // promise that it ran.
    if (record->alive.load() && record->webview) fn(record->webview);
  });
}

const Context& app_context() {
  // Gives callers that come before run_app a valid reference to an empty context.
  static const Context empty;
  return g_app ? g_app->context : empty;
}

void manage_state_any(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(g_state_mutex);
  // The first value of a type stays: managing a second one of the same type changes nothing.
  state_map().try_emplace(type, std::move(value));
}

std::shared_ptr<void> managed_state_any(std::type_index type) {
  std::lock_guard lock(g_state_mutex);
  auto it = state_map().find(type);
  // The caller gets its own share of the value, which therefore stays valid after the lock is
  // released. The lock covers the map and not the use of the value.
  return it == state_map().end() ? nullptr : it->second;
}

std::expected<int, std::string> run_app(Context context, InvokeHandler handler, SetupFn setup) {
  // The check variant reports a missing display to the caller, where gtk_init would end the
  // process.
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

  // Raised before setup is scheduled, so that threads started by setup can reach the loop from the
  // beginning.
  g_loop_accepting.store(true);
  g_idle_add(run_setup, nullptr);
  gtk_main();
  // Lowering the flag is what lets a thread waiting in run_on_loop_and_wait notice that the loop
  // has ended.
  g_loop_accepting.store(false);

  // A failed setup wins over any exit code, since it ended the loop before the application was up.
  if (g_app->setup_failed) return std::unexpected(g_app->setup_error);
  return g_app->exit_code;
}

}  // namespace webshell
