// Events to pages. The UI process can run script only in a web view's main
// frame, so no event is pushed into a page: every frame that listens keeps
// one request of its carrier outstanding, and the shell answers it with the
// events queued for that frame. A frame is registered by plugin:event|listen,
// a command judged by the access check like any other, so events reach only
// frames whose document passed it. Everything here runs on the event loop.
#include <algorithm>
#include <cstdio>

#include "webshell/app_internal.hpp"
#include "webshell/log_text.hpp"

namespace webshell {
namespace {

constexpr std::size_t kMaxFramesPerWindow = 64;
constexpr std::size_t kMaxListenersPerFrame = 256;
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;
// A request waits at most this long before it is answered "[]", and a frame
// that has not asked again within the grace after an answer is forgotten:
// its document is gone.
constexpr gint64 kMaxWaitUs = G_GINT64_CONSTANT(30) * G_USEC_PER_SEC;
constexpr gint64 kGraceUs = G_GINT64_CONSTANT(60) * G_USEC_PER_SEC;
constexpr guint kSweepSeconds = 10;

// Told to a carrier whose frame is not (or no longer) registered: it stops asking.
constexpr std::string_view kUnknownFrame = "";

std::uint64_t next_listener_id() {
  static std::uint64_t next = 1;
  return next++;
}

void answer(ListeningFrame& frame, std::string_view text) {
  if (!frame.waiting) return;
  std::shared_ptr<ScriptReply> reply = std::move(frame.waiting);
  frame.last_seen = g_get_monotonic_time();
  reply->send(text);
}

// Hands the queued events to a waiting request.
void flush(ListeningFrame& frame) {
  if (!frame.waiting || frame.queue.empty()) return;
  std::string batch = "[";
  batch.reserve(frame.queued_bytes + frame.queue.size() + 2);
  for (const auto& item : frame.queue) {
    if (batch.size() > 1) batch += ',';
    batch += *item;
  }
  batch += ']';
  frame.queue.clear();
  frame.queued_bytes = 0;
  answer(frame, batch);
}

bool listens_to(const ListeningFrame& frame, std::string_view name) {
  return std::ranges::any_of(frame.listeners, [&](const auto& listener) { return listener.second == name; });
}

// Queues `item`; the oldest events go when the frame holds too many. True
// when any went, or `item` itself, when no queue could hold it.
bool enqueue(ListeningFrame& frame, const std::shared_ptr<const std::string>& item) {
  if (item->size() > kMaxQueuedBytes) return true;
  bool dropped = false;
  while (!frame.queue.empty() &&
         (frame.queue.size() >= kMaxQueuedEvents || frame.queued_bytes + item->size() > kMaxQueuedBytes)) {
    frame.queued_bytes -= frame.queue.front()->size();
    frame.queue.pop_front();
    dropped = true;
  }
  frame.queue.push_back(item);
  frame.queued_bytes += item->size();
  flush(frame);
  return dropped;
}

void sweep_window(WindowRecord& record, gint64 now) {
  for (auto it = record.frames.begin(); it != record.frames.end();) {
    ListeningFrame& frame = it->second;
    if (frame.waiting) {
      if (now - frame.last_seen > kMaxWaitUs) answer(frame, "[]");
      ++it;
    } else if (now - frame.last_seen > kGraceUs) {
      it = record.frames.erase(it);
    } else {
      ++it;
    }
  }
}

gboolean on_sweep(gpointer) {
  gint64 now = g_get_monotonic_time();
  for (const Window& window : all_windows())
    if (auto record = window.record()) sweep_window(*record, now);
  return G_SOURCE_CONTINUE;
}

void start_sweeping() {
  static bool started = false;
  if (started) return;
  started = true;
  g_timeout_add_seconds(kSweepSeconds, on_sweep, nullptr);
}

// Room for one more frame: the one heard from longest ago goes.
void make_room(WindowRecord& record) {
  if (record.frames.size() < kMaxFramesPerWindow) return;
  auto oldest = std::ranges::min_element(record.frames, {}, [](const auto& entry) { return entry.second.last_seen; });
  answer(oldest->second, kUnknownFrame);
  record.frames.erase(oldest);
}

void deliver(WindowRecord& record, std::string_view name, const std::shared_ptr<const std::string>& item,
             bool& dropped) {
  for (auto& [id, frame] : record.frames)
    if (listens_to(frame, name) && enqueue(frame, item)) dropped = true;
}

}  // namespace

std::expected<std::uint64_t, std::string> listen_in_frame(WindowRecord& record, const std::string& frame,
                                                          const std::string& origin, std::string event) {
  if (frame.empty()) return std::unexpected(std::string("this frame cannot receive events"));
  auto it = record.frames.find(frame);
  if (it == record.frames.end()) {
    make_room(record);
    it = record.frames.emplace(frame, ListeningFrame{}).first;
    it->second.origin = origin;
    it->second.last_seen = g_get_monotonic_time();
  } else if (it->second.origin != origin) {
    return std::unexpected(std::string("this frame cannot receive events"));
  }
  if (it->second.listeners.size() >= kMaxListenersPerFrame)
    return std::unexpected(std::string("too many listeners in this frame"));
  std::uint64_t id = next_listener_id();
  it->second.listeners.emplace_back(id, std::move(event));
  start_sweeping();
  return id;
}

void unlisten_in_frame(WindowRecord& record, std::string_view frame, std::uint64_t id) {
  auto it = record.frames.find(frame);
  if (it == record.frames.end()) return;
  std::erase_if(it->second.listeners, [id](const auto& listener) { return listener.first == id; });
}

void take_frame_events(WindowRecord& record, std::string_view frame, std::string_view origin,
                       std::shared_ptr<ScriptReply> reply) {
  auto it = record.frames.find(frame);
  if (it == record.frames.end() || it->second.origin != origin) return reply->send(kUnknownFrame);
  ListeningFrame& listening = it->second;
  // One request a frame; an earlier one still open is answered empty.
  answer(listening, "[]");
  listening.waiting = std::move(reply);
  listening.last_seen = g_get_monotonic_time();
  flush(listening);
}

void forget_frames(WindowRecord& record) {
  for (auto& [id, frame] : record.frames) answer(frame, kUnknownFrame);
  record.frames.clear();
}

Status emit_event_to(const std::string* label, std::string_view name, const Json& payload) {
  auto item = std::make_shared<const std::string>("[" + dump_json(std::string(name)) + "," + dump_json(payload) + "]");
  std::optional<std::string> target;
  if (label) target = *label;
  bool sent = send_runtime_message([item, target, name = std::string(name)] {
    bool dropped = false;
    for (const Window& window : all_windows()) {
      auto record = window.record();
      if (!record || (target && record->label != *target)) continue;
      deliver(*record, name, item, dropped);
    }
    // At most one line an event, whatever the number of frames it missed.
    if (dropped)
      std::fprintf(stderr, "webshell: a frame is not taking its events; older ones went for `%s`\n",
                   loggable(name).c_str());
  });
  if (!sent) return std::unexpected(std::string("the event loop is not running"));
  return {};
}

Status emit_event(std::string_view name, const Json& payload) { return emit_event_to(nullptr, name, payload); }

}  // namespace webshell
