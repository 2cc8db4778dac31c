/* The floor of the IPC benchmark: one WebKitGTK window whose page reaches the
 * UI process in one of two ways and nothing else: a script message handler
 * with reply ("bench"), or a POST to a custom URI scheme ("bench-ipc:",
 * the transport the shell's channel uses). Both answer at once with a short
 * text, about what a synchronous command of the shell answers.
 *
 *   bare_roundtrip URL
 *
 * The page at URL drives the calls and reports its own timings (see run.py);
 * this program only answers and ends when its window is closed. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean on_message_with_reply(WebKitUserContentManager *manager, JSCValue *value,
                                      WebKitScriptMessageReply *reply, gpointer user_data) {
  (void)manager;
  (void)value;
  (void)user_data;
  JSCContext *context = jsc_value_get_context(value);
  g_autoptr(JSCValue) answer = jsc_value_new_string(context, "1.0.0");
  webkit_script_message_reply_return_value(reply, answer);
  return TRUE;
}

/* Answers every request at once; the page reads the reply across origins. */
static void on_scheme_request(WebKitURISchemeRequest *request, gpointer user_data) {
  (void)user_data;
  /* The body is read as the shell reads its calls, so both pay for it. */
  g_autoptr(GInputStream) body = webkit_uri_scheme_request_get_http_body(request);
  if (body) {
    char buffer[4096];
    while (g_input_stream_read(body, buffer, sizeof buffer, NULL, NULL) > 0) {
    }
  }
  static const char kBody[] = "\"1.0.0\"";
  GBytes *bytes = g_bytes_new_static(kBody, sizeof kBody - 1);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const char *origin = soup_message_headers_get_one(webkit_uri_scheme_request_get_http_headers(request), "Origin");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin ? origin : "null");
  webkit_uri_scheme_response_set_http_headers(response, headers); /* takes ownership */
  webkit_uri_scheme_request_finish_with_response(request, response);
}

int main(int argc, char **argv) {
  if (argc != 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message_with_reply), NULL);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL)) {
    g_printerr("cannot register the message handler\n");
    return 1;
  }

  WebKitWebContext *context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench-ipc", on_scheme_request, NULL, NULL);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bench-ipc");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench-ipc");

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare roundtrip");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget *view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
