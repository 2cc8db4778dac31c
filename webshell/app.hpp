// The desktop web-view application: the GTK event loop on the main thread,
// labelled windows with one web view each, the command channel, events and
// managed state. Window and web-view work always runs on the event-loop
// thread; calls from other threads are queued there and, where they need an
// answer, wait for it. A call made on the event-loop thread runs at once.
#pragma once

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include <nlohmann/json.hpp>

#include "webshell/address.hpp"
#include "webshell/context.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace webshell {

// Insertion-ordered, so replies and event payloads keep the key order they were built in.
using Json = nlohmann::ordered_json;
using Status = std::expected<void, std::string>;

struct WindowRecord;  // owned by the event loop

// A handle of one window (and its web view). Handles stay valid after the
// window is gone; every operation then fails with "window is closed".
class Window {
 public:
  Window() = default;
  explicit Window(std::shared_ptr<WindowRecord> record) : record_(std::move(record)) {}

  const std::string& label() const;
  bool alive() const;

  Status show() const;
  Status focus() const;  // presents the window only when it is visible
  Status maximize() const;
  Status unmaximize() const;
  Status set_fullscreen(bool on) const;
  Status set_decorations(bool on) const;
  Status center() const;  // centre on the work area of the window's monitor
  Status close() const;   // always queued to the event loop
  Status set_size(double width, double height) const;  // inner, logical; waits
  Status navigate(const Address& address) const;
  Status clear_browsing_data() const;
  std::expected<std::string, std::string> url() const;  // waits

  // Read-only queries (wait for the answer).
  std::expected<Json, std::string> query(std::string_view what) const;

  std::shared_ptr<WindowRecord> record() const { return record_; }

 private:
  std::shared_ptr<WindowRecord> record_;
};

struct WindowOptions {
  std::string label;
  std::string url;          // outside address, or a local page path when `local`
  bool local = false;       // serve `url` (e.g. "index.html") from the built-in front end
  std::string title;
  double width = 800, height = 600;
  std::optional<std::pair<double, double>> min_size;
  bool focus = true;
  bool center = false;
  std::string init_script;  // main frame, document start
};

struct WindowEvent {
  enum class Kind { focus_changed, destroyed };
  Kind kind;
  bool focused = false;
};

// ---- Commands ------------------------------------------------------------

struct Responder;  // finishes one call of the channel

// One call of the command channel, as delivered to the handler.
class Invoke {
 public:
  Invoke(std::string name, Window window, Json args, std::shared_ptr<Responder> responder,
         std::string origin = {}, std::string frame = {});

  const std::string& name() const { return name_; }
  const Window& window() const { return window_; }
  const Json& args() const { return args_; }
  // The origin of the calling frame's document, as the engine holds it.
  const std::string& origin() const { return origin_; }
  // The id under which the calling frame's document takes its events.
  const std::string& frame() const { return frame_; }
  // The window whose web view sent the call; an error once it is gone.
  std::expected<Window, std::string> calling_window() const;

  // Exactly one reply goes out; later ones are ignored. Callable from any thread.
  void reply(Json value) const;
  void reply_error(std::string_view text) const;

  // Arguments by key, with the layer's own error texts. Absent keys and JSON
  // null count as not given.
  std::expected<std::string, std::string> text(std::string_view key) const;
  // The same text where it lies in the arguments, valid as long as the call.
  std::expected<std::string_view, std::string> text_view(std::string_view key) const;
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const;
  std::expected<std::optional<double>, std::string> optional_number(std::string_view key) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;

 private:
  std::string name_;
  Window window_;
  Json args_;
  std::shared_ptr<Responder> responder_;
  std::string origin_;
  std::string frame_;
};

namespace testing {
// A call whose reply goes to `on_reply` (ok, and the reply's JSON value).
Invoke make_invoke(std::string name, Window window, Json args, std::function<void(bool ok, Json value)> on_reply);
}  // namespace testing

// Returns true when it took the call (it has replied or a task will);
// false lets the layer answer that the command was not found.
using InvokeHandler = std::function<bool(Invoke&)>;
using SetupFn = std::function<Status()>;

// ---- Application ----------------------------------------------------------

// Builds the application from its context and runs the event loop on the
// calling thread until the last window closes or an exit is requested.
// Returns the exit code. `setup` runs once on the loop before any window.
std::expected<int, std::string> run_app(Context context, InvokeHandler handler, SetupFn setup);

bool on_event_loop_thread();
// Runs `fn` on the event loop: at once when called there, else queued.
// False when the loop no longer accepts messages.
bool send_runtime_message(std::function<void()> fn);
// Runs `fn` on the event loop and waits for it (at once on the loop itself).
bool run_on_loop_and_wait(const std::function<void()>& fn);

// Asks the event loop to end with `code`; false when it no longer accepts it.
bool request_exit(int code);
// Clean-up for a process that must end although the loop is gone.
void exit_cleanup();

std::expected<Window, std::string> build_window(const WindowOptions& options);
std::optional<Window> find_window(std::string_view label);
std::vector<Window> all_windows();
bool add_window_event_handler(const Window& window,
                              std::function<void(const Window&, const WindowEvent&)> handler);
// Runs `fn` with the native web view on the event-loop thread (queued).
bool run_on_webview(const Window& window, std::function<void(WebKitWebView*)> fn);

// Sends an event with a JSON payload to every listener of every window.
Status emit_event(std::string_view name, const Json& payload);

const Context& app_context();

// ---- Managed state ---------------------------------------------------------

void manage_state_any(std::type_index type, std::shared_ptr<void> value);
std::shared_ptr<void> managed_state_any(std::type_index type);

template <typename T>
void manage_state(std::shared_ptr<T> value) {
  manage_state_any(typeid(T), std::static_pointer_cast<void>(std::move(value)));
}

template <typename T>
std::expected<std::shared_ptr<T>, std::string> managed_state() {
  auto value = managed_state_any(typeid(T));
  if (!value) return std::unexpected(std::string("state not managed for this command"));
  return std::static_pointer_cast<T>(value);
}

}  // namespace webshell
