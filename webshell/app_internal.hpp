// Internals shared by the layer's own files; not part of its interface.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "webshell/app.hpp"

namespace webshell {

// One reply of a script message, held until it is sent (event-loop thread).
// A reply dropped unsent answers the page with an error.
class ScriptReply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCValue* message);
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply();
  void send(std::string_view text);
  // Rejects the page's promise with `message` instead.
  void refuse(const char* message);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

// A frame's document that listens to events, known by the id that its
// carrier made (event-loop thread only).
struct ListeningFrame {
  std::string origin;
  std::vector<std::pair<std::uint64_t, std::string>> listeners;  // id, event name
  std::deque<std::shared_ptr<const std::string>> queue;          // items [name, payload] as JSON
  std::size_t queued_bytes = 0;
  std::shared_ptr<ScriptReply> waiting;  // the carrier's outstanding request, if any
  gint64 last_seen = 0;                  // monotonic time of its last request or answer
};

struct WindowRecord {
  explicit WindowRecord(std::string l) : label(std::move(l)) {}
  const std::string label;
  std::atomic<bool> alive{true};
  // Touched on the event-loop thread only.
  GtkWindow* window = nullptr;
  WebKitWebView* webview = nullptr;
  bool maximized = false, fullscreen = false, focused = false;
  std::vector<std::function<void(const Window&, const WindowEvent&)>> handlers;
  std::map<std::string, ListeningFrame, std::less<>> frames;  // by the carrier's frame id
};

// The answer of a call of the channel, "1" or "0" and its JSON `body`, to
// its page; from any thread.
void answer_call(std::shared_ptr<ScriptReply> reply, bool ok, std::string_view body);

// A sink for the one reply of a call: the page's script reply, or a function.
struct Responder {
  explicit Responder(std::shared_ptr<ScriptReply> reply) : reply_(std::move(reply)) {}
  explicit Responder(std::function<void(bool ok, std::string body)> sink) : sink_(std::move(sink)) {}
  ~Responder();
  void send(bool ok, std::string body);

 private:
  std::shared_ptr<ScriptReply> reply_;
  std::function<void(bool, std::string)> sink_;
  std::atomic<bool> sent_{false};
};

inline constexpr const char* kWindowClosed = "window is closed";
inline constexpr const char* kNotAWindow = "the calling web view is not part of a window";

// Queues `fn` on the loop, even when called there. False once the loop ended.
bool queue_on_loop(std::function<void()> fn);
// Runs `op` with the live record on the loop; waits for its result when `wait`.
Status window_op(const std::shared_ptr<WindowRecord>& record, bool wait, std::function<Status(WindowRecord&)> op);

// The registry's hold on `record`, or null once its window is gone.
std::shared_ptr<WindowRecord> live_record(const WindowRecord* record);

const std::string& app_invoke_key();
// The shell's handler; false when it does not take the call.
bool run_handler(Invoke& call);

// The channel: a script message with reply from the carrier (connected by the application).
gboolean on_script_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data);

// ---- Events (event-loop thread) ----

// Registers a listener of `frame`; its id, or an error text for the page.
std::expected<std::uint64_t, std::string> listen_in_frame(WindowRecord& record, const std::string& frame,
                                                          const std::string& origin, std::string event);
void unlisten_in_frame(WindowRecord& record, std::string_view frame, std::uint64_t id);
// A carrier asks for its frame's events.
void take_frame_events(WindowRecord& record, std::string_view frame, std::string_view origin,
                       std::shared_ptr<ScriptReply> reply);
// The web view's documents are gone: a new one committed, or the window closed.
void forget_frames(WindowRecord& record);
// `name` with its payload to the frames of one window (or of all windows: null).
Status emit_event_to(const std::string* label, std::string_view name, const Json& payload);

// Core commands ("plugin:NAME|COMMAND"); true when the name was one of them.
bool handle_core_command(Invoke& call);

std::string dump_json(const Json& value);

// The monitor that holds a point of the screen, or null (waits for the loop).
Json monitor_at_point(int x, int y);

}  // namespace webshell
