/* The floor of the channel benchmarks: one WebKitGTK window whose page
 * reaches the UI process through a script message handler with reply and
 * nothing else.
 *
 *   "bench"   answers "1.0.0" at once, without looking at the message: the
 *             floor of a round trip (bench/ipc);
 *   "length"  reads the message's text into a C string and answers its
 *             length: the floor of carrying a large call (bench/update).
 *
 *   bare_roundtrip URL
 *
 * The page at URL drives the calls and reports its own timings; this program
 * only answers and ends when its window is closed. */
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean on_bench(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                         gpointer user_data) {
  (void)manager;
  (void)user_data;
  g_autoptr(JSCValue) answer = jsc_value_new_string(jsc_value_get_context(value), "1.0.0");
  webkit_script_message_reply_return_value(reply, answer);
  return TRUE;
}

static gboolean on_length(WebKitUserContentManager *manager, JSCValue *value, WebKitScriptMessageReply *reply,
                          gpointer user_data) {
  (void)manager;
  (void)user_data;
  g_autofree char *text = jsc_value_to_string(value);
  g_autoptr(JSCValue) answer = jsc_value_new_number(jsc_value_get_context(value), (double)strlen(text));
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
  g_signal_connect(content, "script-message-with-reply-received::length", G_CALLBACK(on_length), NULL);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL) ||
      !webkit_user_content_manager_register_script_message_handler_with_reply(content, "length", NULL)) {
    g_printerr("cannot register the message handlers\n");
    return 1;
  }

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
