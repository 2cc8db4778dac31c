// The command channel: how a page's call reaches the shell and how its one
// reply goes back. The carrier (the layer's script in its isolated world of
// each frame) posts a script message with reply, an object of separate
// fields: {key, origin, frame, name, args} for a call, {key, origin, events}
// for a frame asking for its events. They are read in that order, each only
// once the one before has passed, so a call refused for its key, its caller
// or its name costs no more than its name: the arguments, the one large
// field, are converted and parsed last.
#include <cstdio>
#include <unordered_map>

#include "webshell/app_internal.hpp"
#include "webshell/json_reader.hpp"
#include "webshell/log_text.hpp"
#include "webshell/page_api.hpp"

namespace webshell {
namespace {

// Fields of the message that are not the arguments are short: a key of 20
// characters, an origin, a frame id of 32 hex digits.
constexpr std::size_t kMaxFieldChars = 4096;
constexpr const char* kNotAWindow = "the calling web view is not part of a window";

JSCValue* field(JSCValue* message, const char* name) { return jsc_value_object_get_property(message, name); }

// The length of a string value in the page's characters, without converting it.
std::optional<std::size_t> string_length(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
  double chars = jsc_value_to_double(length);
  if (!(chars >= 0)) return std::nullopt;
  return static_cast<std::size_t>(chars);
}

std::string to_text(JSCValue* value) {
  g_autofree char* text = jsc_value_to_string(value);
  return text ? text : "";
}

// A short string field; nothing when it is absent, not a string or too long.
std::optional<std::string> short_field(JSCValue* message, const char* name, std::size_t max_chars) {
  g_autoptr(JSCValue) value = field(message, name);
  auto length = string_length(value);
  if (!length || *length > max_chars) return std::nullopt;
  return to_text(value);
}

// The name as a diagnostic may show it: converted only up to what is shown.
std::string name_for_log(JSCValue* message) {
  g_autoptr(JSCValue) value = field(message, "name");
  auto length = string_length(value);
  if (!length) return "?";
  if (*length <= kMaxLoggedChars) return loggable(to_text(value));
  g_autoptr(JSCValue) head = jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                                            int(kMaxLoggedChars) + 1, G_TYPE_NONE);
  return loggable(head ? to_text(head) : std::string());
}

void log_refused(std::string_view name, std::string_view why) {
  std::fprintf(stderr, "webshell: refused a call of `%s`: %.*s\n", std::string(name).c_str(), int(why.size()),
               why.data());
}

// The access check's answers for this run, by caller and name: the
// capability never changes once the application runs. Bounded, as names
// come from pages.
class AccessCache {
 public:
  bool allowed(const Caller& caller, const std::string& name) {
    key_.clear();
    key_.append(caller.window_label).append(1, '\0').append(caller.address).append(1, '\0').append(name);
    if (auto it = answers_.find(key_); it != answers_.end()) return it->second;
    if (answers_.size() >= kMaxEntries) answers_.clear();
    bool answer = access_allowed(app_context().capability, name, caller);
    answers_.emplace(key_, answer);
    return answer;
  }

 private:
  static constexpr std::size_t kMaxEntries = 4096;
  std::string key_;
  std::unordered_map<std::string, bool> answers_;
};

Caller caller_of(const WindowRecord& record, const std::string& origin) {
  Caller caller;
  caller.window_label = record.label;
  caller.webview_label = record.label;
  caller.local = origin == kLocalOrigin;
  caller.address = origin;
  return caller;
}

// The admitted call goes to the layer's own commands or to the shell's handler.
void dispatch(Invoke& call) {
  const std::string& name = call.name();
  if (name.starts_with("plugin:")) {
    if (!handle_core_command(call)) call.reply_error("command " + name + " not found");
    return;
  }
  if (!run_handler(call)) call.reply_error("command " + name + " not found");
}

std::shared_ptr<Responder> responder_for(std::shared_ptr<ScriptReply> reply) {
  return std::make_shared<Responder>([reply = std::move(reply)](bool ok, std::string body) {
    // The engine's objects are touched on the loop only; a reply that comes
    // once the loop is gone goes with the process.
    send_runtime_message([reply, ok, body = std::move(body)] {
      std::string answer;
      answer.reserve(body.size() + 1);
      answer += ok ? '1' : '0';
      answer += body;
      reply->send(answer);
    });
  });
}

void reply_error_now(ScriptReply& reply, std::string_view text) { reply.send("0" + dump_json(std::string(text))); }

// The arguments, last: sized before they are converted, then read with the
// layer's own limits. The error text for the page when they do not pass.
std::expected<Json, std::string_view> read_args(JSCValue* message) {
  g_autoptr(JSCValue) value = field(message, "args");
  auto length = string_length(value);
  if (!length) return std::unexpected(kNotJson);
  if (*length > kMaxArgsChars) return std::unexpected(kTooLarge);
  g_autofree char* text = jsc_value_to_string(value);
  if (!text) return std::unexpected(kNotJson);
  auto args = read_json(text);
  if (!args) return std::unexpected(args.error() == JsonError::too_deep ? kTooDeep : kNotJson);
  return std::move(*args);
}

void take_call(const std::shared_ptr<WindowRecord>& record, JSCValue* message, const std::string& origin,
               std::shared_ptr<ScriptReply> reply) {
  auto name = short_field(message, "name", kMaxNameChars);
  if (!name) {
    log_refused(name_for_log(message), "its name is too long or not a string");
    return reply_error_now(*reply, kTooLarge);
  }
  static AccessCache access;
  if (!access.allowed(caller_of(*record, origin), *name))
    return reply_error_now(*reply, "Command " + *name + " not allowed by ACL");

  auto args = read_args(message);
  if (!args) {
    log_refused(loggable(*name), args.error());
    return reply_error_now(*reply, args.error());
  }
  std::string frame = short_field(message, "frame", kMaxFieldChars).value_or("");
  Invoke call(std::move(*name), Window(record), std::move(*args), responder_for(std::move(reply)), origin,
              std::move(frame));
  dispatch(call);
}

}  // namespace

ScriptReply::ScriptReply(WebKitScriptMessageReply* reply, JSCValue* message)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}

ScriptReply::~ScriptReply() {
  if (!sent_) webkit_script_message_reply_return_error_message(reply_, "the call ended without a reply");
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

void ScriptReply::refuse(const char* message) {
  if (sent_) return;
  sent_ = true;
  webkit_script_message_reply_return_error_message(reply_, message);
}

void ScriptReply::send(std::string_view text) {
  if (sent_) return;
  sent_ = true;
  g_autoptr(GBytes) bytes = g_bytes_new(text.data(), text.size());
  g_autoptr(JSCValue) value = jsc_value_new_string_from_bytes(context_, bytes);
  webkit_script_message_reply_return_value(reply_, value);
}

gboolean on_script_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto answer = std::make_shared<ScriptReply>(reply, message);
  // 1. The key: only the carrier holds it; anything else is dropped.
  auto key = jsc_value_is_object(message) ? short_field(message, "key", kMaxFieldChars) : std::nullopt;
  if (!key || *key != app_invoke_key()) {
    std::string name = jsc_value_is_object(message) ? name_for_log(message) : std::string("?");
    std::fprintf(stderr, "webshell: dropped a call of `%s` with a wrong invoke key\n", name.c_str());
    answer->refuse("dropped");
    return TRUE;
  }
  // 2. The caller: the window, and the origin of the frame's document.
  std::shared_ptr<WindowRecord> record = live_record(static_cast<WindowRecord*>(data));
  if (!record) {
    reply_error_now(*answer, kNotAWindow);
    return TRUE;
  }
  std::string origin = short_field(message, "origin", kMaxFieldChars).value_or("null");
  if (origin.empty()) origin = "null";

  if (auto frame = short_field(message, "events", kMaxFieldChars)) {
    take_frame_events(*record, *frame, origin, std::move(answer));
    return TRUE;
  }
  // 3. and 4. The name's access check, then the arguments.
  take_call(record, message, origin, std::move(answer));
  return TRUE;
}

}  // namespace webshell
