// The command channel: how a page's call reaches the shell, whichever
// transport carries it, and how its one reply goes back.
#include <array>
#include <cstdio>

#include <libsoup/soup.h>

#include "webshell/app_internal.hpp"
#include "webshell/page_api.hpp"

namespace webshell {
namespace {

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
  if (!access_allowed(app_context().capability, name, caller)) {
    call.reply_error("Command " + name + " not allowed by ACL");
    return;
  }
  if (name.starts_with("plugin:")) {
    if (!handle_core_command(call)) call.reply_error("command " + name + " not found");
    return;
  }
  if (!run_handler(call)) call.reply_error("command " + name + " not found");
}

void reply_now(WebKitScriptMessageReply* reply, JSCValue* message, const std::string& answer) {
  g_autoptr(JSCValue) result = jsc_value_new_string(jsc_value_get_context(message), answer.c_str());
  webkit_script_message_reply_return_value(reply, result);
}

}  // namespace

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
  if (!key || !key->is_string() || key->get_ref<const std::string&>() != app_invoke_key()) {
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

gboolean on_script_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                        gpointer data) {
  std::shared_ptr<WindowRecord> record = live_record(static_cast<WindowRecord*>(data));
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
  if (fields[0] != app_invoke_key()) {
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

}  // namespace webshell
