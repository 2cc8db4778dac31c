/* The floor of any carrier design: a bare WebKitGTK window whose page
 * reaches the UI process only through a script of an isolated world, as the
 * shell's page API reaches it through its carrier. The page dispatches a
 * `relay:call` custom event; the relay, in the world "relay", posts its
 * detail to the message handler "bench" of that world, which answers
 * "1.0.0" at once, and hands the answer back as a `relay:reply` event. No
 * key, no checks, no JSON: what is left is the engine's cost of the second
 * world and of the two events.
 *
 *   relay_roundtrip URL */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kRelay[] =
    "(function () {\n"
    "  var handler = window.webkit.messageHandlers.bench;\n"
    "  window.addEventListener('relay:call', function (event) {\n"
    "    handler.postMessage(event.detail).then(function (answer) {\n"
    "      window.dispatchEvent(new CustomEvent('relay:reply', { detail: answer }));\n"
    "    });\n"
    "  });\n"
    "})();\n";

static gboolean on_bench(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                         gpointer user_data) {
  (void)manager;
  (void)user_data;
  g_autoptr(JSCValue) answer = jsc_value_new_string(jsc_value_get_context(value), "1.0.0");
  webkit_script_message_reply_return_value(reply, answer);
  return TRUE;
}

int main(int argc, char **argv) {
  if (argc != 2) {
    g_printerr("usage: %s URL\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);

  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_bench), NULL);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", "relay")) {
    g_printerr("cannot register the message handler\n");
    return 1;
  }
  g_autoptr(WebKitUserScript) relay = webkit_user_script_new_for_world(
      kRelay, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, "relay", NULL, NULL);
  webkit_user_content_manager_add_script(content, relay);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "relay roundtrip");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget *view = g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
