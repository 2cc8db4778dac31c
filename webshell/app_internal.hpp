// Internals shared by the layer's own files; not part of its interface.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "webshell/app.hpp"

namespace webshell {

struct WindowRecord {
  explicit WindowRecord(std::string l) : label(std::move(l)) {}
  const std::string label;
  std::atomic<bool> alive{true};
  // Touched on the event-loop thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  bool maximized = false, fullscreen = false, focused = false;
  std::vector<std::function<void(const Window&, const WindowEvent&)>> handlers;
};

// A sink for the one reply of a call.
struct Responder {
  explicit Responder(std::function<void(bool ok, std::string body)> sink) : sink_(std::move(sink)) {}
  ~Responder();
  void send(bool ok, std::string body);

 private:
  std::function<void(bool, std::string)> sink_;
  std::atomic<bool> sent_{false};
};

inline constexpr const char* kWindowClosed = "window is closed";

// Queues `fn` on the loop, even when called there. False once the loop ended.
bool queue_on_loop(std::function<void()> fn);
// Runs `op` with the live record on the loop; waits for its result when `wait`.
Status window_op(const std::shared_ptr<WindowRecord>& record, bool wait, std::function<Status(WindowRecord&)> op);

// The registry's record for a web view, or for a record that may be gone.
std::shared_ptr<WindowRecord> record_of_webview(WebKitWebView* webview);
std::shared_ptr<WindowRecord> live_record(const WindowRecord* record);

const std::string& app_invoke_key();
// The shell's handler; false when it does not take the call.
bool run_handler(Invoke& call);

// The channel's two transports (connected by the application).
void on_ipc_request(WebKitURISchemeRequest* request, gpointer);
gboolean on_script_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

// Core commands ("plugin:NAME|COMMAND"); true when the name was one of them.
bool handle_core_command(Invoke& call);

std::string dump_json(const Json& value);

// The monitor that holds a point of the screen, or null (waits for the loop).
Json monitor_at_point(int x, int y);

}  // namespace webshell
