// The command channel: how a page's call reaches the shell and how its one
// reply goes back. The carrier (the layer's script in its isolated world of
// each frame) posts a script message with reply: for a call an array of
// strings, a head "KEY\nORIGIN\nFRAME\nNAME", the arguments as JSON text
// and the pairs of long texts that the page API sends beside them; or, for a
// call with short arguments and a name without a line break, the one text
// "KEY\nORIGIN\nFRAME\nNAME\nARGS", which the engine hands over with less
// work than an array. A frame asking for its events sends the head
// "KEY\nORIGIN\nFRAME" alone. The key, the caller and the access check of
// the name come first, so a refused call costs no more than its head (and
// short arguments, converted with it): the arguments are parsed, and the
// large fields converted, last.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>

#include "webshell/app_internal.hpp"
#include "webshell/json_reader.hpp"
#include "webshell/log_text.hpp"
#include "webshell/page_api.hpp"

namespace webshell {
namespace {

// A head holds a key of 20 characters, an origin, a frame id of 32 hex
// digits and the name; what is longer than this is cut before conversion.
constexpr std::size_t kMaxOriginChars = 2048;
constexpr std::size_t kMaxHeadChars = 20 + kMaxOriginChars + 32 + kMaxNameChars + 3;

// The length of a string value in the page's characters, without converting it.
std::optional<std::size_t> string_length(JSCValue* value) {
  if (!jsc_value_is_string(value)) return std::nullopt;
  g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
  double chars = jsc_value_to_double(length);
  if (!(chars >= 0)) return std::nullopt;
  return static_cast<std::size_t>(chars);
}

// Fields of an array message (the engine hands arrays over as arrays).
std::size_t field_count(JSCValue* message) {
  g_autoptr(JSCValue) length = jsc_value_object_get_property(message, "length");
  double fields = jsc_value_to_double(length);
  return fields >= 0 && fields < 1e6 ? static_cast<std::size_t>(fields) : 0;
}

constexpr std::size_t utf16_units_of_byte(unsigned char c) { return (c & 0xC0) == 0x80 ? 0 : c >= 0xF0 ? 2 : 1; }

// UTF-16 code units of UTF-8 text: one a sequence, two for those of four
// bytes. Runs of ASCII go 32 bytes at a time.
std::size_t utf16_units(std::string_view text) {
  std::size_t units = 0, i = 0;
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t words[4];
    std::memcpy(words, text.data() + i, sizeof words);
    if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080) == 0) {
      units += 32;
      continue;
    }
    for (std::size_t k = i; k < i + 32; ++k) units += utf16_units_of_byte(static_cast<unsigned char>(text[k]));
  }
  for (; i < text.size(); ++i) units += utf16_units_of_byte(static_cast<unsigned char>(text[i]));
  return units;
}

// Text converted by the engine, owned here.
struct GFree {
  void operator()(char* text) const { g_free(text); }
};
using OwnedText = std::unique_ptr<char, GFree>;

struct Head {
  OwnedText owned;
  std::string_view text;  // converted: the whole message, or at most its limit of characters
  bool cut = false;       // the text was longer than its limit, so its name is too long
  std::string_view key, origin, frame, name;
  bool call = false;  // a name follows the frame
  // A short call in one text: its arguments, after the line break that ends the name.
  std::optional<std::string_view> args;
};

std::string_view next_line(std::string_view& rest, bool& found) {
  auto newline = rest.find('\n');
  found = newline != std::string_view::npos;
  std::string_view line = rest.substr(0, found ? newline : rest.size());
  rest.remove_prefix(found ? newline + 1 : rest.size());
  return line;
}

// Splits the converted text into its lines. `whole`: the message is this one
// text, so a call in it carries its arguments.
Head& split_head(Head& head, bool whole) {
  std::string_view rest = head.text;
  bool more = false;
  head.key = next_line(rest, more);
  if (!more) return head;
  head.origin = next_line(rest, more);
  if (!more) return head;
  head.frame = next_line(rest, head.call);
  if (!whole || !head.call) {
    head.name = rest;
    return head;
  }
  head.name = next_line(rest, more);
  if (more) head.args = rest;
  return head;
}

bool convert(Head& head, JSCValue* value) {
  head.owned.reset(jsc_value_to_string(value));
  if (!head.owned) return false;
  head.text = head.owned.get();
  return true;
}

// A message of one text (a short call, or a frame asking for its events) is
// converted at once, in one call to the engine, and sized after: the carrier
// sends nothing longer in this form, and a longer text from a broken web
// process has already been copied into this process by the engine anyway.
std::optional<Head> read_whole(JSCValue* message) {
  constexpr std::size_t limit = kMaxHeadChars + kShortArgsChars + 1;
  std::optional<Head> head(std::in_place);
  if (!convert(*head, message)) return std::nullopt;
  head->cut = head->text.size() > limit && utf16_units(head->text) > limit;
  split_head(*head, true);
  return head;
}

// The head of a call of fields: field 0, sized before it is converted, and
// cut at its limit.
std::optional<Head> read_field_head(JSCValue* message) {
  g_autoptr(JSCValue) value = jsc_value_object_get_property_at_index(message, 0);
  auto length = string_length(value);
  if (!length) return std::nullopt;
  std::optional<Head> head(std::in_place);
  if (*length <= kMaxHeadChars) {
    if (!convert(*head, value)) return std::nullopt;
  } else {
    g_autoptr(JSCValue) start = jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                                               int(kMaxHeadChars), G_TYPE_NONE);
    if (!start || !convert(*head, start)) return std::nullopt;
    head->cut = true;
  }
  split_head(*head, false);
  return head;
}

// Characters of UTF-8 text (code points, close enough to the page's count).
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](unsigned char c) { return (c & 0xC0) != 0x80; }));
}

void log_refused(std::string_view name, std::string_view why) {
  std::fprintf(stderr, "webshell: refused a call of `%s`: %.*s\n", loggable(name).c_str(), int(why.size()),
               why.data());
}

// The access check's answers for this run, by caller and name: the
// capability never changes once the application runs. Bounded, as names
// come from pages.
class AccessCache {
 public:
  bool allowed(const WindowRecord& record, const std::string& origin, std::string_view name) {
    key_.clear();
    key_.append(record.label).append(1, '\0').append(origin).append(1, '\0').append(name);
    if (auto it = answers_.find(key_); it != answers_.end()) return it->second;
    if (answers_.size() >= kMaxEntries) answers_.clear();
    bool answer = access_allowed(app_context().capability, name, caller_of(record, origin));
    answers_.emplace(key_, answer);
    return answer;
  }

 private:
  static Caller caller_of(const WindowRecord& record, const std::string& origin) {
    Caller caller;
    caller.window_label = record.label;
    caller.webview_label = record.label;
    caller.local = origin == kLocalOrigin;
    caller.address = origin;
    return caller;
  }

  static constexpr std::size_t kMaxEntries = 4096;
  std::string key_;
  std::unordered_map<std::string, bool> answers_;
};

// The admitted call goes to the layer's own commands or to the shell's handler.
void dispatch(Invoke& call) {
  const std::string& name = call.name();
  if (name.starts_with("plugin:")) {
    if (!handle_core_command(call)) call.reply_error("command " + name + " not found");
    return;
  }
  if (!run_handler(call)) call.reply_error("command " + name + " not found");
}

void reply_error_now(ScriptReply& reply, std::string_view text) { reply.send("0" + dump_json(std::string(text))); }

std::expected<Json, std::string_view> parse_args(std::string_view text) {
  // What the page API sends for no arguments.
  if (text == "{}") return Json::object();
  auto args = read_json(text);
  if (!args) return std::unexpected(args.error() == JsonError::too_deep ? kTooDeep : kNotJson);
  return std::move(*args);
}

// The text of a string value of `chars` UTF-16 units; nothing when the
// engine's conversion fell short of it, as it does at a lone surrogate.
std::optional<std::string> exact_text(JSCValue* value, std::size_t chars) {
  g_autoptr(GBytes) bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string_view text(data ? data : "", data ? size : 0);
  if (utf16_units(text) != chars) return std::nullopt;
  return std::string(text);
}

// The sizes of the call's long texts, fields 2 and on, in characters.
std::optional<std::size_t> long_texts_size(JSCValue* message, std::size_t fields) {
  std::size_t total = 0;
  for (std::size_t i = 2; i < fields; ++i) {
    g_autoptr(JSCValue) part = jsc_value_object_get_property_at_index(message, guint(i));
    auto length = string_length(part);
    if (!length) return std::nullopt;
    total += *length;
  }
  return total;
}

// The long texts go into their members of the arguments.
std::expected<void, std::string_view> add_long_texts(JSCValue* message, std::size_t fields, Json& args) {
  if (!args.is_object()) return std::unexpected(kNotJson);
  for (std::size_t i = 2; i + 1 < fields; i += 2) {
    g_autoptr(JSCValue) key_value = jsc_value_object_get_property_at_index(message, guint(i));
    g_autoptr(JSCValue) text_value = jsc_value_object_get_property_at_index(message, guint(i + 1));
    auto key = exact_text(key_value, string_length(key_value).value_or(0));
    auto text = exact_text(text_value, string_length(text_value).value_or(0));
    if (!key || !text) return std::unexpected(kNotJson);
    args[*key] = std::move(*text);
  }
  return {};
}

// The arguments, last: field 1 is their JSON, and the fields after it come
// in pairs, a member's key and its long text (see the page API). All are
// sized before any is converted, then read with the layer's own limits. The
// error text for the page when they do not pass.
std::expected<Json, std::string_view> read_args(JSCValue* message, std::size_t fields) {
  if (fields < 2 || fields % 2 != 0) return std::unexpected(kNotJson);
  if (fields > 2 + 2 * kMaxLongTexts) return std::unexpected(kTooLarge);
  g_autoptr(JSCValue) value = jsc_value_object_get_property_at_index(message, 1);
  auto length = string_length(value);
  auto long_size = long_texts_size(message, fields);
  if (!length || !long_size) return std::unexpected(kNotJson);
  if (*length > kMaxArgsChars || *long_size > kMaxArgsChars - *length) return std::unexpected(kTooLarge);
  g_autofree char* text = jsc_value_to_string(value);
  if (!text) return std::unexpected(kNotJson);
  auto args = parse_args(text);
  if (!args) return args;
  if (fields > 2) {
    if (auto added = add_long_texts(message, fields, *args); !added) return std::unexpected(added.error());
  }
  return std::move(*args);
}

void take_call(const std::shared_ptr<WindowRecord>& record, const Head& head, const std::string& origin,
               JSCValue* message, std::shared_ptr<ScriptReply> reply) {
  if (head.cut || characters(head.name) > kMaxNameChars) {
    log_refused(head.name, "its name is too long");
    return reply_error_now(*reply, kTooLarge);
  }
  static AccessCache access;
  if (!access.allowed(*record, origin, head.name))
    return reply_error_now(*reply, "Command " + std::string(head.name) + " not allowed by ACL");
  std::string name(head.name);

  auto args = head.args ? parse_args(*head.args) : read_args(message, field_count(message));
  if (!args) {
    log_refused(name, args.error());
    return reply_error_now(*reply, args.error());
  }
  Invoke call(std::move(name), Window(record), std::move(*args), std::make_shared<Responder>(std::move(reply)),
              origin, std::string(head.frame));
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
  // The engine copies the text before this returns, so the bytes need no copy of their own.
  g_autoptr(GBytes) bytes = g_bytes_new_static(text.data(), text.size());
  g_autoptr(JSCValue) value = jsc_value_new_string_from_bytes(context_, bytes);
  webkit_script_message_reply_return_value(reply_, value);
}

void answer_call(std::shared_ptr<ScriptReply> reply, bool ok, std::string_view body) {
  std::string text;
  text.reserve(body.size() + 1);
  text += ok ? '1' : '0';
  text += body;
  // The engine's objects are touched, and released, on the loop only. A
  // reply that comes once the loop is gone goes with the process.
  if (on_event_loop_thread()) return reply->send(text);
  send_runtime_message([reply = std::move(reply), text = std::move(text)] { reply->send(text); });
}

gboolean on_script_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                        gpointer data) {
  auto answer = std::make_shared<ScriptReply>(reply, message);
  bool fields = !jsc_value_is_string(message);
  auto head = fields ? (jsc_value_is_array(message) ? read_field_head(message) : std::nullopt) : read_whole(message);
  // 1. The key: only the carrier holds it; anything else is dropped.
  if (!head || head->key != app_invoke_key() || head->call != (fields || head->args)) {
    std::string name = head ? loggable(head->name) : std::string("?");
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
  std::string origin =
      head->origin.empty() || head->origin.size() > kMaxOriginChars ? "null" : std::string(head->origin);
  if (!head->call) {
    take_frame_events(*record, head->frame, origin, std::move(answer));
    return TRUE;
  }
  // 3. and 4. The name's access check, then the arguments.
  take_call(record, *head, origin, message, std::move(answer));
  return TRUE;
}

}  // namespace webshell
